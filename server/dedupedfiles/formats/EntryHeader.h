#pragma once
// The 44 bytes every entry of the deduped-file tree begins with: the start of
// a file's index file, and the whole content of a directory's
// ".dedupeddirmetadata" file. Little-endian, no padding on disk:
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

// Fields are aligned in memory and copied one by one at their offsets, so a
// reference to any of them is an ordinary aligned reference.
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
    std::memcpy(header.Magic.data(), bytes, 8);
    std::memcpy(&header.IndexFileFormat, bytes + 8, 4);
    std::memcpy(&header.LastAccessTime, bytes + 12, 8);
    std::memcpy(&header.LastModificationTime, bytes + 20, 8);
    std::memcpy(&header.LastMetadataChangeTime, bytes + 28, 8);
    std::memcpy(&header.FileId, bytes + 36, 8);
    return header;
  }
  void Encode(uint8_t* bytes) const {
    std::memcpy(bytes, Magic.data(), 8);
    std::memcpy(bytes + 8, &IndexFileFormat, 4);
    std::memcpy(bytes + 12, &LastAccessTime, 8);
    std::memcpy(bytes + 20, &LastModificationTime, 8);
    std::memcpy(bytes + 28, &LastMetadataChangeTime, 8);
    std::memcpy(bytes + 36, &FileId, 8);
  }
};
static_assert(8 + 4 + 3 * 8 + 8 == EntryHeader::Size, "the fields fill the header exactly");

}  // namespace QorCore::DedupedFileIo
