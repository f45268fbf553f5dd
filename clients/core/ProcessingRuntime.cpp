/*
 * Guards one worker pool and one record processor so that tasks can be posted from several threads
 * while another shuts them down. Initialize fills both members under `mutex_`; the post methods
 * check them under the same lock before queueing. Shutdown empties the members first, then drains
 * the pool, and destroys the processor last.
 */
#include "clients/core/ProcessingRuntime.h"

#include "qor/HostStatus.h"

namespace QorCoreClient {

ProcessingRuntime::~ProcessingRuntime() { Shutdown(); }

uint32_t ProcessingRuntime::Initialize(const CoreClientSettings& settings, uint32_t hardwareThreads,
                                       size_t workerThreads, size_t workerStackBytes) {
  std::lock_guard lock(mutex_);
  // After a failed processor creation the pool remains, so a repeated call returns 0 without
  // trying again until Shutdown has taken the pool away.
  if (pool_ != nullptr) return processor_ != nullptr ? 1 : 0;
  settings_ = settings;
  pool_ = std::make_unique<WorkerPool>(workerThreads, workerStackBytes);
  QorDataProcessor* processor = nullptr;
  if (CreateDataProcessor(hardwareThreads, 1, &settings_.Compression, &processor) != dpsSuccess) {
    DestroyDataProcessor(processor);
    return 0;
  }
  processor_ = processor;
  return 1;
}

uint64_t ProcessingRuntime::Post(bool needsProcessor, Task task) {
  std::lock_guard lock(mutex_);
  if (pool_ == nullptr || (needsProcessor && processor_ == nullptr)) return QorHostStatus::InvalidOperation;
  const QorDataProcessor* processor = processor_;
  // The pointer is captured now because Shutdown nulls `processor_` before the queued tasks run.
  pool_->Post([task = std::move(task), processor] { task(processor); });
  return QorHostStatus::Success;
}

bool ProcessingRuntime::PostHelper(std::function<void()> helper) {
  std::lock_guard lock(mutex_);
  if (pool_ == nullptr) return false;
  pool_->Post(std::move(helper));
  return true;
}

void ProcessingRuntime::Shutdown() {
  // A second shutdown returns only once the first one's tasks are done too.
  std::lock_guard serial(shutdownMutex_);
  // Moved out under `mutex_` but drained without it: a running task may call PostHelper, which
  // needs that lock and would otherwise block the join forever.
  std::unique_ptr<WorkerPool> pool;
  QorDataProcessor* processor = nullptr;
  {
    std::lock_guard lock(mutex_);
    pool = std::move(pool_);
    processor = processor_;
    processor_ = nullptr;
  }
  // Queued tasks still run here, with the processor they were posted with.
  pool.reset();
  DestroyDataProcessor(processor);
}

bool ProcessingRuntime::IsInitialized() const {
  std::lock_guard lock(mutex_);
  return pool_ != nullptr;
}

bool ProcessingRuntime::CanRun(bool needsProcessor) const {
  std::lock_guard lock(mutex_);
  return pool_ != nullptr && (!needsProcessor || processor_ != nullptr);
}

CoreClientSettings ProcessingRuntime::Settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

}  // namespace QorCoreClient
