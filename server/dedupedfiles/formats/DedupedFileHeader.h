#pragma once
// The 65 bytes at the start of every deduped file's index file: the entry
// header (EntryHeader, bytes 0 to 43) and what the content needs.
// Little-endian, no padding on disk:
//    0  44  EntryHeader: "DFHMAGIC", u32 index format, three i64 times, u64 file id
//   44   4  u32 block size: content bytes per position
//   48   8  u64 file size: content bytes
//   56   8  u64 block count: positions (format 1: the highest position written
//           plus one) or index entries (format 2)
//   64   1  u8 deletion mark: 1 once the file was marked for deletion

#include "server/dedupedfiles/formats/EntryHeader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorCore::DedupedFileIo {

// Fields are aligned in memory and copied one by one at their offsets, so a
// reference to any of them is an ordinary aligned reference.
struct DedupedFileHeader {
  static constexpr size_t Size = 65;

  std::array<char, 8> Magic = EntryHeader::MagicValue;
  uint32_t IndexFileFormat = 0;
  int64_t LastAccessTime = 0;
  int64_t LastModificationTime = 0;
  int64_t LastMetadataChangeTime = 0;
  uint64_t FileId = 0;
  uint32_t BlockSize = 0;
  uint64_t FileSize = 0;
  uint64_t BlockCount = 0;
  uint8_t DeletionMark = 0;

  // `bytes` holds at least Size bytes.
  static DedupedFileHeader Decode(const uint8_t* bytes) {
    const EntryHeader entry = EntryHeader::Decode(bytes);
    DedupedFileHeader header;
    header.Magic = entry.Magic;
    header.IndexFileFormat = entry.IndexFileFormat;
    header.LastAccessTime = entry.LastAccessTime;
    header.LastModificationTime = entry.LastModificationTime;
    header.LastMetadataChangeTime = entry.LastMetadataChangeTime;
    header.FileId = entry.FileId;
    std::memcpy(&header.BlockSize, bytes + 44, 4);
    std::memcpy(&header.FileSize, bytes + 48, 8);
    std::memcpy(&header.BlockCount, bytes + 56, 8);
    header.DeletionMark = bytes[64];
    return header;
  }
  void Encode(uint8_t* bytes) const {
    Entry().Encode(bytes);
    std::memcpy(bytes + 44, &BlockSize, 4);
    std::memcpy(bytes + 48, &FileSize, 8);
    std::memcpy(bytes + 56, &BlockCount, 8);
    bytes[64] = DeletionMark;
  }
  std::array<uint8_t, Size> Encoded() const {
    std::array<uint8_t, Size> bytes{};
    Encode(bytes.data());
    return bytes;
  }

  // The first EntryHeader::Size bytes.
  EntryHeader Entry() const {
    return EntryHeader{Magic, IndexFileFormat, LastAccessTime, LastModificationTime, LastMetadataChangeTime, FileId};
  }
};
static_assert(EntryHeader::Size + 4 + 8 + 8 + 1 == DedupedFileHeader::Size, "the fields fill the header exactly");

}  // namespace QorCore::DedupedFileIo
