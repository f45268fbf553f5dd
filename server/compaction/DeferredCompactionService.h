#pragma once
// Empties the global compaction queue in the background. A feeder thread
// takes at most one batch (as many datastores as there are workers) from the
// queue per second into a bounded local collection; the worker threads take
// them from there and run the compaction step on each, with no write session.
// The keys of erased records are then removed from the dedupe cache.
//
// The queue is read, the datastore compacted, and only then is its entry
// removed (CompleteDatastores): a crash anywhere in between leaves it queued,
// and it is compacted again after the restart. A datastore whose compaction
// fails (error code not 0) moves behind the others and stays queued, for this
// or another instance's next pass; one that was not found leaves the queue.
//
// Stopping completes the collection: the feeder hands back what it could not
// add (the entries stay queued) and ends, and the workers compact what is
// already in the collection before they end.
//
// Uses the services of DeferredCompactionServices. Statistic 14 receives
// each step's duration.
//
// Thread safety: Stop and ForceCompaction may be called from any thread but
// the service's own; they are serialised. The services and the clock must
// outlive the service.

#include "server/datastores/collections/BlockingCollection.h"
#include "server/compaction/CompactionServiceBase.h"
#include "server/compaction/DeferredCompactionServices.h"
#include "server/compaction/IDeferredCompactionService.h"
#include "server/datastores/interfaces/IDatastoreForCompaction.h"
#include "server/foundation/concurrency/MonotonicClock.h"
#include "server/foundation/concurrency/ThreadGroup.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace QorCore {

struct DeferredCompactionServiceConfiguration {
  // Worker threads; also the most datastores the feeder takes per second.
  uint32_t WorkerThreads = 8;
  // The most datastores waiting for a worker.
  uint64_t Capacity = 64;
};

class DeferredCompactionService final : public IDeferredCompactionService, public CompactionServiceBase {
 public:
  // Starts the workers and the feeder. `clock` times the feeder's pauses.
  DeferredCompactionService(const DeferredCompactionServiceConfiguration& configuration,
                            const DeferredCompactionServices& services,
                            QorMisc::IMonotonicClock& clock = QorMisc::DefaultMonotonicClock());
  // Stops; errors of the threads are dropped.
  ~DeferredCompactionService() override;

  // The threads are started again however the forced pass ends, also when
  // stopping raised the threads' errors; the first error reaches the caller.
  // A datastore whose compaction fails stays queued and the pass goes on;
  // at its end the first such failure's code leaves as a QorException.
  void ForceCompaction() override;
  // A second Stop finds nothing to do.
  void Stop() override;

 private:
  using Item = std::shared_ptr<IDatastoreForCompaction>;

  void Start();
  void StopThreads();
  void WorkerLoop();
  void DequeDatastoresLoop();
  // Returns the compaction's error code: 0 when it succeeded or found the
  // datastore gone (its entry then leaves the queue); otherwise the entry
  // stays queued for a later pass.
  uint64_t CompactDatastore(const IDatastoreForCompaction& item);

  IDatastoreCompactionQueue& queue_;
  IExecutionQueueItemsFactory& workItems_;
  IDedupeCacheService& dedupeCache_;
  const uint32_t workerThreads_;
  QorMisc::IMonotonicClock& clock_;
  QorMisc::BlockingCollection<Item> collection_;
  QorMisc::Concurrency::ThreadGroup threads_;
  std::mutex feederMutex_;
  std::condition_variable feederWakeUp_;
  // Serialises Stop and ForceCompaction.
  std::mutex controlMutex_;
};

}  // namespace QorCore
