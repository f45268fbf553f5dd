#pragma once
// The 16-byte key of the dedupe cache: the last 16 bytes (32 to 47) of a
// record's 48-byte key, which the record-processing library fills with the MD5
// of the record's data. Two keys are equal when all 16 bytes are; no order is
// defined. The built-in table picks a key's bucket from bytes 3 to 10.

#include "server/datastores/records/QorRecordKey.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorDataStructs {

#pragma pack(push, 1)
struct Md5Key {
  static constexpr size_t Size = 16;
  // Where the key sits inside a QorRecordKey.
  static constexpr size_t OffsetInRecordKey = 32;

  std::array<uint8_t, Size> Bytes{};

  static Md5Key FromRecordKey(const QorRecordKey& key) {
    Md5Key result;
    std::memcpy(result.Bytes.data(), key.Bytes.data() + OffsetInRecordKey, Size);
    return result;
  }

  bool operator==(const Md5Key& other) const { return Bytes == other.Bytes; }
};
#pragma pack(pop)
static_assert(sizeof(Md5Key) == 16);
static_assert(Md5Key::OffsetInRecordKey + Md5Key::Size == sizeof(QorRecordKey));

// Keys hash as the exclusive-or of their two little-endian 64-bit words.
struct Md5KeyHash {
  size_t operator()(const Md5Key& key) const {
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, key.Bytes.data(), sizeof(low));
    std::memcpy(&high, key.Bytes.data() + sizeof(low), sizeof(high));
    return static_cast<size_t>(low ^ high);
  }
};

}  // namespace QorDataStructs
