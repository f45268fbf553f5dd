#pragma once
// The inline reference-count service as the server's own services see it:
// the public operations plus setting broken datastores and records aside and
// changing counts on the caller's thread.
//
// Thread safety: every operation may be called from any thread.

#include "qor/QorDatastoreId.h"
#include "qor/QorRecordId.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/refcount/IRefCountInlineProcessingService.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

class IRefCountInlineProcessingServiceInternal : public IRefCountInlineProcessingService {
 public:
  ~IRefCountInlineProcessingServiceInternal() override = default;

  // Marks the datastore a zombie that failed with `errorCode`: its metadata
  // keeps the flag and the code for good, and no reference count of it is
  // changed again (changes are answered QorDatastoreZombie) nor is it
  // compacted. The session's own uncommitted datastore is marked in memory;
  // a committed one in storage, and the metadata cache then holds the marked
  // metadata. Failures (QorDatastoreDoesNotExist for a datastore that is
  // gone, the lock service's codes) are thrown after the locks are released.
  virtual void MakeZombieDatastore(const QorDataStructs::QorDatastoreId& datastoreId,
                                   QorDataStructs::QorErrorCodes errorCode, const boost::uuids::uuid& sessionId) = 0;
  // Sets the corrupted flag of the listed records of a committed datastore;
  // ids the datastore does not hold are only logged by the datastore.
  // Failures are thrown after the lock is released.
  virtual void MarkCorruptedRecords(const QorDataStructs::QorDatastoreId& datastoreId,
                                    const std::vector<QorDataStructs::QorRecordId>& recordIds,
                                    const boost::uuids::uuid& sessionId) = 0;
  // As DoIncrementRefCountInlineWork without keys and DoDecrementRefCountInlineWork,
  // on the caller's thread: `count` ids are read at `recordIds`.
  virtual std::shared_ptr<ExecutionQueueItems::IncrementRefCountInlineResult> IncrementRefCountInline(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count, const boost::uuids::uuid& sessionId) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::DecrementRefCountInlineResult> DecrementRefCountInline(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count, const boost::uuids::uuid& sessionId) = 0;
};

}  // namespace QorCore
