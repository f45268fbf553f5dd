#pragma once
// A byte range that either belongs to this object (Owns(): freed exactly once,
// when the object is destroyed, reset or assigned) or is only borrowed from
// someone who keeps it alive for as long as this object refers to it (a
// caller's request buffer, a block of a message that outlives it).
//
// Borrowing hands over no right to write: a range borrowed from read-only
// bytes must only be read. Data() is writable because a borrower may lend
// writable memory on purpose (a receive buffer filled in place).
//
// Move-only; moving hands the range over and leaves the source empty and not
// owning. Not thread-safe: one owner at a time, read concurrently only while
// nobody changes it.

#include <cstdint>
#include <memory>
#include <utility>

namespace QorMisc {

class OwnedOrBorrowedBytes {
 public:
  OwnedOrBorrowedBytes() noexcept = default;

  // Refers to `size` bytes at `data` without owning them.
  static OwnedOrBorrowedBytes Borrow(const void* data, uint64_t size) noexcept {
    return OwnedOrBorrowedBytes(static_cast<uint8_t*>(const_cast<void*>(data)), size, false);
  }
  // `size` new zero-filled bytes, owned. Throws std::bad_alloc when the memory
  // cannot be had. A size of 0 allocates nothing (Data() null, not owning).
  static OwnedOrBorrowedBytes Allocate(uint64_t size) {
    return size == 0 ? OwnedOrBorrowedBytes() : OwnedOrBorrowedBytes(new uint8_t[size](), size, true);
  }
  // As Allocate, without zeroing: for bytes the caller fills completely
  // before anyone reads them.
  static OwnedOrBorrowedBytes AllocateUninitialized(uint64_t size) {
    return size == 0 ? OwnedOrBorrowedBytes() : OwnedOrBorrowedBytes(new uint8_t[size], size, true);
  }
  // Takes over `size` bytes allocated with new uint8_t[]; a null pointer
  // gives the empty range.
  static OwnedOrBorrowedBytes Adopt(std::unique_ptr<uint8_t[]> bytes, uint64_t size) noexcept {
    if (!bytes) return OwnedOrBorrowedBytes();
    return OwnedOrBorrowedBytes(bytes.release(), size, true);
  }

  OwnedOrBorrowedBytes(OwnedOrBorrowedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        owns_(std::exchange(other.owns_, false)) {}
  OwnedOrBorrowedBytes& operator=(OwnedOrBorrowedBytes&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      owns_ = std::exchange(other.owns_, false);
    }
    return *this;
  }
  OwnedOrBorrowedBytes(const OwnedOrBorrowedBytes&) = delete;
  OwnedOrBorrowedBytes& operator=(const OwnedOrBorrowedBytes&) = delete;
  ~OwnedOrBorrowedBytes() { Reset(); }

  uint8_t* Data() const noexcept { return data_; }
  uint64_t Size() const noexcept { return size_; }
  bool Owns() const noexcept { return owns_; }

  // Hands owned bytes over to the caller, who frees them from then on (null
  // for borrowed bytes, which stay the lender's). The range is left empty.
  std::unique_ptr<uint8_t[]> Release() noexcept {
    std::unique_ptr<uint8_t[]> owned(owns_ ? data_ : nullptr);
    data_ = nullptr;
    size_ = 0;
    owns_ = false;
    return owned;
  }

  // Frees owned bytes (borrowed ones are left alone) and leaves the range empty.
  void Reset() noexcept {
    if (owns_) delete[] data_;
    data_ = nullptr;
    size_ = 0;
    owns_ = false;
  }

 private:
  OwnedOrBorrowedBytes(uint8_t* data, uint64_t size, bool owns) noexcept : data_(data), size_(size), owns_(owns) {}

  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  bool owns_ = false;
};

}  // namespace QorMisc
