#pragma once
// The 44 bytes every entry of the deduped-file tree begins with: the start of
// a file's index file, and the whole content of a directory's
// ".dedupeddirmetadata" file. Packed, little-endian:
//    0  "DFHMAGIC"
//    8  u32 index format (1 to 4; 5 for a directory)
//   12  i64 last access time
//   20  i64 last modification time
//   28  i64 last metadata change time
//   36  u64 file id: the storage file's identity when the entry was created
// Times are 100-nanosecond ticks since 1970-01-01 UTC (DedupedFileClock).
// The magic is written, never compared on reading.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorCore::DedupedFileIo {

static_assert(std::endian::native == std::endian::little, "the header is a little-endian byte image");

#pragma pack(push, 1)
struct EntryHeader {
  static constexpr size_t Size = 44;
  static constexpr std::array<char, 8> MagicValue{'D', 'F', 'H', 'M', 'A', 'G', 'I', 'C'};

  std::array<char, 8> Magic = MagicValue;
  uint32_t IndexFileFormat = 0;
  int64_t LastAccessTime = 0;
  int64_t LastModificationTime = 0;
  int64_t LastMetadataChangeTime = 0;
  uint64_t FileId = 0;

  // `bytes` holds at least Size bytes.
  static EntryHeader Decode(const uint8_t* bytes) {
    EntryHeader header;
    std::memcpy(static_cast<void*>(&header), bytes, Size);
    return header;
  }
  void Encode(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }
};
#pragma pack(pop)
static_assert(sizeof(EntryHeader) == EntryHeader::Size);
static_assert(offsetof(EntryHeader, IndexFileFormat) == 8);
static_assert(offsetof(EntryHeader, LastAccessTime) == 12);
static_assert(offsetof(EntryHeader, LastModificationTime) == 20);
static_assert(offsetof(EntryHeader, LastMetadataChangeTime) == 28);
static_assert(offsetof(EntryHeader, FileId) == 36);

}  // namespace QorCore::DedupedFileIo
