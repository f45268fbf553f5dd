#pragma once
// One entry of a format-2 index (16 bytes, packed, little-endian): u64
// position at 0, u64 record id at 8. Entries follow the header back to back
// in the order they were written; the last entry of a position wins.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorCore::DedupedFileIo {

static_assert(std::endian::native == std::endian::little, "the entry is a little-endian byte image");

#pragma pack(push, 1)
struct IncrementalIndexEntry {
  static constexpr size_t Size = 16;

  uint64_t Position = 0;
  uint64_t RecordId = 0;

  // `bytes` holds at least Size bytes.
  static IncrementalIndexEntry Decode(const uint8_t* bytes) {
    IncrementalIndexEntry entry;
    std::memcpy(static_cast<void*>(&entry), bytes, Size);
    return entry;
  }
  void Encode(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }

  bool operator==(const IncrementalIndexEntry&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(IncrementalIndexEntry) == IncrementalIndexEntry::Size);
static_assert(offsetof(IncrementalIndexEntry, RecordId) == 8);

}  // namespace QorCore::DedupedFileIo
