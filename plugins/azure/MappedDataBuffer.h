#pragma once
// The bytes an active cloud datastore has written, kept for its reads before
// the commit: an append-only buffer of a fixed capacity (the datastore's
// maximum size) on address space mapped for it alone.
//
// Nothing is zeroed or copied ahead: Reserve only maps the capacity, asked
// for huge pages, and memory is taken as appended bytes reach it, so filling
// a datastore costs a few page faults per 2 MiB instead of one per 4 KiB,
// and growing never moves what is there. Release hands the mapping to a
// MappedBufferCache (the process's unless told otherwise), which lets the
// kernel take its memory back and gives it to the next buffer of the same
// capacity, whose bytes then land on pages already there; without a cache
// Release unmaps at once. A committed datastore reads from the cloud.
//
// Errors: Reserve throws std::bad_alloc when the address space cannot be
// had; Append past the capacity throws std::length_error and appends nothing.
// Thread safety: none; the owner serialises every call.

#include "plugins/azure/MappedBufferCache.h"

#include <cstdint>

namespace QorAzure {

class MappedDataBuffer {
 public:
  // `cache` (null: none) must outlive the buffer.
  explicit MappedDataBuffer(uint64_t capacity, MappedBufferCache* cache = &MappedBufferCache::Process()) noexcept
      : capacity_(capacity), cache_(cache) {}
  ~MappedDataBuffer() { Release(); }
  MappedDataBuffer(const MappedDataBuffer&) = delete;
  MappedDataBuffer& operator=(const MappedDataBuffer&) = delete;

  // Maps the capacity unless it is mapped already; a capacity of 0 maps
  // nothing.
  void Reserve();
  // Copies `size` bytes to the end, reserving first when needed.
  void Append(const uint8_t* data, uint64_t size);
  // Gives the mapping up; the buffer is empty again (and may be reserved
  // again).
  void Release() noexcept;

  const uint8_t* Data() const { return data_; }
  uint64_t Size() const { return size_; }
  uint64_t Capacity() const { return capacity_; }

 private:
  uint64_t capacity_;
  MappedBufferCache* cache_;
  uint8_t* data_ = nullptr;
  uint64_t mapped_ = 0;
  uint64_t size_ = 0;
};

}  // namespace QorAzure
