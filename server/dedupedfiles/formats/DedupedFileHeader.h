#pragma once
// The 65 bytes at the start of every deduped file's index file: the entry
// header (EntryHeader, bytes 0 to 43) and what the content needs. Packed,
// little-endian:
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

#pragma pack(push, 1)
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
    DedupedFileHeader header;
    std::memcpy(static_cast<void*>(&header), bytes, Size);
    return header;
  }
  void Encode(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }
  std::array<uint8_t, Size> Encoded() const {
    std::array<uint8_t, Size> bytes{};
    Encode(bytes.data());
    return bytes;
  }

  // The first EntryHeader::Size bytes.
  EntryHeader Entry() const { return EntryHeader::Decode(Encoded().data()); }
};
#pragma pack(pop)
static_assert(sizeof(DedupedFileHeader) == DedupedFileHeader::Size);
static_assert(offsetof(DedupedFileHeader, IndexFileFormat) == offsetof(EntryHeader, IndexFileFormat));
static_assert(offsetof(DedupedFileHeader, FileId) == offsetof(EntryHeader, FileId));
static_assert(offsetof(DedupedFileHeader, BlockSize) == EntryHeader::Size);
static_assert(offsetof(DedupedFileHeader, FileSize) == 48);
static_assert(offsetof(DedupedFileHeader, BlockCount) == 56);
static_assert(offsetof(DedupedFileHeader, DeletionMark) == 64);

}  // namespace QorCore::DedupedFileIo
