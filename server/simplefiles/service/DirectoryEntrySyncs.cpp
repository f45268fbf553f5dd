/*
 * One counter under the mutex numbers both name changes and sync starts, so comparing two numbers
 * tells whether a finished sync already covers a change.
 */
#include "server/simplefiles/service/DirectoryEntrySyncs.h"

#include "server/foundation/files/IFileFactory.h"

#include <algorithm>

namespace QorCore {

uint64_t DirectoryEntrySyncs::Stamp() {
  std::lock_guard lock(mutex_);
  return ++clock_;
}

void DirectoryEntrySyncs::MakeDurable(const std::string& directory, uint64_t stamp) {
  uint64_t start = 0;
  {
    std::lock_guard lock(mutex_);
    const auto found = syncedBefore_.find(directory);
    if (found != syncedBefore_.end() && stamp < found->second) return;
    // Every change stamped before this sync begins is in the directory now.
    start = ++clock_;
  }
  files_.SyncDirectory(directory, QorMisc::Filesystem::WriteSessionId{});
  std::lock_guard lock(mutex_);
  const auto found = syncedBefore_.find(directory);
  if (found != syncedBefore_.end()) {
    // Overlapping syncs can end out of order: one begun at 5 that returns after one begun at 7
    // leaves 7.
    found->second = std::max(found->second, start);
    return;
  }
  if (syncedBefore_.size() >= kRemembered) syncedBefore_.clear();
  syncedBefore_.emplace(directory, start);
}

}  // namespace QorCore
