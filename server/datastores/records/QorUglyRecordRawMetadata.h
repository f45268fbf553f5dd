#pragma once
// The stored form of an ugly record (313 bytes). Its layout is fixed, but the
// datastores of this system keep no ugly records: datastore metadata refuses
// such entries.

#include "qor/QorRecordKey.h"
#include "qor/QorUglyRecordMetadata.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

#pragma pack(push, 1)
struct QorUglyRecordRawMetadata {
  // 1-based index; 0 marks an entry without a record.
  uint16_t Index = 0;
  uint32_t DataOffset = 0;
  std::array<uint8_t, 2> Unused6{};
  QorRecordKey Key;
  std::array<uint8_t, 4> Unused56{};
  uint32_t DataSize = 0;
  uint32_t ProcessingInfo = 0;
  uint8_t Unused68 = 0;
  std::array<uint8_t, 240> ExtendedBlock{};
  uint32_t ExtendedWord = 0;

  QorUglyRecordMetadata ToApi() const {
    QorUglyRecordMetadata api;
    api.Key = Key;
    api.DataSize = DataSize;
    api.ProcessingInfo = ProcessingInfo;
    api.ExtendedBlock = ExtendedBlock;
    api.ExtendedWord = ExtendedWord;
    return api;
  }

  bool operator==(const QorUglyRecordRawMetadata&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(QorUglyRecordRawMetadata) == 313);
static_assert(offsetof(QorUglyRecordRawMetadata, DataOffset) == 2);
static_assert(offsetof(QorUglyRecordRawMetadata, Key) == 8);
static_assert(offsetof(QorUglyRecordRawMetadata, DataSize) == 60);
static_assert(offsetof(QorUglyRecordRawMetadata, ProcessingInfo) == 64);
static_assert(offsetof(QorUglyRecordRawMetadata, ExtendedBlock) == 69);
static_assert(offsetof(QorUglyRecordRawMetadata, ExtendedWord) == 309);

}  // namespace QorDataStructs
