#include "server/foundation/concurrency/GroupCommit.h"

#include <utility>

namespace QorMisc {

GroupCommit::GroupCommit() : next_(std::make_shared<Group>()) {}

void GroupCommit::Run(const std::function<void()>& step) {
  std::unique_lock lock(mutex_);
  // The group that the next run serves: it starts after this call.
  const std::shared_ptr<Group> mine = next_;
  while (!mine->Done) {
    if (running_) {
      ++waiting_;
      ended_.wait(lock);
      --waiting_;
      continue;
    }
    running_ = true;
    ++runs_;
    // Callers from now on wait for a later run.
    const std::shared_ptr<Group> serving = std::exchange(next_, std::make_shared<Group>());
    lock.unlock();
    std::exception_ptr failure;
    try {
      step();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    serving->Failure = failure;
    serving->Done = true;
    running_ = false;
    ended_.notify_all();
  }
  if (mine->Failure) std::rethrow_exception(mine->Failure);
}

uint64_t GroupCommit::RunCount() {
  std::lock_guard lock(mutex_);
  return runs_;
}

size_t GroupCommit::WaitingCount() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace QorMisc
