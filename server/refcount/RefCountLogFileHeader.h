#pragma once
// The 24-byte header that opens every ref-count log file; the 13-byte entries
// (RefCountLogEntry) follow it back to back. Little-endian, packed:
//    0  "RFCNTLGF"
//    8  u64 datastore id: the datastore whose records the file lists
//   16  u64 entry count: kept by page-blob files only (they are padded with
//       zeros to whole pages, so the count says where the entries end); a
//       local file holds 0 here and ends right after its last entry.

#include "server/workitems/RefCountLogEntry.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorCore {

static_assert(std::endian::native == std::endian::little, "the header is a little-endian byte image");

#pragma pack(push, 1)
struct RefCountLogFileHeader {
  static constexpr size_t Size = 24;
  static constexpr std::array<char, 8> MagicValue{'R', 'F', 'C', 'N', 'T', 'L', 'G', 'F'};

  std::array<char, 8> Magic = MagicValue;
  uint64_t DatastoreId = 0;
  uint64_t EntryCount = 0;

  // `bytes` holds at least Size bytes.
  static RefCountLogFileHeader ReadFrom(const uint8_t* bytes) {
    RefCountLogFileHeader header;
    std::memcpy(static_cast<void*>(&header), bytes, Size);
    return header;
  }
  void WriteTo(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }

  bool HasValidMagic() const { return Magic == MagicValue; }
};
#pragma pack(pop)
static_assert(sizeof(RefCountLogFileHeader) == RefCountLogFileHeader::Size);
static_assert(offsetof(RefCountLogFileHeader, DatastoreId) == 8);
static_assert(offsetof(RefCountLogFileHeader, EntryCount) == 16);

// The bytes of one entry in a file.
inline constexpr size_t RefCountLogEntrySize = sizeof(RefCountLogEntry);
static_assert(RefCountLogEntrySize == 13);

}  // namespace QorCore
