#include "plugins/azure/MappedDataBuffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace QorAzure {

namespace {

constexpr uint64_t MdbHugePage = 2 * 1024 * 1024;

}  // namespace

void MappedDataBuffer::Reserve() {
  if (data_ != nullptr || capacity_ == 0) return;
  if (capacity_ > UINT64_MAX - 2 * MdbHugePage) throw std::bad_alloc();
  const uint64_t length = (capacity_ + MdbHugePage - 1) / MdbHugePage * MdbHugePage;
  if (cache_ != nullptr) {
    if (uint8_t* kept = cache_->Take(length); kept != nullptr) {
      data_ = kept;
      mapped_ = length;
      return;
    }
  }
  // One huge page more than needed, so that the block can start on a huge
  // page boundary; the slack is given back at once. No swap space is set
  // aside for the capacity: only what is written becomes memory.
  void* mapped = ::mmap(nullptr, length + MdbHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + MdbHugePage - 1) / MdbHugePage * MdbHugePage;
  if (aligned > start) ::munmap(mapped, aligned - start);
  const uintptr_t end = start + length + MdbHugePage;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  // A hint: without huge pages the buffer is faulted in page by page.
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  data_ = reinterpret_cast<uint8_t*>(aligned);
  mapped_ = length;
}

void MappedDataBuffer::Append(const uint8_t* data, uint64_t size) {
  if (size == 0) return;
  if (size > capacity_ - size_) {
    throw std::length_error("appending past the capacity of an active datastore's data buffer");
  }
  Reserve();
  std::memcpy(data_ + size_, data, size);
  size_ += size;
}

void MappedDataBuffer::Release() noexcept {
  if (data_ != nullptr) {
    if (cache_ != nullptr) {
      cache_->Give(data_, mapped_, size_);
    } else {
      ::munmap(data_, mapped_);
    }
  }
  data_ = nullptr;
  mapped_ = 0;
  size_ = 0;
}

}  // namespace QorAzure
