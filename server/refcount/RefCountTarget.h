#pragma once
// The datastore that one inline change of reference counts (or a zombie
// marking) works on, held for the change:
//
//   1. the datastore's write lock, taken through the lock client with the
//      caller's requester value (blocks until granted, no time limit);
//   2. the write session's own active datastore with that id when it has not
//      been committed, with the active datastore's own lock held as well;
//   3. otherwise the committed datastore opened for change, from the metadata
//      cache's copy of its metadata when the caller asks for that and the
//      cache has one, else from storage. With that copy, a datastore the
//      caller's RefCountKeptDatastores still holds for this session (opened
//      by an earlier change, and valid while the cache holds what it
//      witnesses) is taken instead of opening it again.
//
// Changes are made on a private copy of the metadata (Metadata()), never on
// the object the cache or an active datastore hands out, which other threads
// may be reading: a failed write-back thus leaves the cache and the datastore
// as they were. WriteBack writes the changed records of that copy through the
// datastore; PutIntoCache hands the copy to the cache afterwards, and the
// opened datastore to the keeper when there is one. With a keeper the private
// copy is the datastore's spare when it has one and nobody else holds it: the
// metadata an earlier change (of any session) displaced from the cache,
// brought up to date at the records that change wrote; the metadata this
// change displaces becomes the next spare. Callers therefore change nothing
// of Metadata() but the counts of the records they pass to WriteBack.
//
// Destruction releases, in this order, the active datastore's lock, the
// opened datastore and the write lock (an unlock failure is logged by the
// lock handle). A failing constructor releases what it had taken.
//
// Not thread-safe: one thread uses a target for the span of one change. The
// services and the keeper must outlive it.

#include "qor/QorDatastoreId.h"
#include "qor/WriteSession.h"
#include "server/coordination/handles/DatastoreReadWriteLock.h"
#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/datastores/interfaces/IMutableDatastore.h"
#include "server/datastores/interfaces/IMutableDatastoreBase.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "server/refcount/RefCountTargetServices.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace QorCore {

class RefCountKeptDatastores;

class RefCountTarget {
 public:
  // `readCache`: take a committed datastore's metadata from the metadata
  // cache when it holds it (single-instance mode only; another instance may
  // have changed the datastore since). `kept` (only with `readCache`; may be
  // null): where opened committed datastores are kept between changes.
  RefCountTarget(const RefCountTargetServices& services, const QorDataStructs::QorDatastoreId& datastoreId,
                 const QorRemoteCommon::WriteSession& session, uint32_t requester, bool readCache,
                 RefCountKeptDatastores* kept = nullptr);
  ~RefCountTarget();
  RefCountTarget(const RefCountTarget&) = delete;
  RefCountTarget& operator=(const RefCountTarget&) = delete;

  // True when the change goes to the session's uncommitted active datastore.
  bool IsActive() const { return active_ != nullptr; }
  // The datastore the change goes to; only while it is open.
  IMutableDatastoreBase& Datastore();
  // The private copy of the datastore's metadata, made on first use.
  QorDataStructs::DatastoreMetadata& Metadata();
  // Writes the listed records of the private copy into the datastore.
  void WriteBack(const std::unordered_set<uint16_t>& changedIndexes);
  // After WriteBack threw: whether the datastore may hold part of what it
  // wrote (IMutableDatastoreBase::LastUpdateFailedInPart).
  bool WriteBackFailedInPart() const noexcept;
  // Gives the cache the private copy; nothing for an active datastore,
  // whose metadata the cache never holds. Last: with a
  // keeper, the opened datastore goes to it, and Datastore() is closed.
  // A cache that refuses the copy (std::exception) has the datastore's entry
  // removed instead and nothing is kept: the written counts stand. Only a
  // failing removal throws.
  void PutIntoCache();
  // Closes an opened committed datastore before the locks go.
  void CloseDatastore() { opened_.reset(); }

 private:
  const RefCountTargetServices services_;
  const uint64_t datastoreId_;
  const QorDataStructs::Uuid sessionId_;
  RefCountKeptDatastores* kept_ = nullptr;
  QorResourceLock::DatastoreReadWriteLock writeLock_;
  std::unique_lock<QorResourceLock::DatastoreReadWriteLock> writeHold_;
  std::unique_ptr<IMutableDatastore> opened_;
  std::shared_ptr<IActiveDatastore> active_;
  std::unique_lock<std::recursive_mutex> activeHold_;
  IMutableDatastoreBase* activeMutable_ = nullptr;
  std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata_;
  // With a keeper: what the cache held when the change began (the next
  // spare) and the records written back since.
  std::shared_ptr<QorDataStructs::DatastoreMetadata> displaced_;
  std::vector<uint16_t> written_;
};

}  // namespace QorCore
