#pragma once
// The record descriptor of the raw-record operations for ugly records. The
// datastores of this system never keep such records; the record paths carry
// them all the same and refuse them at the datastore. "Ugly" is the name hosts
// know these records by (WriteUglyRawRecords, ReadUglyRawRecords); kept as it
// stands.

#include "include/qor/QorRecordKey.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

#pragma pack(push, 1)
struct QorUglyRecordMetadata {
  QorRecordKey Key;
  // Bytes of this record's data in the batch's data buffer.
  uint32_t DataSize = 0;
  uint32_t ProcessingInfo = 0;
  std::array<uint8_t, 240> ExtendedBlock{};
  uint32_t ExtendedWord = 0;

  bool operator==(const QorUglyRecordMetadata&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(QorUglyRecordMetadata) == 300);
static_assert(offsetof(QorUglyRecordMetadata, DataSize) == 48);
static_assert(offsetof(QorUglyRecordMetadata, ProcessingInfo) == 52);
static_assert(offsetof(QorUglyRecordMetadata, ExtendedBlock) == 56);
static_assert(offsetof(QorUglyRecordMetadata, ExtendedWord) == 296);

}  // namespace QorDataStructs
