/*
 * Makes byte ranges that either own heap memory or point into a caller's, and passes them on by
 * move. Owns alone decides whether Release frees the bytes.
 */
#include "server/workitems/records/RecordDataBuffer.h"

#include <utility>

namespace QorCore {

RecordDataBuffer RecordDataBuffer::Borrow(const void* data, uint64_t size) {
  RecordDataBuffer buffer;
  // Never written through: a borrowed buffer is only read.
  buffer.Data = static_cast<uint8_t*>(const_cast<void*>(data));
  buffer.Size = size;
  buffer.Owns = false;
  return buffer;
}

RecordDataBuffer RecordDataBuffer::Allocate(uint64_t size) {
  RecordDataBuffer buffer;
  // The trailing parentheses zero the bytes; size 0 allocates nothing and leaves Owns false.
  buffer.Data = size == 0 ? nullptr : new uint8_t[size]();
  buffer.Size = size;
  buffer.Owns = buffer.Data != nullptr;
  return buffer;
}

RecordDataBuffer RecordDataBuffer::AllocateUninitialized(uint64_t size) {
  RecordDataBuffer buffer;
  buffer.Data = size == 0 ? nullptr : new uint8_t[size];
  buffer.Size = size;
  buffer.Owns = buffer.Data != nullptr;
  return buffer;
}

// Empties the source, so that its destructor does not free the moved bytes a second time.
RecordDataBuffer::RecordDataBuffer(RecordDataBuffer&& other) noexcept
    : Data(std::exchange(other.Data, nullptr)),
      Size(std::exchange(other.Size, 0)),
      Owns(std::exchange(other.Owns, false)) {}

RecordDataBuffer& RecordDataBuffer::operator=(RecordDataBuffer&& other) noexcept {
  if (this != &other) {
    // Frees the bytes held so far before Data is overwritten; without the self-check, this would
    // free the source's bytes too.
    Release();
    Data = std::exchange(other.Data, nullptr);
    Size = std::exchange(other.Size, 0);
    Owns = std::exchange(other.Owns, false);
  }
  return *this;
}

RecordDataBuffer::~RecordDataBuffer() { Release(); }

void RecordDataBuffer::Release() noexcept {
  if (Owns) delete[] Data;
  Data = nullptr;
  Size = 0;
  Owns = false;
}

}  // namespace QorCore
