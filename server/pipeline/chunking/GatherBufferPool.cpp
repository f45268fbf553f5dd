/*
 * Keeps large memory mappings between uses, so that a gather can often reuse one. Take removes the
 * smallest kept block that fits or maps a new one, Give files it back by capacity and drops the
 * smallest while a bound is passed, and ReleaseIdle drops what went unused since its last run. One
 * mutex guards the list and its byte total; blocks are mapped and unmapped outside it.
 */
#include "server/pipeline/chunking/GatherBufferPool.h"

#include "server/foundation/memory/HugePageMapping.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

namespace QorCore {

GatherBufferPool::Block::Block(Block&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

GatherBufferPool::Block& GatherBufferPool::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    // Takes over the old mapping and unmaps it at the end of this scope.
    Block gone(std::move(*this));
    bytes_ = std::exchange(other.bytes_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

GatherBufferPool::Block::~Block() {
  QorMisc::UnmapHugePages(bytes_, capacity_);
}

// One place more than the bound, because Give inserts before it trims; the insert then never
// reallocates.
GatherBufferPool::GatherBufferPool() { kept_.reserve(MaxKeptBlocks + 1); }

GatherBufferPool::Block GatherBufferPool::Take(uint64_t bytes) {
  bytes = std::max(bytes, MinimumBytes);
  if (bytes > UINT64_MAX - 2 * GranuleBytes) throw std::bad_alloc();
  {
    std::lock_guard lock(mutex_);
    // The list is sorted by rising capacity, so the first fit is the smallest.
    const auto fits = std::find_if(kept_.begin(), kept_.end(),
                                   [bytes](const Kept& kept) { return kept.Held.Capacity() >= bytes; });
    if (fits != kept_.end()) {
      Block block = std::move(fits->Held);
      keptBytes_ -= block.Capacity();
      kept_.erase(fits);
      return block;
    }
  }
  // Never zeroed beyond what the system does: the gather overwrites every
  // byte it hands on.
  const uint64_t capacity = QorMisc::HugePageLength(bytes);
  return Block(static_cast<uint8_t*>(QorMisc::MapHugePages(capacity)), capacity);
}

void GatherBufferPool::Give(Block block) noexcept {
  if (block.Data() == nullptr || block.Capacity() > MaxKeptBlockBytes) return;
  // What passes a bound is unmapped after the unlock.
  std::array<Block, MaxKeptBlocks + 1> dropped;
  try {
    std::lock_guard lock(mutex_);
    const auto at =
        std::upper_bound(kept_.begin(), kept_.end(), block.Capacity(),
                         [](uint64_t capacity, const Kept& kept) { return capacity < kept.Held.Capacity(); });
    // Read before the move below, which leaves the block with capacity 0.
    keptBytes_ += block.Capacity();
    kept_.insert(at, Kept{std::move(block), true});
    size_t count = 0;
    // The smallest go first, which can include the block just given.
    while (!kept_.empty() && (kept_.size() > MaxKeptBlocks || keptBytes_ > MaxKeptBytes)) {
      keptBytes_ -= kept_.front().Held.Capacity();
      dropped[count++] = std::move(kept_.front().Held);
      kept_.erase(kept_.begin());
    }
  } catch (...) {
    // The lock could not be had: the block is simply unmapped.
  }
}

void GatherBufferPool::ReleaseIdle() noexcept {
  // Declared before the lock, so its blocks are unmapped after the unlock.
  std::vector<Kept> idle;
  try {
    idle.reserve(MaxKeptBlocks + 1);
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->UsedSinceRelease) {
        // A block survives the first run after its return and goes at the second, unless taken in
        // between.
        it->UsedSinceRelease = false;
        ++it;
      } else {
        keptBytes_ -= it->Held.Capacity();
        idle.push_back(std::move(*it));
        it = kept_.erase(it);
      }
    }
  } catch (...) {
    // Nothing freed this time; the next call tries again.
  }
}

size_t GatherBufferPool::KeptBlocks() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

uint64_t GatherBufferPool::KeptBytes() const {
  std::lock_guard lock(mutex_);
  return keptBytes_;
}

}  // namespace QorCore
