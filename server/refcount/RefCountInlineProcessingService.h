#pragma once
// Inline reference counting: changes reference counts of stored records
// directly in their datastores' metadata, without ref-count logs.
//
// A request (decrements of the storage API, increments of the write path) is
// split by datastore; each datastore's share becomes one work item on the
// datastore queue, all running in parallel, and the request waits for them.
// Every record gets one code, in request order:
//   0  the change was applied;
//   1  (QorNoRecord) an empty record id, or a record the datastore does not
//      hold;
//   2  (QorRecordCorrupted) an increment with keys of a record marked
//      corrupted (count unchanged): its data must be stored anew;
//   4  (QorBadKey) an increment with keys whose key differs from the stored
//      one (a hash collision, counted service-wide and for the session);
//   7  (QorInvalidOperation) the count would pass INT32_MAX or drop below 0
//      (refused, count unchanged), or the datastore's work item could not be
//      queued because the service is stopping;
//   59 (QorDatastoreZombie) the datastore is a zombie: nothing was changed;
//   the datastore's failure code for all its records (56 when it is gone,
//   the lock service's codes, ...);
//   StdExceptionToErrorCode (10 for most) for the records of a datastore
//   whose work item let an exception escape (the other datastores' changes
//   stay, keep their codes, and their compaction still runs).
// A datastore answered with a failure keeps the counts it had: the entries
// of a write-back that failed part-way are written back with their old
// counts and synced first (or the datastore becomes a zombie when that fails
// too), so a retry, or a log applied again, counts nothing twice.
// Decrements that take records to zero hand their datastores to compaction
// before the request returns: inline on the datastore queue (the erased
// records' keys then leave the dedupe cache), or to the global compaction
// queue when DeferredDatastoreCompactionEnabled was set at construction.
// Either way the intent is durable first: a decrement holds all its
// datastores in the global compaction queue (one transaction) before it
// changes any count, and a datastore leaves the queue only once its
// compaction succeeded after the counts were written, or nothing reached
// zero; one whose change or inline compaction failed stays queued for
// deferred compaction. A failed hold answers every record with its code and
// changes nothing. A datastore still active in the request's session is
// never compacted.
//
// Queues, each with its own threads: the main queue runs whole requests of
// DoDecrement/DoIncrementRefCountInlineWork; the datastore queue runs their
// per-datastore items and inline compactions; the log datastore queue runs
// the per-datastore items of log replays. Whole requests never go to a
// datastore queue, so a request waiting on a main-queue worker cannot starve
// the items it waits for. A request runs on the requesting thread when the
// main queue has a free slot; so do the datastore items of a request of at
// most 256 records, one after the other, and the last item of a larger one,
// each when the datastore queue has a free slot (each queue's bound holds
// either way): a hand-over to a worker and back costs more than the change
// of a few records.
//
// Every change of one datastore runs under the datastore's write lock
// (requester 1; zombie and corrupted marking use 2), the same lock that
// writing, compaction and other instances take. In single-instance mode
// the committed datastores that changes opened stay open for the next change
// of the same datastore and session while they are valid
// (RefCountKeptDatastores says when); Stop closes them.
//
// Shutdown (Stop, or the destructor): running requests finish first, then
// the datastore queues stop after their pending items. A request made after
// Stop is refused: DoDecrement/DoIncrementRefCountInlineWork throw
// InvalidOperationException (code 7); the operations that run on the
// caller's thread answer every record (or every log entry, through the
// callback) with QorInvalidOperation and change nothing.
//
// Thread safety: every operation may be called from any thread. The service
// keeps no state between requests but the opened datastores; each request's
// state lives in the call
// and outlives every item the call queued. No operation may be called during
// or after destruction, and Stop not from the service's own workers.

#include "server/config/ExecutionQueueSize.h"
#include "server/compaction/CompactionServiceBase.h"
#include "qor/QorDatastoreId.h"
#include "server/foundation/concurrency/ExecutionQueue.h"
#include "server/workitems/ChangeRefCountInDatastore.h"
#include "server/workitems/IncrementRefCountInline.h"
#include "server/workitems/ServiceItemMarkers.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/refcount/RefCountKeptDatastores.h"
#include "server/refcount/RefCountInlineServices.h"
#include "server/refcount/RefCountTargetServices.h"

#include <tsl/robin_map.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace QorCore {

class RefCountTarget;

class RefCountInlineProcessingService : public IRefCountInlineProcessingServiceInternal, public CompactionServiceBase {
 public:
  enum ChangeRefCountMode : int32_t {
    cmIncrementWithKeyCheck = 1,
    cmIncrement = 2,
    cmDecrement = 3,
  };

  using RecordContext = RefCountRecordContext;
  // A request's records grouped by datastore. Built completely before any
  // item is queued: items point into its values, which a later insertion
  // could move.
  using GroupingMap =
      tsl::robin_map<QorDataStructs::QorDatastoreId, std::vector<RecordContext>, QorDataStructs::QorDatastoreIdHash>;

  // The main queue gets mainQueueSize.Size workers, each datastore queue
  // datastoreQueueSize.Size. The services (see RefCountInlineServices) must
  // outlive the service.
  RefCountInlineProcessingService(const QorMisc::ExecutionQueueSize& mainQueueSize,
                                  const QorMisc::ExecutionQueueSize& datastoreQueueSize,
                                  const RefCountInlineServices& services);
  // Stops the service as Stop does.
  ~RefCountInlineProcessingService() override;
  RefCountInlineProcessingService(const RefCountInlineProcessingService&) = delete;
  RefCountInlineProcessingService& operator=(const RefCountInlineProcessingService&) = delete;

  // Refuses new requests and returns once every request and item accepted
  // before has finished. Calling it again does nothing more.
  void Stop();

  // IRefCountInlineProcessingService. A null item throws ArgumentException
  // "item"; a stopped main queue throws InvalidOperationException.
  std::shared_ptr<ExecutionQueueItems::DecrementRefCountInlineResult> DoDecrementRefCountInlineWork(
      std::shared_ptr<ExecutionQueueItems::DecrementRefCountInline> item) override;
  // With NoKeys clear the keys (when given) are compared with the stored
  // ones; without keys nothing is compared.
  std::shared_ptr<ExecutionQueueItems::IncrementRefCountInlineResult> DoIncrementRefCountInlineWork(
      std::shared_ptr<ExecutionQueueItems::IncrementRefCountInline> item) override;
  // A datastore whose item cannot be queued is reported through the
  // callback with QorInvalidOperation for each of its entries.
  std::shared_ptr<ExecutionQueueItems::IncrementRefCountInlineFromLogServiceResult>
  DoIncrementRefCountInlineFromLogServiceWork(
      std::shared_ptr<ExecutionQueueItems::IncrementRefCountInlineFromLogService> item) override;

  // IRefCountInlineProcessingServiceInternal
  void MakeZombieDatastore(const QorDataStructs::QorDatastoreId& datastoreId, QorDataStructs::QorErrorCodes errorCode,
                           const boost::uuids::uuid& sessionId) override;
  // The metadata cache forgets the datastore afterwards, so that no later
  // change writes cached entries without the flag back over the marked ones.
  void MarkCorruptedRecords(const QorDataStructs::QorDatastoreId& datastoreId,
                            const std::vector<QorDataStructs::QorRecordId>& recordIds,
                            const boost::uuids::uuid& sessionId) override;
  std::shared_ptr<ExecutionQueueItems::IncrementRefCountInlineResult> IncrementRefCountInline(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count, const boost::uuids::uuid& sessionId) override;
  std::shared_ptr<ExecutionQueueItems::DecrementRefCountInlineResult> DecrementRefCountInline(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count, const boost::uuids::uuid& sessionId) override;
  std::vector<QorDataStructs::QorErrorCodes> ChangeRefCountInlineRecorded(const QorDataStructs::QorRecordId* recordIds,
                                                                          uint64_t count, bool decrement,
                                                                          const boost::uuids::uuid& sessionId,
                                                                          const RefCountLogApplySteps& steps) override;
  void RestoreCounts(const QorDataStructs::QorDatastoreId& datastoreId,
                     const std::vector<std::pair<uint16_t, int32_t>>& counts, const boost::uuids::uuid& sessionId,
                     const std::function<void()>& restored = nullptr) override;

 private:
  // The services of a change's target.
  RefCountTargetServices TargetServices() const;
  using Item = ExecutionQueueItems::RefCountInlineProcessingServiceItem;
  using Queue = QorMisc::ExecutionQueue<Item, Item>;

  // Runs ChangeRefCountInternal for `request` on the main queue and waits.
  template <typename TResult>
  std::shared_ptr<TResult> RunOnMainQueue(std::shared_ptr<ExecutionQueueItems::IncrementRefCountInline> request,
                                          bool decrement);
  // The fan-out of one request over its datastores; returns an
  // IncrementRefCountInlineResult (modes 1, 2) or DecrementRefCountInlineResult
  // (mode 3). The request must be an IncrementRefCountInline (std::bad_cast
  // otherwise); a mode outside 1..3 fails the assertion "false". `steps`
  // (may be null) run around each datastore's count writes.
  std::shared_ptr<Item> ChangeRefCountInternal(const Item& request, ChangeRefCountMode mode,
                                               const RefCountLogApplySteps* steps = nullptr);

  // The work on one datastore. Failures end in the contexts' codes (or the
  // entries' outcomes), never in an exception.
  std::shared_ptr<ExecutionQueueItems::ChangeRefCountInDatastoreResult> ChangeRefCountInDatastoreInternal(
      const Item& item, ChangeRefCountMode mode, const RefCountLogApplySteps* steps);
  std::shared_ptr<ExecutionQueueItems::ChangeRefCountInDatastoreResult>
  IncrementRefCountInDatastoreFromLogServiceInternal(const Item& item);
  // A write-back of counts that failed in part has the old counts written
  // back (and synced) before the failure is answered. When that fails too,
  // the datastore may keep part of the change: this makes it a zombie (its
  // counts no longer trusted, none of its records erased); called with no
  // lock held. Failures are logged.
  void GiveUpPartlyWrittenDatastore(const QorDataStructs::QorDatastoreId& datastoreId,
                                    QorDataStructs::QorErrorCodes failure, const boost::uuids::uuid& sessionId);
  // The same, while `target` still holds the datastore's write lock, so that
  // no change waiting for that lock lands on counts a record of the failed
  // change may later be written over. A committed datastore is marked as
  // MakeZombieDatastore does (opened again from storage, the marked metadata
  // into the cache); the target's own datastore is closed first, and it must
  // not be put into the cache afterwards. False when that failed (logged):
  // GiveUpPartlyWrittenDatastore is then left to try once the lock is gone.
  bool GiveUpPartlyWrittenDatastoreUnderLock(RefCountTarget& target, const QorDataStructs::QorDatastoreId& datastoreId,
                                             QorDataStructs::QorErrorCodes failure,
                                             const boost::uuids::uuid& sessionId) noexcept;
  // A datastore given up on after a failed recorded change keeps what that
  // change left, and the caller's record of it is written over it at the
  // next start. Until its zombie mark lands, or the process ends, it takes
  // no other change here: one acknowledged meanwhile would be undone by that
  // rewrite. HoldOffGivenUp is called while the failed change still holds
  // the datastore's lock; RefuseGivenUp throws (QorInvalidOperation, a
  // failure to retry later, not for good) for such a datastore; a zombie
  // mark that lands lets it go.
  // A replay of logged changes given up on leaves its record to the log
  // service, whose next pass settles it through a replay: held off with
  // `replaysToo` false, the datastore refuses inline changes alone, and a
  // replay that lands lets it go.
  void HoldOffGivenUp(uint64_t datastoreId, bool replaysToo = true) noexcept;
  void RefuseGivenUp(uint64_t datastoreId, bool replay) const;
  void LetGoGivenUp(uint64_t datastoreId) noexcept;
  void LetGoAfterReplay(uint64_t datastoreId) noexcept;

  // The compaction hand-off of a request's datastores whose records reached
  // zero. The counts are written by then: a failed compaction is logged and
  // never reaches the records' codes (a retry would change the counts twice).
  // EmitInlineCompaction returns the datastores whose compaction did not
  // succeed, which stay queued. Without holds (no compaction queue) deferred compaction cannot
  // take the datastores: their records get QorInvalidOperation.
  std::vector<QorDataStructs::QorDatastoreId> EmitInlineCompaction(
      GroupingMap& groups, const std::vector<QorDataStructs::QorDatastoreId>& datastoreIds,
      const boost::uuids::uuid& sessionId, const DatastoreProcessedCallback& callback);
  void PutDatastoresToCompactionQueue(GroupingMap& groups,
                                      const std::vector<QorDataStructs::QorDatastoreId>& datastoreIds, bool held);
  // Ends the request's holds: the `pending` ones stay queued, the others
  // leave the queue unless something else keeps them. Failures are logged.
  void ReleaseHeldDatastores(const std::vector<uint64_t>& held, const std::vector<uint64_t>& pending);
  std::shared_ptr<ExecutionQueueItems::CompactDatastoreResult> CompactDatastoreWork(const Item& item);

  Queue _mainQueue;
  Queue _datastoreQueue;
  Queue _logDatastoreQueue;
  const bool _deferredCompaction;
  WriteSessionHolder& sessions_;
  IExecutionQueueItemsFactory& workItems_;
  IDedupeCacheService& dedupeCache_;
  IDatastoreCompactionQueue& compactionQueue_;
  RefCountKeptDatastores _keptDatastores;
  mutable std::mutex givenUpMutex_;
  // Datastore id -> whether replays are refused too.
  std::unordered_map<uint64_t, bool> givenUp_;
};

}  // namespace QorCore
