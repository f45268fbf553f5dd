#pragma once
// One record of the learned-datastores journal ("qordedupecache.learned"
// beside the cache file): the built-in dedupe cache learned the keys of the
// committed datastore `DatastoreId` while its generation was `Generation`
// (see BuiltInDedupeCacheFileHeader::CoveredGeneration). 24 bytes,
// little-endian, packed:
//    0 u64 DatastoreId    the datastore id as one number
//    8 u64 Generation
//   16 u64 Check          DatastoreId ^ Generation ^ CheckSalt
// A record whose check does not hold (a torn or zero-filled tail after a
// crash) is no record.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorDataStructs {

static_assert(std::endian::native == std::endian::little, "the record is a little-endian byte image");

#pragma pack(push, 1)
struct LearnedDatastoreRecord {
  static constexpr size_t Size = 24;
  // "LEARNED1" read as a little-endian u64.
  static constexpr uint64_t CheckSalt = 0x3144454E5241454Cull;

  uint64_t DatastoreId = 0;
  uint64_t Generation = 0;
  uint64_t Check = 0;

  static LearnedDatastoreRecord Make(uint64_t datastoreId, uint64_t generation) {
    return LearnedDatastoreRecord{datastoreId, generation, datastoreId ^ generation ^ CheckSalt};
  }
  // `bytes` holds at least Size bytes.
  static LearnedDatastoreRecord ReadFrom(const uint8_t* bytes) {
    LearnedDatastoreRecord record;
    std::memcpy(static_cast<void*>(&record), bytes, Size);
    return record;
  }
  void WriteTo(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }

  bool IsValid() const { return Check == (DatastoreId ^ Generation ^ CheckSalt); }
};
#pragma pack(pop)
static_assert(sizeof(LearnedDatastoreRecord) == LearnedDatastoreRecord::Size);
static_assert(offsetof(LearnedDatastoreRecord, Generation) == 8);
static_assert(offsetof(LearnedDatastoreRecord, Check) == 16);

}  // namespace QorDataStructs
