/*
 * Keeps the held ranges in one list that acquirers check and wait on under one mutex. Overlap
 * decides who waits, but Release finds its entry by equal range and mode, so it needs the very
 * values given to Acquire.
 */
#include "plugins/azure/PageRangeLockTable.h"

namespace QorAzure::Filesystem {

PageRangeLockTable::Range PageRangeLockTable::PagesOf(uint64_t offset, uint64_t length) {
  if (length == 0) return {offset / PageSize, 0};
  const uint64_t first = offset / PageSize;
  // Rounds the end up: offset 500 and length 20 end at 520, giving (520 + 511) / 512 - 0 = 2
  // pages.
  return {first, (offset + length + PageSize - 1) / PageSize - first};
}

bool PageRangeLockTable::Conflicts(const Range& range, Mode mode) const {
  if (range.PageCount == 0) return false;
  for (const Entry& entry : entries_) {
    if (entry.Pages.PageCount == 0) continue;
    const bool overlap = entry.Pages.FirstPage < range.FirstPage + range.PageCount &&
                         range.FirstPage < entry.Pages.FirstPage + entry.Pages.PageCount;
    if (overlap && (mode == Mode::Exclusive || entry.LockMode == Mode::Exclusive)) return true;
  }
  return false;
}

void PageRangeLockTable::Acquire(const Range& range, Mode mode) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !Conflicts(range, mode); });
  if (mode == Mode::Shared) {
    for (Entry& entry : entries_) {
      if (entry.LockMode == Mode::Shared && entry.Pages.FirstPage == range.FirstPage &&
          entry.Pages.PageCount == range.PageCount) {
        // Equal shared ranges use one entry, which lasts until its last holder releases.
        ++entry.Holders;
        return;
      }
    }
  }
  entries_.push_back({range, mode, 1});
}

void PageRangeLockTable::Release(const Range& range, Mode mode) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->LockMode != mode || it->Pages.FirstPage != range.FirstPage || it->Pages.PageCount != range.PageCount) {
        continue;
      }
      if (--it->Holders == 0) entries_.erase(it);
      break;
    }
  }
  // Waiters want different ranges, so waking just one could pick one that is still blocked.
  released_.notify_all();
}

}  // namespace QorAzure::Filesystem
