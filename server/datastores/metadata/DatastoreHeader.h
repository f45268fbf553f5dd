#pragma once
// The 39-byte header at the start of every datastore metadata blob:
//   0  "DSMDHEDR"            8  u32 constant 1 (ignored on reading)
//   12 datastore id (8)      20 u32 record type (1 normal, 2 ugly)
//   24 u8 zombie flag        25 u64 zombie error code
//   33 u32 entry bytes       37 u16 entry count
// Entries follow at 39; the 8-byte footer "DSMDFTER" ends the blob.

#include "qor/QorDatastoreId.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorDataStructs {

#pragma pack(push, 1)
struct DatastoreHeader {
  // "DSMDHEDR" read as a little-endian u64.
  static constexpr uint64_t MagicValue = 0x52444548444D5344ull;
  static constexpr size_t Size = 39;

  uint64_t Magic = 0;
  uint32_t Version = 1;
  QorDatastoreId DatastoreId;
  uint32_t RecordType = 0;
  uint8_t ZombieFlag = 0;
  uint64_t ZombieErrorCode = 0;
  uint32_t EntryBytes = 0;
  uint16_t EntryCount = 0;

  // `bytes` holds at least Size bytes.
  static DatastoreHeader ReadFrom(const uint8_t* bytes) {
    DatastoreHeader header;
    std::memcpy(static_cast<void*>(&header), bytes, Size);
    return header;
  }
  void WriteTo(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }

  bool IsZombie() const { return ZombieFlag != 0; }

  bool operator==(const DatastoreHeader& other) const { return std::memcmp(this, &other, Size) == 0; }
};
#pragma pack(pop)
static_assert(sizeof(DatastoreHeader) == DatastoreHeader::Size);
static_assert(offsetof(DatastoreHeader, Version) == 8);
static_assert(offsetof(DatastoreHeader, DatastoreId) == 12);
static_assert(offsetof(DatastoreHeader, RecordType) == 20);
static_assert(offsetof(DatastoreHeader, ZombieFlag) == 24);
static_assert(offsetof(DatastoreHeader, ZombieErrorCode) == 25);
static_assert(offsetof(DatastoreHeader, EntryBytes) == 33);
static_assert(offsetof(DatastoreHeader, EntryCount) == 37);

}  // namespace QorDataStructs
