#pragma once
// The record descriptor of the raw-record operations for normal records, as it
// crosses the storage API (in process, over remoting, through the flat API).
// The processing fields are set by the record-processing library; this system
// only stores and returns them.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include "qor/QorRecordKey.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

static_assert(std::endian::native == std::endian::little, "record layouts are little-endian byte images");

#pragma pack(push, 1)
struct QorRecordMetadata {
  QorRecordKey Key;
  uint32_t ProcessingWord = 0;
  uint8_t ProcessingByte = 0;
  // Stored in a datastore entry split into its low 24 bits and its top byte.
  uint32_t ProcessingInfo = 0;
  // Bytes of this record's data in the batch's data buffer.
  uint32_t DataSize = 0;

  bool operator==(const QorRecordMetadata&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(QorRecordMetadata) == 61);
static_assert(offsetof(QorRecordMetadata, ProcessingWord) == 48);
static_assert(offsetof(QorRecordMetadata, ProcessingByte) == 52);
static_assert(offsetof(QorRecordMetadata, ProcessingInfo) == 53);
static_assert(offsetof(QorRecordMetadata, DataSize) == 57);

}  // namespace QorDataStructs

typedef QorDataStructs::QorRecordMetadata QorRecordMetadata;
#else
#include "qor/QorRecordKey.h"

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorRecordMetadata {
  QorRecordKey Key;
  uint32_t ProcessingWord;
  uint8_t ProcessingByte;
  uint32_t ProcessingInfo;
  uint32_t DataSize;
} QorRecordMetadata;
#pragma pack(pop)
_Static_assert(sizeof(QorRecordMetadata) == 61, "QorRecordMetadata");
_Static_assert(offsetof(QorRecordMetadata, ProcessingWord) == 48, "QorRecordMetadata");
_Static_assert(offsetof(QorRecordMetadata, ProcessingInfo) == 53, "QorRecordMetadata");
_Static_assert(offsetof(QorRecordMetadata, DataSize) == 57, "QorRecordMetadata");
#endif
