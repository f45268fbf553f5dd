#pragma once
// The properties record of the dedupe cache, as the storage API hands it out
// and the wire carries it unchanged: 49 packed little-endian bytes.
//   0 u64 BucketsCount         8 u64 EntriesPerBucket
//  16 u64 ChangedBucketsCount 24 u64 EntriesCount
//  32 u64 SizeInBytes         40 i64 Limit
//  48 u8  HasLimit (1 when Limit holds a value)
// The Redis back-end answers with every field 0.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorDataStructs {

static_assert(std::endian::native == std::endian::little, "the record travels as a little-endian byte image");

#pragma pack(push, 1)
struct DedupeCacheProperties {
  static constexpr size_t Size = 49;

  uint64_t BucketsCount = 0;
  uint64_t EntriesPerBucket = 0;
  uint64_t ChangedBucketsCount = 0;
  uint64_t EntriesCount = 0;
  uint64_t SizeInBytes = 0;
  int64_t Limit = 0;
  uint8_t HasLimit = 0;

  // `bytes` holds at least Size bytes.
  static DedupeCacheProperties ReadFrom(const uint8_t* bytes) {
    DedupeCacheProperties properties;
    std::memcpy(static_cast<void*>(&properties), bytes, Size);
    return properties;
  }
  void WriteTo(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }

  bool operator==(const DedupeCacheProperties&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(DedupeCacheProperties) == DedupeCacheProperties::Size);
static_assert(offsetof(DedupeCacheProperties, EntriesPerBucket) == 8);
static_assert(offsetof(DedupeCacheProperties, ChangedBucketsCount) == 16);
static_assert(offsetof(DedupeCacheProperties, EntriesCount) == 24);
static_assert(offsetof(DedupeCacheProperties, SizeInBytes) == 32);
static_assert(offsetof(DedupeCacheProperties, Limit) == 40);
static_assert(offsetof(DedupeCacheProperties, HasLimit) == 48);

}  // namespace QorDataStructs

typedef QorDataStructs::DedupeCacheProperties QorDedupeCacheProperties;
#else
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorDedupeCacheProperties {
  uint64_t BucketsCount;
  uint64_t EntriesPerBucket;
  uint64_t ChangedBucketsCount;
  uint64_t EntriesCount;
  uint64_t SizeInBytes;
  int64_t Limit;
  uint8_t HasLimit;
} QorDedupeCacheProperties;
#pragma pack(pop)
_Static_assert(sizeof(QorDedupeCacheProperties) == 49, "QorDedupeCacheProperties");
#endif
