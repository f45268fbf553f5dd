#pragma once
// The 16-byte key under which the dedupe cache keeps a record id: bytes 32 to
// 47 (the MD5 part) of the record's 48-byte QorRecordKey. Keys that differ only
// in bytes 0 to 31 are different record keys with the same Md5Key.

#include "qor/QorRecordKey.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

#pragma pack(push, 1)
struct Md5Key {
  // Where the dedupe-cache key starts inside a record key.
  static constexpr size_t RecordKeyOffset = 32;

  std::array<uint8_t, 16> Bytes{};

  static Md5Key FromRecordKey(const QorRecordKey& key) {
    Md5Key md5;
    std::copy_n(key.Bytes.begin() + RecordKeyOffset, md5.Bytes.size(), md5.Bytes.begin());
    return md5;
  }

  bool operator==(const Md5Key&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(Md5Key) == 16);
static_assert(Md5Key::RecordKeyOffset + sizeof(Md5Key) == sizeof(QorRecordKey));

}  // namespace QorDataStructs
