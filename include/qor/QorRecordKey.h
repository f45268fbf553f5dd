#pragma once
// The 48-byte dedupe key of a record, computed from the record's data by the
// record-processing library. It is the first field of both API metadata
// layouts and of the stored entry's key field.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <array>
#include <cstdint>
#include <cstring>

namespace QorDataStructs {

#pragma pack(push, 1)
struct QorRecordKey {
  std::array<uint8_t, 48> Bytes{};

  bool operator==(const QorRecordKey& other) const { return Bytes == other.Bytes; }
};
#pragma pack(pop)
static_assert(sizeof(QorRecordKey) == 48);

// Keys index hash maps by the exclusive-or of their six little-endian 64-bit
// words.
struct QorRecordKeyHash {
  size_t operator()(const QorRecordKey& key) const {
    uint64_t hash = 0;
    for (size_t offset = 0; offset < key.Bytes.size(); offset += sizeof(uint64_t)) {
      uint64_t word = 0;
      std::memcpy(&word, key.Bytes.data() + offset, sizeof(word));
      hash ^= word;
    }
    return static_cast<size_t>(hash);
  }
};

}  // namespace QorDataStructs

typedef QorDataStructs::QorRecordKey QorRecordKey;
#else
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorRecordKey {
  uint8_t Bytes[48];
} QorRecordKey;
#pragma pack(pop)
_Static_assert(sizeof(QorRecordKey) == 48, "QorRecordKey");
#endif
