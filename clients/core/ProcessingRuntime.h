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
#include "clients/core/WorkerPool.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOR_CORE_CLIENT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QOR_CORE_CLIENT_SANITIZED 1
#endif
#endif

namespace QorCoreClient {

class ProcessingRuntime {
 public:
  using Task = std::function<void(const QorDataProcessor* processor)>;

  // The most workers the pool starts (WorkerPool.h: they start as tasks
  // need them), which is also the most host batches that run at once.
  static constexpr size_t kWorkerThreads = 128;
  // Each worker's stack. The deepest paths a task takes (the record processor
  // at zstd level 19 with SHA-256 and collision checks, the remote client's
  // calls, the built-in server's record paths, a host callback that only
  // signals) touch 8-16 KiB; 256 KiB leaves a wide margin, and 128 such
  // stacks stay within the C library's cache of freed stacks, so a shutdown
  // unmaps none of them and the next initialisation reuses them. Starting and
  // joining 128 threads of the default 8 MiB costs several times as much.
  // The sanitizers' redzones and fake frames multiply stack use, so their
  // builds keep the platform's default (0).
  static constexpr size_t kWorkerStackBytes =
#if defined(QOR_CORE_CLIENT_SANITIZED)
      0;
#else
      size_t{256} << 10;
#endif

  ProcessingRuntime() = default;
  ~ProcessingRuntime();
  ProcessingRuntime(const ProcessingRuntime&) = delete;
  ProcessingRuntime& operator=(const ProcessingRuntime&) = delete;

  // Not yet initialised: keeps `settings`, creates the pool (one worker
  // running, up to `workerThreads` as the work needs them) and then the
  // processor; 1, or 0 when the processor could not be made (the pool stays).
  // Initialised already: changes nothing; 1 when the processor exists.
  uint32_t Initialize(const CoreClientSettings& settings, uint32_t hardwareThreads,
                      size_t workerThreads = kWorkerThreads, size_t workerStackBytes = kWorkerStackBytes);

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
  std::unique_ptr<WorkerPool> pool_;
  QorDataProcessor* processor_ = nullptr;
  CoreClientSettings settings_;
};

}  // namespace QorCoreClient
