#pragma once
// A scatter/gather message: an ordered list of blocks whose bytes, back to
// back, form one request or response, and a read cursor that only moves
// forward.
//
// Ownership: a block pushed with PushDataBlock points at the caller's memory,
// which must stay valid (and, for receiving, writable) until the buffer is
// destroyed; the buffer never frees it. Owned blocks (PushOwnedDataBlock and
// the blocks appended while receiving) are heap copies freed exactly once with
// the buffer. Large arrays therefore go out without a copy, only small headers
// and reply records are copied.
//
// Thread safety: none; a buffer belongs to the one thread that builds, sends
// or reads it.

#include "server/foundation/errors/Assert.h"
#include "server/foundation/memory/OwnedOrBorrowedBytes.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace QorRemoteCommon::OverNetworkStructures {

class NonOwningDataBuffer {
 public:
  // One block of the message: borrowed from the caller or owned (moving hands
  // owned bytes over, so they are freed exactly once).
  using DataBlock = QorMisc::OwnedOrBorrowedBytes;

  NonOwningDataBuffer() = default;
  NonOwningDataBuffer(NonOwningDataBuffer&&) noexcept = default;
  NonOwningDataBuffer& operator=(NonOwningDataBuffer&&) noexcept = default;
  NonOwningDataBuffer(const NonOwningDataBuffer&) = delete;
  NonOwningDataBuffer& operator=(const NonOwningDataBuffer&) = delete;

  // Appends elementsNotBytes elements of T starting at `block`. A null pointer
  // with a count of 0 appends an empty block; a null pointer with a count fails
  // the assertion and leaves the buffer unchanged. The cursor of a buffer with
  // nothing left to read moves to its first block.
  template <typename T>
  void PushDataBlockInternal(const T* block, size_t elementsNotBytes, bool owns) {
    static_assert(std::is_trivially_copyable_v<T>, "blocks travel as their bytes");
    QOR_ASSERT(!(block == nullptr && elementsNotBytes != 0));
    // Receiving writes into pushed blocks, so the pointer is kept writable; a
    // caller that pushes const data only ever sends it.
    auto* bytes = reinterpret_cast<uint8_t*>(const_cast<T*>(block));
    const bool cursorAtEnd = currentBlock_ >= blocks_.size();
    const uint64_t length = static_cast<uint64_t>(elementsNotBytes) * sizeof(T);
    // The slot first: should it fail, owned bytes are still the caller's to free.
    blocks_.emplace_back();
    blocks_.back() = owns ? DataBlock::Adopt(std::unique_ptr<uint8_t[]>(bytes), length)
                          : DataBlock::Borrow(bytes, length);
    if (cursorAtEnd) {
      currentBlock_ = 0;
      currentOffset_ = 0;
      SkipEmptyBlocks();
    }
  }

  // The non-owning push.
  template <typename T>
  void PushDataBlock(const T* block, size_t count = 1) {
    PushDataBlockInternal(block, count, false);
  }

  // Builds one T on the heap from the arguments, appends it as an owned block
  // and returns the copy. For the response header:
  //   PushOwnedDataBlock<ResponseHeaderCommon>(sessionId, operation, result, payloadSize).
  template <typename T, typename... Args>
  T* PushOwnedDataBlock(Args&&... args) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "owned blocks are freed as bytes");
    auto* bytes = new uint8_t[sizeof(T)];
    T* copy = nullptr;
    try {
      copy = new (bytes) T(std::forward<Args>(args)...);
      PushDataBlockInternal(copy, 1, true);
    } catch (...) {
      delete[] bytes;
      throw;
    }
    return copy;
  }

  // The sizeof(T) bytes at a byte offset of the whole message, counted from
  // the first block whatever the cursor. Null when the offset is at or beyond
  // the end of the message. The bytes must lie within one block, else the
  // assertion "availableLength >= sizeof(T)" fails. An offset on the boundary
  // of two blocks is looked up in the block that starts there.
  template <typename T>
  const T* At(size_t offset) const {
    uint64_t blockStart = 0;
    for (const DataBlock& block : blocks_) {
      if (offset < blockStart + block.Size()) {
        const uint64_t availableLength = blockStart + block.Size() - offset;
        QOR_ASSERT(availableLength >= sizeof(T));
        return reinterpret_cast<const T*>(block.Data() + (offset - blockStart));
      }
      blockStart += block.Size();
    }
    return nullptr;
  }

  // Bytes from the cursor to the end of the last block.
  size_t AvailableLength() const;

  // Receives n bytes at the cursor: `read(destination, count)` must fill
  // exactly count bytes (or throw). Pushed blocks are filled in order; when
  // they run out, one owned block of the remaining size is appended.
  template <typename Reader>
  void FillAtCursor(size_t n, Reader&& read) {
    size_t remaining = n;
    while (remaining > 0) {
      if (currentBlock_ >= blocks_.size()) {
        blocks_.push_back(DataBlock::AllocateUninitialized(remaining));
        currentBlock_ = blocks_.size() - 1;
        currentOffset_ = 0;
      }
      DataBlock& block = blocks_[currentBlock_];
      const size_t step = static_cast<size_t>(std::min<uint64_t>(remaining, block.Size() - currentOffset_));
      read(block.Data() + currentOffset_, step);
      Advance(step);
      remaining -= step;
    }
  }

  // FillAtCursor from bytes already in memory.
  void Fill(const void* data, size_t n);

  const std::vector<DataBlock>& Blocks() const { return blocks_; }
  // Index of the block the cursor is in; Blocks().size() when nothing is left.
  size_t CurrentBlock() const { return currentBlock_; }
  size_t CurrentOffset() const { return currentOffset_; }

 private:
  void Advance(size_t bytes);
  void SkipEmptyBlocks();

  std::vector<DataBlock> blocks_;
  size_t currentBlock_ = 0;
  size_t currentOffset_ = 0;
};

}  // namespace QorRemoteCommon::OverNetworkStructures
