#pragma once
// The 48-byte record key that qor_data_processor computes for every record:
// the records' dedupe key. Bytes 0-31 hold the SHA-256 of the plain record
// when the writer asked for it and are zero otherwise; bytes 32-47 hold the
// MD5 of the plain record, the part the dedupe cache indexes. An all-zero
// part means "not computed": readers verify only the parts that are present.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace DataProcessor {

#pragma pack(push, 1)
struct RecordKey {
  uint8_t Sha256[32] = {};
  uint8_t Md5[16] = {};

  bool HasSha256() const { return std::any_of(std::begin(Sha256), std::end(Sha256), [](uint8_t b) { return b != 0; }); }
  bool HasMd5() const { return std::any_of(std::begin(Md5), std::end(Md5), [](uint8_t b) { return b != 0; }); }
  bool operator==(const RecordKey&) const = default;
};
#pragma pack(pop)

static_assert(sizeof(RecordKey) == 48);
static_assert(offsetof(RecordKey, Sha256) == 0);
static_assert(offsetof(RecordKey, Md5) == 32);

}  // namespace DataProcessor
