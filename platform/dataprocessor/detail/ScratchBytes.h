#pragma once
// Scratch memory of one batch: grows to the largest size asked for and is
// never zeroed, so a batch pays no page clearing for it. Every user writes the
// bytes it then reads (a codec's output, a decrypted record, a restored one).
//
// Get throws std::bad_alloc when memory cannot be had. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace DataProcessorDetail {

class ScratchBytes {
 public:
  // At least `size` bytes; earlier contents are not kept when it grows.
  uint8_t* Get(size_t size) {
    if (size > size_) {
      bytes_ = std::make_unique_for_overwrite<uint8_t[]>(size);
      size_ = size;
    }
    return bytes_.get();
  }
  // What the last Get returned (null before the first).
  uint8_t* Data() { return bytes_.get(); }
  size_t Size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

}  // namespace DataProcessorDetail
