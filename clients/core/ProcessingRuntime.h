#pragma once
// The core client's worker pool and record processor, which exist from
// qor_initialize to qor_shutdown, with the settings they were made with.
//
// Tasks are posted with the processor they may use; the processor is
// destroyed only after the pool has run every queued task and joined its
// threads, so a task's processor stays valid while it runs.
//
// Thread safety: every member from any thread. Initialize, Post and the
// first half of Shutdown serialise on one mutex; the join runs outside it,
// so posting during a join fails at once instead of waiting. Shutdown must
// not be called from a task of the pool (it would wait for itself).

#include "clients/core/EnvironmentSettings.h"
#include "platform/dataprocessor/DataProcessorApi.h"
#include "server/foundation/concurrency/ThreadPool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace QorCoreClient {

class ProcessingRuntime {
 public:
  using Task = std::function<void(const QorDataProcessor* processor)>;

  static constexpr size_t kWorkerThreads = 128;

  ProcessingRuntime() = default;
  ~ProcessingRuntime();
  ProcessingRuntime(const ProcessingRuntime&) = delete;
  ProcessingRuntime& operator=(const ProcessingRuntime&) = delete;

  // Not yet initialised: keeps `settings`, creates the pool and then the
  // processor; 1, or 0 when the processor could not be made (the pool stays).
  // Initialised already: changes nothing; 1 when the processor exists.
  uint32_t Initialize(const CoreClientSettings& settings, uint32_t hardwareThreads,
                      size_t workerThreads = kWorkerThreads);

  // Queues `task`. QorHostStatus::InvalidOperation, and nothing queued,
  // without a pool or, when `needsProcessor`, without a processor; else 0.
  uint64_t Post(bool needsProcessor, Task task);

  // Queues a helper of a running task (PartitionedWork.h), which needs no
  // processor of its own; false, and nothing queued, without a pool.
  bool PostHelper(std::function<void()> helper);

  // Takes the pool and the processor away, runs the tasks still queued, joins
  // the threads and destroys the processor. Nothing to do when there is no
  // pool.
  void Shutdown();

  bool IsInitialized() const;
  // True while a task could be posted: a pool exists and, when
  // `needsProcessor`, a processor too.
  bool CanRun(bool needsProcessor) const;
  CoreClientSettings Settings() const;

 private:
  mutable std::mutex mutex_;
  std::mutex shutdownMutex_;
  std::unique_ptr<QorMisc::Concurrency::ThreadPool> pool_;
  QorDataProcessor* processor_ = nullptr;
  CoreClientSettings settings_;
};

}  // namespace QorCoreClient
