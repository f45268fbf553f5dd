#pragma once
// The 8-byte footer that ends every datastore metadata blob: "DSMDFTER".

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorDataStructs {

#pragma pack(push, 1)
struct DatastoreFooter {
  // "DSMDFTER" read as a little-endian u64.
  static constexpr uint64_t MagicValue = 0x52455446444D5344ull;
  static constexpr size_t Size = 8;

  uint64_t Magic = 0;

  static DatastoreFooter Valid() { return DatastoreFooter{MagicValue}; }
  // `bytes` holds at least Size bytes.
  static DatastoreFooter ReadFrom(const uint8_t* bytes) {
    DatastoreFooter footer;
    std::memcpy(static_cast<void*>(&footer), bytes, Size);
    return footer;
  }
  void WriteTo(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }

  bool operator==(const DatastoreFooter&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(DatastoreFooter) == DatastoreFooter::Size);

}  // namespace QorDataStructs
