#include "server/foundation/concurrency/ThreadGroup.h"

#include "server/foundation/errors/AggregateException.h"

namespace QorMisc::Concurrency {

ThreadGroup::~ThreadGroup() {
  try {
    JoinAll(false);
  } catch (...) {
    // A destructor cannot report a failed join; the threads that could not be
    // joined are left to the standard library's handling of std::thread.
  }
}

void ThreadGroup::CreateThread(std::function<void()> body) {
  std::lock_guard lock(threadsMutex_);
  threads_.emplace_back([this, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      std::lock_guard errorsLock(errorsMutex_);
      errors_.push_back(std::current_exception());
    }
  });
}

void ThreadGroup::JoinAll(bool raise) {
  std::lock_guard lock(threadsMutex_);
  size_t joined = 0;
  try {
    for (; joined < threads_.size(); ++joined) threads_[joined].join();
  } catch (...) {
    // Keep only the threads that still need a join.
    threads_.erase(threads_.begin(), threads_.begin() + static_cast<std::ptrdiff_t>(joined));
    throw;
  }
  threads_.clear();
  if (!raise) return;
  std::vector<std::exception_ptr> errors;
  {
    std::lock_guard errorsLock(errorsMutex_);
    errors.swap(errors_);
  }
  RethrowCollectedExceptions(errors);
}

}  // namespace QorMisc::Concurrency
