#include "server/foundation/concurrency/ThreadPool.h"

#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"

namespace QorMisc::Concurrency {

ThreadPool::ThreadPool(size_t threadsCount, size_t stackBytes) : group_(stackBytes), threadsCount_(threadsCount) {
  QOR_ASSERT_IN("QorMisc::Concurrency::ThreadPool::ThreadPool", threadsCount > 0);
  try {
    for (size_t i = 0; i < threadsCount; ++i) group_.CreateThread([this] { WorkerLoop(); });
  } catch (...) {
    // No destructor runs for a pool whose construction fails: the workers
    // already started would wait on members about to go away, and the group
    // would wait for them for ever.
    {
      std::lock_guard lock(queueMutex_);
      _stopped = true;
    }
    condition_.notify_all();
    group_.JoinAll(false);
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(queueMutex_);
    _stopped = true;
  }
  QOR_SYNC_POINT("ThreadPool::Stopped");
  condition_.notify_all();
  try {
    group_.JoinAll(false);
  } catch (...) {
    // Only a destructor run on one of the workers gets here; the remaining
    // workers are joined by the group's own destructor.
  }
}

void ThreadPool::Post(std::function<void()> task) {
  Enqueue(std::make_unique<std::function<void()>>(std::move(task)), "QorMisc::Concurrency::ThreadPool::Post");
}

void ThreadPool::Enqueue(Task task, const char* functionName) {
  {
    std::lock_guard lock(queueMutex_);
    QOR_ASSERT_IN(functionName, !_stopped);
    tasks_.push_back(std::move(task));
  }
  condition_.notify_one();
}

void ThreadPool::WorkerLoop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(queueMutex_);
      condition_.wait(lock, [this] { return !tasks_.empty() || _stopped; });
      // Queued tasks are taken even after stopping, so the queue drains first.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // One failing task must not cost the pool a worker: a private pool of one
    // thread would otherwise go dead with work still queued.
    try {
      (*task)();
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, e,
                        "Thread pool task failed; the worker goes on.");
    } catch (...) {
      QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error,
              "Thread pool task failed with an unknown exception; the worker goes on.");
    }
    task.reset();
  }
}

namespace Detail {

void LoopErrors::Add(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  errors_.push_back(std::move(error));
}

void LoopErrors::Rethrow() {
  std::vector<std::exception_ptr> errors;
  {
    std::lock_guard lock(mutex_);
    errors.swap(errors_);
  }
  RethrowCollectedExceptions(errors);
}

void ChunkWaiter::WaitAll(LoopErrors* errors) {
  for (auto& future : futures_) {
    if (!future.valid()) continue;
    try {
      future.get();
    } catch (...) {
      if (errors != nullptr) errors->Add(std::current_exception());
    }
  }
  futures_.clear();
}

}  // namespace Detail
}  // namespace QorMisc::Concurrency
