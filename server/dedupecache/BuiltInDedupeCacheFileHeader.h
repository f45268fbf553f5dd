#pragma once
// The 512-byte header of the built-in dedupe cache file; the table's data
// block follows it at offset 512 (only when the table holds entries, or when a
// resize wrote the file in place). Little-endian, packed:
//   0  "DDPCCHMD"             8  MD5 of the data block (16; zeros when none)
//  24 u64 BucketsCount       32 u16 EntriesPerBucket
//  34 u64 DataSize           42 u64 SizeInBytes
//  50 u64 EntriesCount       58 u64 OverwriteCount
//  66 u64 CoveredGeneration  74 438 reserved bytes, zero
//
// CoveredGeneration: the table holds the keys of every datastore that the
// learned-datastores journal records with a generation up to this one (see
// LearnedDatastoreRecord); 0 in files of earlier versions, which cover no
// journal record. The field took the first reserved bytes, so earlier
// versions read these files unchanged.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorDataStructs {

static_assert(std::endian::native == std::endian::little, "the header is a little-endian byte image");

#pragma pack(push, 1)
struct BuiltInDedupeCacheFileHeader {
  static constexpr size_t Size = 512;
  static constexpr std::array<char, 8> MagicValue{'D', 'D', 'P', 'C', 'C', 'H', 'M', 'D'};

  std::array<char, 8> Magic = MagicValue;
  std::array<uint8_t, 16> Md5{};
  uint64_t BucketsCount = 0;
  uint16_t EntriesPerBucket = 0;
  uint64_t DataSize = 0;
  uint64_t SizeInBytes = 0;
  uint64_t EntriesCount = 0;
  uint64_t OverwriteCount = 0;
  uint64_t CoveredGeneration = 0;
  std::array<uint8_t, 438> Reserved{};

  // `bytes` holds at least Size bytes.
  static BuiltInDedupeCacheFileHeader ReadFrom(const uint8_t* bytes) {
    BuiltInDedupeCacheFileHeader header;
    std::memcpy(static_cast<void*>(&header), bytes, Size);
    return header;
  }
  void WriteTo(uint8_t* bytes) const { std::memcpy(bytes, this, Size); }

  bool HasValidMagic() const { return Magic == MagicValue; }
};
#pragma pack(pop)
static_assert(sizeof(BuiltInDedupeCacheFileHeader) == BuiltInDedupeCacheFileHeader::Size);
static_assert(offsetof(BuiltInDedupeCacheFileHeader, Md5) == 8);
static_assert(offsetof(BuiltInDedupeCacheFileHeader, BucketsCount) == 24);
static_assert(offsetof(BuiltInDedupeCacheFileHeader, EntriesPerBucket) == 32);
static_assert(offsetof(BuiltInDedupeCacheFileHeader, DataSize) == 34);
static_assert(offsetof(BuiltInDedupeCacheFileHeader, SizeInBytes) == 42);
static_assert(offsetof(BuiltInDedupeCacheFileHeader, EntriesCount) == 50);
static_assert(offsetof(BuiltInDedupeCacheFileHeader, OverwriteCount) == 58);
static_assert(offsetof(BuiltInDedupeCacheFileHeader, CoveredGeneration) == 66);
static_assert(offsetof(BuiltInDedupeCacheFileHeader, Reserved) == 74);

}  // namespace QorDataStructs
