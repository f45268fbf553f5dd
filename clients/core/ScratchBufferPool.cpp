/*
 * Lends out uninitialised byte buffers and takes them back for reuse. Take serves a request from
 * the idle list or makes new memory; destroying or overwriting a Buffer goes through Release to
 * Return, which lists the memory again or frees it. The idle list and its byte total change
 * together under one mutex, and buffers lent out are not counted in that total.
 */
#include "clients/core/ScratchBufferPool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace QorCoreClient {

void ScratchBufferPool::FreeBytes::operator()(uint8_t* bytes) const noexcept { std::free(bytes); }

ScratchBufferPool::Bytes ScratchBufferPool::Allocate(size_t capacity) {
  if (capacity < kHugePageBytes) {
    void* bytes = std::malloc(capacity);
    if (bytes == nullptr) throw std::bad_alloc();
    return Bytes(static_cast<uint8_t*>(bytes));
  }
  // aligned_alloc wants a size that is a multiple of the alignment, which the rounding in Take
  // guarantees.
  void* bytes = std::aligned_alloc(kHugePageBytes, capacity);
  if (bytes == nullptr) throw std::bad_alloc();
  // Only advice: without huge pages the buffer works the same.
  ::madvise(bytes, capacity, MADV_HUGEPAGE);
  return Bytes(static_cast<uint8_t*>(bytes));
}

ScratchBufferPool::Buffer::Buffer(Buffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      bytes_(std::move(other.bytes_)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ScratchBufferPool::Buffer& ScratchBufferPool::Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ScratchBufferPool::Buffer::~Buffer() { Release(); }

void ScratchBufferPool::Buffer::Release() noexcept {
  // An empty or moved-from buffer has no pool here, so the same memory cannot be returned twice.
  if (pool_ != nullptr && bytes_ != nullptr) pool_->Return(std::move(bytes_), capacity_);
  pool_ = nullptr;
  bytes_.reset();
  capacity_ = 0;
}

ScratchBufferPool::Buffer ScratchBufferPool::Take(size_t bytes) {
  if (bytes == 0) return Buffer();
  {
    std::lock_guard lock(mutex_);
    // The smallest idle buffer that fits, so large ones stay for large batches.
    size_t best = idle_.size();
    for (size_t i = 0; i < idle_.size(); ++i) {
      if (idle_[i].Capacity >= bytes && (best == idle_.size() || idle_[i].Capacity < idle_[best].Capacity)) best = i;
    }
    if (best != idle_.size()) {
      Idle taken = std::move(idle_[best]);
      // The order of idle buffers does not matter, so the last entry fills the gap instead of
      // shifting the rest.
      idle_[best] = std::move(idle_.back());
      idle_.pop_back();
      kept_ -= taken.Capacity;
      return Buffer(this, std::move(taken.Memory), taken.Capacity);
    }
  }
  // From 2 MiB on, the size goes up to whole huge pages: 5 MiB becomes 6 MiB, while 100 KiB stays
  // as asked.
  const size_t capacity =
      bytes < kHugePageBytes ? bytes : (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  // Outside the lock: a large allocation may take a while.
  return Buffer(this, Allocate(capacity), capacity);
}

void ScratchBufferPool::Return(Bytes bytes, size_t capacity) noexcept {
  // Declared before the lock, so it is destroyed after the unlock and a rejected buffer is freed
  // outside the mutex.
  Bytes dropped;
  std::lock_guard lock(mutex_);
  if (kept_ + capacity > keptLimit_) {
    dropped = std::move(bytes);
    return;
  }
  try {
    idle_.push_back(Idle{std::move(bytes), capacity});
    // Counted only once listed, so a throwing push_back leaves the total right.
    kept_ += capacity;
  } catch (...) {
    // Without room to list it, the buffer is simply freed.
  }
}

void ScratchBufferPool::Clear() {
  std::vector<Idle> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(idle_);
  kept_ = 0;
}

size_t ScratchBufferPool::KeptBytes() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

}  // namespace QorCoreClient
