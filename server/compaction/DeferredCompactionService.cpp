/*
 * Compacts datastores in the background, taking their ids from a shared compaction queue. One
 * feeder thread moves queue entries into a bounded in-memory collection, and worker threads take
 * them from there and run the inherited compaction step on each. An entry is completed in the
 * queue after a step without an error code and put back after any other, so failed work comes
 * round again. Stopping goes in a fixed order: close the collection, wake the feeder, let the
 * workers drain it, join the threads. A forced pass stops the threads, compacts the whole queue on
 * the caller's thread and then starts them again.
 */
#include "server/compaction/DeferredCompactionService.h"

#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/foundation/errors/CloudStorageExceoption.h"
#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/OperationTimer.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/foundation/util/SyncPoint.h"
#include "server/workitems/DeleteKeys.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"

#include <exception>
#include <string>

namespace QorCore {

using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

// The statistic that receives the duration of each deferred compaction.
constexpr uint32_t CompactDatastoreStatistic = 14;
// One second, spent before each dequeue, the first after a start included. It also spaces the
// retries after a failed dequeue.
constexpr int64_t FeederPauseNanoseconds = 1'000'000'000;

}  // namespace

DeferredCompactionService::DeferredCompactionService(const DeferredCompactionServiceConfiguration& configuration,
                                                     const DeferredCompactionServices& services,
                                                     QorMisc::IMonotonicClock& clock)
    : CompactionServiceBase(services.Compaction),
      queue_(services.CompactionQueue),
      workItems_(services.WorkItems),
      dedupeCache_(services.DedupeCache),
      workerThreads_(configuration.WorkerThreads),
      clock_(clock),
      collection_(configuration.Capacity) {
  // Stays the last step: the threads run loops on this object at once, so every member they read
  // must be initialised before.
  Start();
}

// The loops use this object's members, so the threads must be joined before those are destroyed.
// An exception leaving a destructor would end the process, hence the catch.
DeferredCompactionService::~DeferredCompactionService() {
  try {
    std::lock_guard<std::mutex> control(controlMutex_);
    StopThreads();
  } catch (...) {
    // The threads' errors were reported by the Stop that could raise them.
  }
}

void DeferredCompactionService::Start() {
  // Reopens a collection that an earlier stop closed. It comes before the threads are created,
  // because both loops test the completion first and would otherwise end at once.
  collection_.ResetCompleted();
  for (uint32_t i = 0; i < workerThreads_; ++i) threads_.CreateThread([this] { WorkerLoop(); });
  threads_.CreateThread([this] { DequeDatastoresLoop(); });
}

void DeferredCompactionService::Stop() {
  std::lock_guard<std::mutex> control(controlMutex_);
  StopThreads();
}

// The caller must hold controlMutex_, as Stop, the destructor and ForceCompaction do: it keeps one
// stop from overlapping another, or the restart that follows a forced pass.
void DeferredCompactionService::StopThreads() {
  collection_.CompleteAdding();
  {
    // Under the feeder's mutex, so that a feeder about to pause sees the
    // completion or hears this wake-up.
    std::lock_guard<std::mutex> lock(feederMutex_);
    feederWakeUp_.notify_all();
  }
  // From here on the workers only finish what the collection holds.
  QOR_SYNC_POINT("DeferredCompactionService::Stopping");
  // Without workers nobody would take what is left.
  if (workerThreads_ != 0) collection_.WaitUntilCompleted();
  threads_.JoinAll(true);
}

// Holds controlMutex_ for the whole pass, so a Stop called meanwhile waits until the queue is
// worked off and the threads run again. The restart guard is declared after the lock and so is
// destroyed before it: Start still runs under the mutex.
void DeferredCompactionService::ForceCompaction() {
  std::lock_guard<std::mutex> control(controlMutex_);
  // Armed before stopping: background compaction must come back even when
  // stopping raises the errors of the threads.
  QorMisc::OnScopeExit restart([this] {
    try {
      Start();
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DeferredCompactionService, LogSeverity::Error, e,
                        "Failed to restart deferred compaction");
    }
  });
  StopThreads();
  const auto all = queue_.DequeDatastores(IDatastoreCompactionQueue::AllDatastores);
  uint64_t firstFailure = 0;
  size_t failed = 0;
  for (const Item& item : all) {
    const uint64_t code = CompactDatastore(*item);
    if (code == 0) continue;
    // Keeps the first error code and counts them all: codes 0, 7 and 5 from three datastores leave
    // failed at 2 and firstFailure at 7. One failure does not stop the pass; the exception is
    // raised after the last datastore.
    if (failed++ == 0) firstFailure = code;
  }
  if (failed != 0) {
    throw QorMisc::QorException(
        static_cast<QorDataStructs::QorErrorCodes>(firstFailure),
        QorMisc::FormatString("Compaction of %llu of %llu queued datastores failed; they stay "
                              "queued for a later pass",
                              static_cast<unsigned long long>(failed), static_cast<unsigned long long>(all.size())));
  }
}

void DeferredCompactionService::WorkerLoop() {
  // Tests for completed, not merely closed to additions, so items accepted before a stop are still
  // compacted.
  while (!collection_.IsCompleted()) {
    Item item;
    try {
      collection_.Take(item);
    } catch (const QorMisc::BlockingCollectionCompletedException&) {
      // Another worker may take the last item between the test and Take; going back to the test
      // then ends the loop.
      continue;
    }
    // The returned code can be dropped here: CompactDatastore has already logged a failure and put
    // the entry back.
    if (item) CompactDatastore(*item);
  }
}

void DeferredCompactionService::DequeDatastoresLoop() {
  while (!collection_.IsAddingCompleted()) {
    {
      std::unique_lock<std::mutex> lock(feederMutex_);
      // The deadline is fixed once per pause. A wake-up after 0.4 seconds without a completion
      // waits again for the remaining 0.6, not for another full second.
      const int64_t deadline = clock_.NowNanoseconds() + FeederPauseNanoseconds;
      while (!collection_.IsAddingCompleted() && clock_.NowNanoseconds() < deadline) {
        clock_.WaitUntil(feederWakeUp_, lock, deadline);
      }
    }
    if (collection_.IsAddingCompleted()) return;

    std::vector<Item> batch;
    try {
      batch = queue_.DequeDatastores(workerThreads_);
    } catch (const QorMisc::CloudStorageExceoption& e) {
      QOR_LOG_EXCEPTION(LogService::DeferredCompactionService, LogSeverity::Error, e,
                        "DequeDatastores failed with storage exception result %d", e.HttpStatusCode());
      // Back to the pause, so a queue that keeps failing is asked about once a second instead of
      // in a tight loop, and the feeder thread survives the error.
      continue;
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DeferredCompactionService, LogSeverity::Error, e,
                        "DequeDatastores failed with STD exception");
      continue;
    } catch (...) {
      QOR_LOG(LogService::DeferredCompactionService, LogSeverity::Error,
              "DequeDatastores failed with unknown exception");
      continue;
    }

    size_t added = 0;
    try {
      for (const Item& item : batch) {
        collection_.Add(item);
        // Counted only after Add returned, so added is also the index of the first item not handed
        // over. With a batch of 4 and a throw on the third Add, it is 2, and items 2 and 3 go back
        // to the queue.
        ++added;
      }
    } catch (const QorMisc::BlockingCollectionAddingCompletedException&) {
      // What the workers will not take goes back: it stays queued, for this
      // or another instance's next pass.
      std::vector<uint64_t> ids;
      std::string listed;
      for (size_t i = added; i < batch.size(); ++i) {
        ids.push_back(batch[i]->GetDatastoreId());
        listed += "DS " + std::to_string(ids.back()) + ", ";
      }
      try {
        queue_.ReturnDatastores(ids);
      } catch (const QorMisc::CloudStorageExceoption& e) {
        QOR_LOG_EXCEPTION(LogService::DeferredCompactionService, LogSeverity::Error, e,
                          "ReturnDatastores failed with storage exception result %d", e.HttpStatusCode());
        // Ending the feeder loses nothing more: this point is reached only once the collection is
        // closed to additions.
        return;
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::DeferredCompactionService, LogSeverity::Error, e,
                          "ReturnDatastores failed with STD exception");
        return;
      } catch (...) {
        QOR_LOG(LogService::DeferredCompactionService, LogSeverity::Error,
                "ReturnDatastores failed with unknown exception");
        return;
      }
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%s%s",
              "The following datastores have been put back to global compaction queue:\n", listed);
      return;
    }
  }
}

// Shared by the workers and ForceCompaction. Returns 0 or the error code of the step. The guard
// below runs at every return, after the dedupe cache clean-up, so the queue entry is settled last.
uint64_t DeferredCompactionService::CompactDatastore(const IDatastoreForCompaction& item) {
  QOR_SYNC_POINT("DeferredCompactionService::Compacting");
  const uint64_t datastoreId = item.GetDatastoreId();
  uint64_t errorCode = 0;
  // Turns true only after the step has returned with code 0; an exception on the way leaves it
  // false, and the entry goes back.
  bool compacted = false;
  // Runs however this ends: the entry leaves the queue only after its
  // compaction succeeded (or found the datastore gone); otherwise it goes
  // behind the others and stays for a later pass.
  QorMisc::OnScopeExit handBack([&] {
    if (compacted) {
      try {
        queue_.CompleteDatastores({datastoreId});
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::DeferredCompactionService, LogSeverity::Error, e,
                          "CompleteDatastores failed with STD exception");
      } catch (...) {
        QOR_LOG(LogService::DeferredCompactionService, LogSeverity::Error,
                "CompleteDatastores failed with unknown exception");
      }
      return;
    }
    QOR_LOG(LogService::DeferredCompactionService, LogSeverity::Error,
            "Deferred compaction of DS %s failed with error %d and DS will return to global queue", datastoreId,
            errorCode);
    try {
      queue_.EnqueueDatastores({datastoreId});
    } catch (const QorMisc::CloudStorageExceoption& e) {
      QOR_LOG_EXCEPTION(LogService::DeferredCompactionService, LogSeverity::Error, e,
                        "EnqueueDatastores failed with storage exception result %d", e.HttpStatusCode());
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DeferredCompactionService, LogSeverity::Error, e,
                        "EnqueueDatastores failed with STD exception");
    } catch (...) {
      QOR_LOG(LogService::DeferredCompactionService, LogSeverity::Error,
              "EnqueueDatastores failed with unknown exception");
    }
    try {
      // Attempted even when the enqueue above failed, since its handlers fall through to here.
      queue_.ReturnDatastores({datastoreId});
    } catch (...) {
      QOR_LOG(LogService::DeferredCompactionService, LogSeverity::Error, "ReturnDatastores failed for DS %s",
              datastoreId);
    }
  });
  std::vector<ErasedRecord> erasedKeys;
  try {
    bool notFound = false;
    // The step expects 0 here and leaves it so when it cannot take the lock. Neither outcome nor
    // notFound is read afterwards: the error code alone decides.
    uint32_t outcome = 0;
    {
      // The inner block ends the timing before the dedupe cache work.
      QorMisc::OperationTimer timer(CompactDatastoreStatistic);
      CompactOrEvenDeleteDatastore(datastoreId, erasedKeys, notFound, outcome, QorRemoteCommon::WriteSession::None(),
                                   errorCode);
    }
    // Nothing to erase (outcome 2) and datastore not found (outcome 4) also have code 0, so their
    // entries are completed. A lock failure with code 10 sends the entry back.
    compacted = errorCode == 0;
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    if (failure.Exception != nullptr) {
      QOR_LOG_EXCEPTION(LogService::DeferredCompactionService, LogSeverity::Error, *failure.Exception,
                        "Datastore compaction loop failed");
    } else {
      QOR_LOG(LogService::DeferredCompactionService, LogSeverity::Fatal, "Datastore compaction loop failed");
    }
    // A code the step has already set is kept, as it is closer to the cause.
    if (errorCode == 0) errorCode = failure.Code;
    return errorCode;
  }
  // Tests the keys, not the code: a step that fails after its erase returned reports an error and
  // still hands over the keys of the erased records, which must leave the cache too.
  if (erasedKeys.empty()) return errorCode;
  // The records are erased by now: keys left behind only point at records
  // that no longer exist, which a later lookup answers as not stored.
  try {
    auto work = workItems_.CreateDeleteKeys(erasedKeys);
    dedupeCache_.DoDeleteKeysWork(work);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DeferredCompactionService, LogSeverity::Error, e, "Datastore compaction loop failed");
  } catch (...) {
    QOR_LOG(LogService::DeferredCompactionService, LogSeverity::Fatal, "Datastore compaction loop failed");
  }
  // A failed key clean-up does not alter the code, so the entry is still completed if the
  // compaction itself succeeded.
  return errorCode;
}

}  // namespace QorCore
