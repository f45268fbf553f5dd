#include "plugins/filesystem/OpenFileLimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace QorFilesystem {

OpenFileLimit::OpenFileLimit(size_t maximum) : maximum_(maximum == 0 ? 1 : maximum) {}

size_t OpenFileLimit::DefaultMaximum() {
  constexpr size_t Unbounded = 65536;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return Unbounded;
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 2, 16, Unbounded);
}

void OpenFileLimit::Opened(const std::shared_ptr<Entry>& entry) {
  // Every entry locked here is released after the mutex: dropping the last
  // reference runs the entry's destructor, which calls Closed.
  std::vector<std::shared_ptr<Entry>> seen;
  std::vector<Entry*> victims;
  {
    std::lock_guard lock(mutex_);
    entry->used_.store(true, std::memory_order_relaxed);
    if (!entry->inRing_) {
      // Just behind the hand: the last place a sweep comes to.
      entry->position_ = ring_.insert(hand_, entry);
      entry->inRing_ = true;
      ++open_;
    }
    if (open_ <= maximum_) return;
    const size_t excess = open_ - maximum_;
    // Two rounds clear every mark; what is still unchosen then is in use.
    size_t steps = 2 * ring_.size();
    while (victims.size() < excess && steps-- > 0) {
      if (hand_ == ring_.end()) hand_ = ring_.begin();
      std::shared_ptr<Entry> candidate = hand_->lock();
      ++hand_;
      if (!candidate || candidate == entry) continue;
      seen.push_back(candidate);
      if (candidate->used_.exchange(false, std::memory_order_relaxed)) continue;
      victims.push_back(candidate.get());
    }
  }
  for (Entry* victim : victims) victim->CloseIfIdle();
}

void OpenFileLimit::Closed(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (!entry.inRing_) return;
  if (hand_ == entry.position_) ++hand_;
  ring_.erase(entry.position_);
  entry.inRing_ = false;
  --open_;
}

size_t OpenFileLimit::OpenCount() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace QorFilesystem
