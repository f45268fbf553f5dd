#pragma once
// A batch's record data: a byte range that either belongs to the buffer
// (Owns set; freed when the buffer is destroyed or given new contents) or
// merely refers to bytes someone else keeps alive (the caller's batch buffer,
// which the caller holds until its write has finished).
//
// Move-only. Not thread-safe; a buffer is filled once and then only read.

#include <cstddef>
#include <cstdint>

namespace QorCore {

struct RecordDataBuffer {
  uint8_t* Data = nullptr;
  uint64_t Size = 0;
  bool Owns = false;

  RecordDataBuffer() = default;
  // Refers to `size` bytes at `data` without owning them.
  static RecordDataBuffer Borrow(const void* data, uint64_t size);
  // A new zero-filled buffer of `size` bytes that it owns; throws
  // std::bad_alloc when the memory cannot be had.
  static RecordDataBuffer Allocate(uint64_t size);
  // As Allocate, without zeroing: for a buffer the caller fills completely
  // before anyone reads it.
  static RecordDataBuffer AllocateUninitialized(uint64_t size);

  RecordDataBuffer(RecordDataBuffer&& other) noexcept;
  RecordDataBuffer& operator=(RecordDataBuffer&& other) noexcept;
  RecordDataBuffer(const RecordDataBuffer&) = delete;
  RecordDataBuffer& operator=(const RecordDataBuffer&) = delete;
  ~RecordDataBuffer();

 private:
  void Release() noexcept;
};

}  // namespace QorCore
