#pragma once
// One bit per position of a cumulative deduped file, in memory and in its
// side file (".bmp", the present bitmap; ".ownbmp", the own bitmap).
//
// In memory a growable bitset of 64-bit words: a bit past its length reads
// as 0, setting one grows the bitset (new bits 0). The highest set bit is
// kept, so LastUsedPosition costs nothing.
//
// The file holds the words in order, little-endian: bit p is bit p mod 64 of
// word p / 64; its size is 8 x the number of words. Range writes touch only
// the words that cover the range (the file is extended first when it is
// shorter); whole writes set the file's size and write every word. Failures
// of the simple file service: InvalidOperationException "Failed to write to
// bitmap file %s" / "Failed to read from bitmap file %s" (the path) with its
// code; the bits in memory are changed before a write and stay changed.
//
// Not thread-safe: the reader/writer's lock guards it.

#include <boost/dynamic_bitset.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace QorCore {
class ISimpleFileServiceInternal;
}  // namespace QorCore

namespace QorCore::DedupedFileIo {

class PositionBitmap {
 public:
  using Bits = boost::dynamic_bitset<uint64_t>;
  static constexpr uint64_t WordBits = 64;

  uint64_t Size() const { return bits_.size(); }
  bool Test(uint64_t position) const { return position < bits_.size() && bits_.test(position); }
  // The highest set bit, -1 when none.
  int64_t Highest() const { return highest_; }
  uint64_t Count() const { return bits_.count(); }
  const Bits& Raw() const { return bits_; }

  // Sets [start, start + count), growing the bitset to start + count bits.
  void SetRange(uint64_t start, uint64_t count);
  // Sets start + i for every set bit i of `bits`, growing as needed.
  void SetSelected(uint64_t start, const Bits& bits);
  // Clears start + i for every set bit i of `bits` (bits past the length
  // are clear already).
  void ClearSelected(uint64_t start, const Bits& bits);
  // Sets every bit set in `other`, growing to its length.
  void Merge(const PositionBitmap& other);
  void Resize(uint64_t bits);
  // Empty, with its storage given back.
  void Clear();
  // The bits [start, start + count) as a bitset of `count` bits.
  Bits Slice(uint64_t start, uint64_t count) const;

  // Appends the words of the file at `path` (open): its size must be a
  // multiple of 8, else the assertion "(size % sizeof(TBitmap::block_type))
  // == 0" (76) fails and the bitmap stays as it was.
  void Read(ISimpleFileServiceInternal& files, const std::string& path);
  // Writes the words covering [start, start + count); nothing when count is
  // 0.
  void WriteRange(ISimpleFileServiceInternal& files, const std::string& path, uint64_t start, uint64_t count) const;
  // The file becomes exactly the bitmap's words (size 0 for no bits).
  void WriteWhole(ISimpleFileServiceInternal& files, const std::string& path) const;

 private:
  uint64_t Word(uint64_t index) const;
  void RecomputeHighest();

  Bits bits_;
  int64_t highest_ = -1;
};

}  // namespace QorCore::DedupedFileIo
