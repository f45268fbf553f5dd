/*
 * Keeps the bits of a cumulative file's positions and moves them to and from the side file in
 * whole 64-bit words. Every change to the bits also brings the cached highest set bit up to date:
 * setting and merging can only raise it, while clearing and shrinking may need a new scan of the
 * words. Writes take their words from memory, so callers change the bits first and then write the
 * range or the whole bitmap. Transfers are cut into parts, since one call takes a 32-bit size.
 */
#include "server/dedupedfiles/formats/PositionBitmap.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace QorCore::DedupedFileIo {

namespace {

static_assert(std::endian::native == std::endian::little, "bitmap files hold the words as they lie in memory");

// One simple-file transfer moves less than 4 GiB.
constexpr uint64_t kPbMaxTransfer = uint64_t{1} << 30;

[[noreturn]] void PbThrow(const char* format, const std::string& path, QorDataStructs::QorErrorCodes code) {
  throw QorMisc::InvalidOperationException(QorMisc::FormatString(format, path), code);
}

// Writes in parts of at most 1 GiB: 2.5 GiB goes out as 1, 1 and 0.5 GiB. A failure part way
// throws and leaves the earlier parts in the file. A size of 0 makes no call.
void PbWrite(ISimpleFileServiceInternal& files, const std::string& path, const uint8_t* bytes, uint64_t offset,
             uint64_t size) {
  for (uint64_t done = 0; done < size;) {
    const uint64_t part = std::min(size - done, kPbMaxTransfer);
    const auto code = files.WriteSimpleFile(bytes + done, path, offset + done, static_cast<uint32_t>(part),
                                            QorMisc::Filesystem::FileIoOrigin::Start);
    if (code != QorDataStructs::QorNoError) PbThrow("Failed to write to bitmap file %s", path, code);
    done += part;
  }
}

// Scans from the last word down and stops at the first one that is not zero. For the words {0, 5},
// word 1 has 61 leading zeros, which gives 64 + 63 - 61 = 66.
int64_t PbHighestIn(const std::vector<uint64_t>& words) {
  for (size_t w = words.size(); w-- > 0;) {
    if (words[w] != 0) return static_cast<int64_t>(w * 64 + 63 - static_cast<size_t>(std::countl_zero(words[w])));
  }
  return -1;
}

}  // namespace

void PositionBitmap::SetRange(uint64_t start, uint64_t count) {
  if (count == 0) return;
  // Grows only: a range inside the present length must not cut off the bits behind it.
  if (bits_.size() < start + count) bits_.resize(start + count);
  bits_.set(start, count, true);
  highest_ = std::max(highest_, static_cast<int64_t>(start + count - 1));
}

void PositionBitmap::SetSelected(uint64_t start, const Bits& bits) {
  // The last selected bit is found first, so the bitset grows once and only as far as needed;
  // zeros at the end of the selection add no length.
  int64_t last = -1;
  for (size_t i = bits.find_first(); i != Bits::npos; i = bits.find_next(i)) last = static_cast<int64_t>(i);
  if (last < 0) return;
  const uint64_t end = start + static_cast<uint64_t>(last) + 1;
  if (bits_.size() < end) bits_.resize(end);
  for (size_t i = bits.find_first(); i != Bits::npos; i = bits.find_next(i)) bits_.set(start + i);
  highest_ = std::max(highest_, static_cast<int64_t>(end - 1));
}

void PositionBitmap::ClearSelected(uint64_t start, const Bits& bits) {
  bool cleared = false;
  for (size_t i = bits.find_first(); i != Bits::npos; i = bits.find_next(i)) {
    // Set bits come in rising order, so once one lies past the length all later ones do too.
    if (start + i >= bits_.size()) break;
    bits_.reset(start + i);
    cleared = true;
  }
  if (cleared) RecomputeHighest();
}

void PositionBitmap::Merge(const PositionBitmap& other) {
  if (other.bits_.size() > bits_.size()) bits_.resize(other.bits_.size());
  // The |= of dynamic_bitset needs operands of equal length, so a copy of the other bitmap is
  // widened with zeros and the other one stays unchanged.
  Bits widened = other.bits_;
  widened.resize(bits_.size());
  bits_ |= widened;
  highest_ = std::max(highest_, other.highest_);
}

void PositionBitmap::Resize(uint64_t bits) {
  bits_.resize(bits);
  // Growing adds zeros and leaves the highest bit alone; only a cut at or below it calls for a new
  // scan.
  if (highest_ >= static_cast<int64_t>(bits)) RecomputeHighest();
}

void PositionBitmap::Clear() {
  // Swapping with an empty temporary frees the storage, which clear() would keep as capacity.
  Bits().swap(bits_);
  highest_ = -1;
}

PositionBitmap::Bits PositionBitmap::Slice(uint64_t start, uint64_t count) const {
  Bits slice(count);
  if (count == 0 || start >= bits_.size()) return slice;
  const uint64_t end = start + count;
  // find_next looks strictly after its argument, so start - 1 makes the bit at start count; a
  // start of 0 has no predecessor and uses find_first.
  for (size_t p = start == 0 ? bits_.find_first() : bits_.find_next(start - 1); p != Bits::npos && p < end;
       p = bits_.find_next(p)) {
    slice.set(p - start);
  }
  return slice;
}

uint64_t PositionBitmap::Word(uint64_t index) const {
  uint64_t word = 0;
  const uint64_t first = index * WordBits;
  // The last word may be only partly inside the bitset; its bits past the length stay 0.
  const uint64_t end = std::min<uint64_t>(bits_.size(), first + WordBits);
  if (first >= end) return 0;
  // Walks the set bits only: a sparse word costs next to nothing.
  for (size_t p = first == 0 ? bits_.find_first() : bits_.find_next(first - 1); p != Bits::npos && p < end;
       p = bits_.find_next(p)) {
    word |= uint64_t{1} << (p - first);
  }
  return word;
}

void PositionBitmap::RecomputeHighest() {
  std::vector<uint64_t> words;
  words.reserve(bits_.num_blocks());
  boost::to_block_range(bits_, std::back_inserter(words));
  highest_ = PbHighestIn(words);
}

void PositionBitmap::Read(ISimpleFileServiceInternal& files, const std::string& path) {
  const uint64_t size = files.GetSimpleFileSize(path);
  if (size == 0) return;
  // Checked before anything is read or appended, so a file of odd size leaves the bitmap
  // unchanged.
  if (size % sizeof(Bits::block_type) != 0) {
    QorMisc::FailAssertion("QorCore::DedupedFileIo::DedupedFileReaderWriterCumulativeBase::ReadBitmap",
                           "(size % sizeof(TBitmap::block_type)) == 0");
  }
  std::vector<uint64_t> words(size / sizeof(uint64_t));
  auto* bytes = reinterpret_cast<uint8_t*>(words.data());
  for (uint64_t done = 0; done < size;) {
    const uint64_t part = std::min(size - done, kPbMaxTransfer);
    const auto code = files.ReadSimpleFile(bytes + done, path, done, static_cast<uint32_t>(part),
                                           QorMisc::Filesystem::FileIoOrigin::Start);
    if (code != QorDataStructs::QorNoError) PbThrow("Failed to read from bitmap file %s", path, code);
    done += part;
  }
  // The words go behind the bits already held, so positions in the file shift by the old length.
  // If the file holds only zeros, the earlier highest bit stands.
  const uint64_t before = bits_.size();
  bits_.append(words.begin(), words.end());
  const int64_t highestRead = PbHighestIn(words);
  if (highestRead >= 0) highest_ = static_cast<int64_t>(before) + highestRead;
}

void PositionBitmap::WriteRange(ISimpleFileServiceInternal& files, const std::string& path, uint64_t start,
                                uint64_t count) const {
  if (count == 0) return;
  // For start 100 and count 60 the last position is 159, so words 1 and 2 are written: 16 bytes at
  // offset 8, in a file of at least 24 bytes. The other bits of those words are written too, with
  // their values in memory.
  const uint64_t firstWord = start / WordBits;
  const uint64_t lastWord = (start + count - 1) / WordBits;
  const uint64_t needed = (lastWord + 1) * sizeof(uint64_t);
  if (files.GetSimpleFileSize(path) < needed) files.SetSimpleFileSize(path, needed);
  std::vector<uint64_t> words(lastWord - firstWord + 1);
  for (uint64_t w = firstWord; w <= lastWord; ++w) words[w - firstWord] = Word(w);
  PbWrite(files, path, reinterpret_cast<const uint8_t*>(words.data()), firstWord * sizeof(uint64_t),
          words.size() * sizeof(uint64_t));
}

void PositionBitmap::WriteWhole(ISimpleFileServiceInternal& files, const std::string& path) const {
  std::vector<uint64_t> words;
  words.reserve(bits_.num_blocks());
  boost::to_block_range(bits_, std::back_inserter(words));
  // Sets the exact size first, which also cuts off words left from a longer bitmap.
  files.SetSimpleFileSize(path, words.size() * sizeof(uint64_t));
  PbWrite(files, path, reinterpret_cast<const uint8_t*>(words.data()), 0, words.size() * sizeof(uint64_t));
}

}  // namespace QorCore::DedupedFileIo
