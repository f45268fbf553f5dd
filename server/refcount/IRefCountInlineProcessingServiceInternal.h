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
#include "server/workitems/RefCountLogApplySteps.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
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

  // A change that its caller records, so that it reaches the counts exactly
  // once across crashes: as IncrementRefCountInline (`decrement` false) or
  // DecrementRefCountInline, with `steps` run on the thread that changes a
  // datastore, while it holds the datastore's write lock:
  //   BeforeCountsWritten with every count the change is about to write
  //     (record index, absolute count; sorted; possibly none);
  //   AfterCountsWritten once they are written and synced (the session's own
  //     uncommitted datastore keeps them in memory until its commit);
  //   BeforeCountsPutBack once the counts were written and their sync or
  //     AfterCountsWritten threw, before they go back; when it throws, the
  //     written counts stand and the datastore becomes a zombie;
  //   CountsNotWritten when the change failed once BeforeCountsWritten was
  //     called (it, the write, the sync or AfterCountsWritten threw): the old
  //     counts are back in the datastore, written and synced, before it runs.
  // A datastore refused before its counts are known (a zombie, a datastore
  // that is gone, a failed lock) runs none. A step that throws fails the
  // datastore's records with its code (after BeforeCountsWritten nothing is
  // written). A datastore whose old counts cannot be put back, or whose
  // CountsNotWritten throws, becomes a zombie: its recorded counts could
  // otherwise be written later over other changes. One code per record comes
  // back, in request order, as the result's FailedRecords would hold them.
  virtual std::vector<QorDataStructs::QorErrorCodes> ChangeRefCountInlineRecorded(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count, bool decrement, const boost::uuids::uuid& sessionId,
      const RefCountLogApplySteps& steps) = 0;
  // Writes `counts` (record index, absolute count) into the datastore as they
  // stand, under its write lock, and syncs them: this finishes a recorded
  // change that a crash interrupted between its BeforeCountsWritten and its
  // AfterCountsWritten, when nothing else can have changed those counts since.
  // Indexes the datastore no longer holds are skipped. A datastore that gets
  // a count of 0 is queued for compaction afterwards. Failures are thrown
  // (QorDatastoreDoesNotExist for a datastore that is gone, QorDatastoreZombie
  // for a zombie, whose counts are never changed). `restored` (may be null)
  // runs once they are written and synced, still under the lock: the caller
  // records there that they need not be written again; its failure is the
  // restore's. After any other failure the caller writes the counts again at
  // its next start: until then (or until a zombie mark lands) the datastore
  // refuses every other change, a replay of logs included, with
  // QorInvalidOperation.
  virtual void RestoreCounts(const QorDataStructs::QorDatastoreId& datastoreId,
                             const std::vector<std::pair<uint16_t, int32_t>>& counts,
                             const boost::uuids::uuid& sessionId, const std::function<void()>& restored = nullptr) = 0;
};

}  // namespace QorCore
