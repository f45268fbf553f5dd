#include "server/foundation/files/DirectoryEntrySyncs.h"

#include <algorithm>
#include <iterator>

namespace QorMisc::Filesystem {

uint64_t DirectoryEntrySyncs::Stamp() {
  std::lock_guard lock(mutex_);
  return ++clock_;
}

namespace {

bool DesOwes(uint64_t failedAfter, uint64_t syncedBefore) { return failedAfter != 0 && failedAfter >= syncedBefore; }

}  // namespace

uint64_t DirectoryEntrySyncs::Owed(const std::string& directory) {
  std::lock_guard lock(mutex_);
  const auto found = directories_.find(directory);
  if (found == directories_.end()) return 0;
  const Directory& entry = found->second;
  return DesOwes(entry.failedAfter, entry.syncedBefore) ? entry.failedAfter : 0;
}

bool DirectoryEntrySyncs::Covered(const std::string& directory, uint64_t stamp) {
  std::lock_guard lock(mutex_);
  const auto found = directories_.find(directory);
  return found != directories_.end() && stamp < found->second.syncedBefore;
}

uint64_t DirectoryEntrySyncs::SyncCount() {
  std::lock_guard lock(mutex_);
  return syncs_;
}

size_t DirectoryEntrySyncs::WaitingCount() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void DirectoryEntrySyncs::MakeDurable(const std::string& directory, uint64_t stamp, const WriteSessionId& session) {
  std::unique_lock lock(mutex_);
  std::shared_ptr<Sync> sync;
  for (;;) {
    auto found = directories_.find(directory);
    if (found == directories_.end()) {
      if (directories_.size() >= kRemembered) {
        // Forgetting a sync only costs one later; a sync in flight still has
        // callers waiting on it, and an owed one a change to make durable.
        for (auto it = directories_.begin(); it != directories_.end();) {
          const bool keep = it->second.running || DesOwes(it->second.failedAfter, it->second.syncedBefore);
          it = keep ? std::next(it) : directories_.erase(it);
        }
      }
      found = directories_.emplace(directory, Directory{}).first;
    }
    Directory& entry = found->second;
    if (stamp < entry.syncedBefore) return;
    if (!entry.running) {
      sync = std::make_shared<Sync>();
      // Every change stamped before this sync begins is in the directory now.
      sync->start = ++clock_;
      entry.running = sync;
      ++syncs_;
      break;
    }
    const std::shared_ptr<Sync> running = entry.running;
    ++waiting_;
    running->ended.wait(lock, [&] { return running->done; });
    --waiting_;
    if (stamp < running->start) {
      if (running->failure) std::rethrow_exception(running->failure);
      return;
    }
    // That sync may have missed this caller's change: look again, and sync
    // unless another waiter got there first.
  }

  lock.unlock();
  std::exception_ptr failure;
  try {
    files_.SyncDirectory(directory, session);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  // The entry stays while its sync runs (see the forgetting above).
  Directory& entry = directories_.at(directory);
  if (failure) {
    // Every change it was to cover was stamped before it began.
    entry.failedAfter = std::max(entry.failedAfter, sync->start - 1);
  } else {
    entry.syncedBefore = std::max(entry.syncedBefore, sync->start);
  }
  entry.running.reset();
  sync->failure = failure;
  sync->done = true;
  sync->ended.notify_all();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace QorMisc::Filesystem
