#include "plugins/azure/MappedDataBuffer.h"

#include "server/foundation/memory/HugePageMapping.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace QorAzure {

void MappedDataBuffer::Reserve() {
  if (data_ != nullptr || capacity_ == 0) return;
  if (capacity_ > UINT64_MAX - 2 * QorMisc::HugePageBytes) throw std::bad_alloc();
  const uint64_t length = QorMisc::HugePageLength(capacity_);
  if (cache_ != nullptr) {
    if (uint8_t* kept = cache_->Take(length); kept != nullptr) {
      data_ = kept;
      mapped_ = length;
      return;
    }
  }
  // No swap space is set aside for the capacity: only what is written
  // becomes memory.
  data_ = static_cast<uint8_t*>(QorMisc::MapHugePages(length, true));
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
      QorMisc::UnmapHugePages(data_, mapped_);
    }
  }
  data_ = nullptr;
  mapped_ = 0;
  size_ = 0;
}

}  // namespace QorAzure
