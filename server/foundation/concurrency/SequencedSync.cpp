#include "server/foundation/concurrency/SequencedSync.h"

#include <utility>

namespace QorMisc {

SequencedSync::SequencedSync(std::function<uint64_t()> completed, std::function<void()> sync)
    : completed_(std::move(completed)), sync_(std::move(sync)) {}

std::exception_ptr SequencedSync::FailureOf(uint64_t mark) const {
  for (const FailedRange& range : failed_) {
    if (mark > range.From && mark <= range.To) return range.Failure;
  }
  return nullptr;
}

void SequencedSync::RecordFailure(uint64_t from, uint64_t to, std::exception_ptr failure) {
  if (to <= from) return;
  if (to > failedUpTo_.load()) failedUpTo_.store(to);
  // No success since the last failure: the same marks, grown.
  if (!failed_.empty() && failed_.back().From == from) {
    if (to > failed_.back().To) failed_.back().To = to;
    return;
  }
  if (failed_.size() == MaxFailedRanges) {
    failed_[1].From = failed_[0].From;
    failed_.erase(failed_.begin());
  }
  failed_.push_back(FailedRange{from, to, std::move(failure)});
}

void SequencedSync::WaitDurable(uint64_t mark) {
  if (mark == 0 || (mark <= synced_.load() && mark > failedUpTo_.load())) return;
  std::unique_lock lock(mutex_);
  while (true) {
    if (auto failure = FailureOf(mark)) std::rethrow_exception(failure);
    if (mark <= synced_.load()) return;
    if (!syncing_) break;
    ++waiting_;
    ended_.wait(lock);
    --waiting_;
  }
  syncing_ = true;
  ++syncs_;
  const uint64_t from = synced_.load();
  lock.unlock();
  // Read before the sync begins: it covers at least this caller's mark.
  uint64_t covered = 0;
  std::exception_ptr failure;
  try {
    covered = completed_();
    sync_();
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  syncing_ = false;
  if (failure) {
    RecordFailure(from, covered, failure);
  } else if (covered > synced_.load()) {
    synced_.store(covered);
  }
  ended_.notify_all();
  if (failure) std::rethrow_exception(failure);
}

uint64_t SequencedSync::SyncCount() {
  std::lock_guard lock(mutex_);
  return syncs_;
}

size_t SequencedSync::WaitingCount() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace QorMisc
