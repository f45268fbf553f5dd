#pragma once
// The storage plug-in's maker of datastores. The server obtains one at start
// from the plug-in and keeps it in the services structure; it is shared by all
// services and threads, and its operations are safe to call concurrently.
//
// Every operation that opens or creates a datastore takes the write session
// last (all-zero id outside any session) and returns an object that belongs to
// the caller; the datastore reports what it does for that session to the
// session's statistics. Failures throw: a missing datastore is
// DatastoreException code 56 (QorDatastoreDoesNotExist); record-type flags
// with neither bit 0 nor bit 1 are QorMisc::InvalidOperationException code 3
// "Invalid record type in datastore id.".

#include "qor/QorDatastoreId.h"
#include "qor/WriteSession.h"
#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/datastores/interfaces/IMutableDatastore.h"
#include "server/datastores/interfaces/IProtectedDatastore.h"
#include "server/datastores/interfaces/IReadableDatastore.h"
#include "server/datastores/metadata/DatastoreMetadata.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace QorCore {

class IDatastoreFactory {
 public:
  virtual ~IDatastoreFactory() = default;

  // Picks a writable storage location, takes its next datastore number, builds
  // the id with the given flags and creates an empty active datastore: flags
  // with bit 0 give a normal-record datastore (IActiveDatastoreNormalRecords),
  // else bit 1 an ugly one (IActiveDatastoreUglyRecords).
  virtual std::unique_ptr<IActiveDatastore> CreateActiveDatastore(uint32_t recordTypeFlags,
                                                                  const QorRemoteCommon::WriteSession& session) = 0;
  // Opens a committed datastore read only.
  virtual std::unique_ptr<IProtectedDatastore> OpenProtectedDatastore(
      uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) = 0;
  // As above, reusing metadata the caller already has instead of reading it.
  virtual std::unique_ptr<IProtectedDatastore> OpenProtectedDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) = 0;
  // Opens a committed datastore for change, reusing the given metadata; the
  // record-type flags come from the id inside it.
  virtual std::unique_ptr<IMutableDatastore> OpenMutableDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) = 0;
  // As above from the id alone. Compaction treats code 56 as a datastore
  // deleted meanwhile.
  virtual std::unique_ptr<IMutableDatastore> OpenMutableDatastore(uint64_t datastoreId,
                                                                  const QorRemoteCommon::WriteSession& session) = 0;
  // The readable view of the active datastore with this id when some write
  // session holds it open (readers see records still being written), else
  // the protected datastore.
  virtual std::shared_ptr<IReadableDatastore> OpenReadableDatastore(uint64_t datastoreId,
                                                                    const QorRemoteCommon::WriteSession& session) = 0;
  // As above, looking up the id inside the metadata and reusing it for the
  // protected datastore.
  virtual std::shared_ptr<IReadableDatastore> OpenReadableDatastore(
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) = 0;
  // True when this instance has created datastores before. Start-up uses it to
  // choose between replaying leftover reference-count logs and clearing them.
  virtual bool HasDatastores() = 0;
  // Hands the current datastore number of every storage location to the
  // instance registry, so numbering continues after a restart.
  virtual void SaveCurrentDatastoreNumbers() = 0;
  // Called after deferred compaction has stopped; releases what the plug-in
  // keeps in remote storage for this run.
  virtual void CleanupRemoteResources() = 0;
  // Changes made in place through mutable datastores (reference counts) may
  // reach stable storage only later; these make them durable before they
  // return: those made for one write session, those of one datastore, and
  // every one of them (at shutdown). A failure throws and keeps the changes
  // due, so a later call tries again.
  virtual void SyncSessionChanges(const QorRemoteCommon::WriteSession& session) = 0;
  virtual void SyncDatastoreChanges(uint64_t datastoreId) = 0;
  virtual void SyncAllChanges() = 0;
  // Calls `callback` once for every datastore the storage holds.
  virtual void ForEachDatastore(const std::function<void(const QorDataStructs::QorDatastoreId&)>& callback) = 0;
};

}  // namespace QorCore
