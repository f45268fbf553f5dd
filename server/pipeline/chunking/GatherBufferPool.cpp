#include "server/pipeline/chunking/GatherBufferPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

namespace QorCore {

namespace {

// `capacity` bytes (whole granules) starting on a huge page boundary: one
// granule more is mapped and the slack given back at once.
uint8_t* GatherPoolMap(uint64_t capacity) {
  constexpr uint64_t granule = GatherBufferPool::GranuleBytes;
  void* mapped = ::mmap(nullptr, capacity + granule, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + granule - 1) / granule * granule;
  if (aligned > start) ::munmap(mapped, aligned - start);
  const uintptr_t end = start + capacity + granule;
  if (end > aligned + capacity) ::munmap(reinterpret_cast<void*>(aligned + capacity), end - (aligned + capacity));
  auto* block = reinterpret_cast<uint8_t*>(aligned);
  // A hint: without huge pages the block is faulted in page by page.
  ::madvise(block, capacity, MADV_HUGEPAGE);
  return block;
}

}  // namespace

GatherBufferPool::Block::Block(Block&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

GatherBufferPool::Block& GatherBufferPool::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    Block gone(std::move(*this));
    bytes_ = std::exchange(other.bytes_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

GatherBufferPool::Block::~Block() {
  if (bytes_ != nullptr) ::munmap(bytes_, capacity_);
}

GatherBufferPool::GatherBufferPool() { kept_.reserve(MaxKeptBlocks + 1); }

GatherBufferPool::Block GatherBufferPool::Take(uint64_t bytes) {
  bytes = std::max(bytes, MinimumBytes);
  if (bytes > UINT64_MAX - 2 * GranuleBytes) throw std::bad_alloc();
  {
    std::lock_guard lock(mutex_);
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
  const uint64_t capacity = (bytes + GranuleBytes - 1) / GranuleBytes * GranuleBytes;
  return Block(GatherPoolMap(capacity), capacity);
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
    keptBytes_ += block.Capacity();
    kept_.insert(at, Kept{std::move(block), true});
    size_t count = 0;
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
  std::vector<Kept> idle;
  try {
    idle.reserve(MaxKeptBlocks + 1);
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->UsedSinceRelease) {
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
