/*
 * Keeps a cursor, a block index and an offset within that block, which filling moves forward and
 * AvailableLength measures from.
 */
#include "server/remoting/wire/NonOwningDataBuffer.h"

namespace QorRemoteCommon::OverNetworkStructures {

size_t NonOwningDataBuffer::AvailableLength() const {
  if (currentBlock_ >= blocks_.size()) return 0;
  size_t available = 0;
  for (size_t i = currentBlock_; i < blocks_.size(); ++i) available += blocks_[i].Size();
  return available - currentOffset_;
}

void NonOwningDataBuffer::Fill(const void* data, size_t n) {
  const auto* source = static_cast<const uint8_t*>(data);
  // `source` is captured by reference so that it carries on across blocks when one fill is split
  // into several copies.
  FillAtCursor(n, [&source](uint8_t* destination, size_t count) {
    std::memcpy(destination, source, count);
    source += count;
  });
}

void NonOwningDataBuffer::Advance(size_t bytes) {
  currentOffset_ += bytes;
  if (currentOffset_ >= blocks_[currentBlock_].Size()) {
    ++currentBlock_;
    currentOffset_ = 0;
    // Keeps the cursor off zero-size blocks, which have no room to fill.
    SkipEmptyBlocks();
  }
}

void NonOwningDataBuffer::SkipEmptyBlocks() {
  while (currentBlock_ < blocks_.size() && blocks_[currentBlock_].Size() == 0) ++currentBlock_;
}

}  // namespace QorRemoteCommon::OverNetworkStructures
