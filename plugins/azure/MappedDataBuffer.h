#pragma once
// The bytes an active cloud datastore has written, kept for its reads before
// the commit: an append-only buffer of a fixed capacity (the datastore's
// maximum size) on address space mapped for it alone.
//
// Nothing is zeroed or copied ahead: Reserve only maps the capacity, asked
// for huge pages, and memory is taken as appended bytes reach it, so filling
// a datastore costs a few page faults per 2 MiB instead of one per 4 KiB,
// and growing never moves what is there. Release gives the memory back at
// once (a committed datastore reads from the cloud).
//
// Errors: Reserve throws std::bad_alloc when the address space cannot be
// had; Append past the capacity throws std::length_error and appends nothing.
// Thread safety: none; the owner serialises every call.

#include <cstdint>

namespace QorAzure {

class MappedDataBuffer {
 public:
  explicit MappedDataBuffer(uint64_t capacity) noexcept : capacity_(capacity) {}
  ~MappedDataBuffer() { Release(); }
  MappedDataBuffer(const MappedDataBuffer&) = delete;
  MappedDataBuffer& operator=(const MappedDataBuffer&) = delete;

  // Maps the capacity unless it is mapped already; a capacity of 0 maps
  // nothing.
  void Reserve();
  // Copies `size` bytes to the end, reserving first when needed.
  void Append(const uint8_t* data, uint64_t size);
  // Unmaps; the buffer is empty again (and may be reserved again).
  void Release() noexcept;

  const uint8_t* Data() const { return data_; }
  uint64_t Size() const { return size_; }
  uint64_t Capacity() const { return capacity_; }

 private:
  uint64_t capacity_;
  uint8_t* data_ = nullptr;
  uint64_t mapped_ = 0;
  uint64_t size_ = 0;
};

}  // namespace QorAzure
