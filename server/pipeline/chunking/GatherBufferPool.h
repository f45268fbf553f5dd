#pragma once
// The buffers the chunker gathers a batch's distinct records into, kept
// between batches. A gather of a MiB or more would otherwise be a fresh
// mapping every batch (the allocator maps such blocks for themselves and
// unmaps them when freed), whose pages the system faults in and zeroes
// again each time: with many duplicates that costs about as much as the
// copy itself.
//
// Blocks are taken for one batch and given back when its deduplicated data
// goes (the last of its chunks is done); a block is never shared. Memory is
// bounded by what is kept, not by sessions or connections: at most
// MaxKeptBlocks blocks of at most MaxKeptBlockBytes each and MaxKeptBytes
// together (the smallest go first when a give-back passes a bound), and
// ReleaseIdle frees every kept block that was not used since its previous
// call, so a quiet server gives the memory back within two of its intervals.
// Blocks in use count against nothing here: they are the batches' working
// memory, as a fresh buffer would be.
//
// Errors: Take throws std::bad_alloc when a new block cannot be had; Give
// and ReleaseIdle never throw.
// Thread safety: every operation may be called from any thread; blocks are
// freed outside the lock.

#include "server/foundation/memory/HugePageMapping.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace QorCore {

class GatherBufferPool {
 public:
  // Gathers below this size come from the heap as they always did.
  static constexpr uint64_t MinimumBytes = 1024 * 1024;
  // Blocks are mapped in whole huge pages (and ask for them), so that a new
  // block costs a few page faults instead of one per 4 KiB, and batches whose
  // sizes vary a little reuse one block.
  static constexpr uint64_t GranuleBytes = QorMisc::HugePageBytes;
  static constexpr size_t MaxKeptBlocks = 16;
  static constexpr uint64_t MaxKeptBlockBytes = 32 * 1024 * 1024;
  static constexpr uint64_t MaxKeptBytes = 64 * 1024 * 1024;

  // One mapped block, unmapped when the block goes. Move-only.
  class Block {
   public:
    Block() noexcept = default;
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();

    uint8_t* Data() const noexcept { return bytes_; }
    uint64_t Capacity() const noexcept { return capacity_; }

   private:
    friend class GatherBufferPool;
    Block(uint8_t* bytes, uint64_t capacity) noexcept : bytes_(bytes), capacity_(capacity) {}

    uint8_t* bytes_ = nullptr;
    uint64_t capacity_ = 0;
  };

  GatherBufferPool();
  GatherBufferPool(const GatherBufferPool&) = delete;
  GatherBufferPool& operator=(const GatherBufferPool&) = delete;

  // A block of at least `bytes` (at least MinimumBytes), its contents left
  // as they are: the smallest kept one that is large enough, else a new one.
  Block Take(uint64_t bytes);
  // Keeps `block` for a later Take, within the bounds.
  void Give(Block block) noexcept;
  // Frees the kept blocks that no Give brought back since the previous call.
  void ReleaseIdle() noexcept;

  size_t KeptBlocks() const;
  uint64_t KeptBytes() const;

 private:
  struct Kept {
    Block Held;
    bool UsedSinceRelease = true;
  };

  mutable std::mutex mutex_;
  // Guarded by mutex_; by capacity, smallest first. Room for one more than
  // the bound is reserved up front, so a give-back never allocates.
  std::vector<Kept> kept_;
  uint64_t keptBytes_ = 0;
};

}  // namespace QorCore
