#include "clients/core/WorkerPool.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"

#include <exception>
#include <utility>

namespace QorCoreClient {

WorkerPool::WorkerPool(size_t maxThreads, size_t stackBytes) : maxThreads_(maxThreads), group_(stackBytes) {
  QOR_ASSERT(maxThreads > 0);
  threads_ = 1;
  starting_ = 1;
  group_.CreateThread([this] { WorkerLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  try {
    group_.JoinAll(false);
  } catch (...) {
    // Only a destructor run on one of the workers gets here; the group's own
    // destructor joins the others.
  }
}

void WorkerPool::Post(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every waiting or starting worker takes one queued task; a task beyond
    // them would wait for a busy one.
    if (!stopped_ && tasks_.size() > waiting_ + starting_ && threads_ < maxThreads_) {
      ++threads_;
      ++starting_;
      start = true;
    }
  }
  wake_.notify_one();
  // Outside the lock: the workers go on taking tasks while this one starts.
  if (start && !Start()) {
    std::lock_guard lock(mutex_);
    --threads_;
    --starting_;
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

size_t WorkerPool::Idle() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool WorkerPool::Start() noexcept {
  try {
    group_.CreateThread([this] { WorkerLoop(); });
    return true;
  } catch (...) {
    return false;
  }
}

void WorkerPool::WorkerLoop() {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    while (tasks_.empty() && !stopped_) {
      ++waiting_;
      wake_.wait(lock);
      --waiting_;
    }
    // Queued tasks are taken even after stopping, so the queue drains first.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, e,
                        "Core client task failed; the worker goes on.");
    } catch (...) {
      QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error,
              "Core client task failed with an unknown exception; the worker goes on.");
    }
    // What the task holds goes before the lock is taken again.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace QorCoreClient
