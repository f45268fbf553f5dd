#pragma once
// The record descriptor of the raw-record operations for ugly records. The
// datastores of this system never keep such records; the record paths carry
// them all the same and refuse them at the datastore. "Ugly" is the name hosts
// know these records by (WriteUglyRawRecords, ReadUglyRawRecords); kept as it
// stands.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include "qor/QorRecordKey.h"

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

typedef QorDataStructs::QorUglyRecordMetadata QorUglyRecordMetadata;
#else
#include "qor/QorRecordKey.h"

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorUglyRecordMetadata {
  QorRecordKey Key;
  uint32_t DataSize;
  uint32_t ProcessingInfo;
  uint8_t ExtendedBlock[240];
  uint32_t ExtendedWord;
} QorUglyRecordMetadata;
#pragma pack(pop)
_Static_assert(sizeof(QorUglyRecordMetadata) == 300, "QorUglyRecordMetadata");
_Static_assert(offsetof(QorUglyRecordMetadata, ExtendedWord) == 296, "QorUglyRecordMetadata");
#endif
