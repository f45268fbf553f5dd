#pragma once
// The stored form of a normal record: one 75-byte entry per record in a
// datastore's metadata blob. Both storage plug-ins build it from the API
// descriptor when they store a record, and the read path turns it back.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"

#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

#pragma pack(push, 1)
struct QorRecordRawMetadata {
  // Bit 0 of Flags.
  static constexpr uint8_t CorruptedFlag = 0x01;

  // 1-based index of the record in its datastore; 0 marks an entry without a
  // record.
  uint16_t Index = 0;
  // Where the record's bytes start in the datastore's data; rewritten when
  // compaction packs the data together.
  uint32_t DataOffset = 0;
  // The record's 0-based place among the datastore's records in index order.
  uint16_t ZeroBasedIndex = 0;
  uint32_t DataSize = 0;
  QorRecordKey Key;
  // Signed: compaction erases records whose count fell to 0 or below, and a
  // count below 0 is reported as a fault rather than read as a huge number.
  int32_t RefCount = 0;
  // Low 24 bits of the API ProcessingInfo; the top byte is written 0.
  uint32_t ProcessingInfoLow = 0;
  // Top byte of the API ProcessingInfo; bit 2 marks an encrypted record.
  uint8_t ProcessingInfoHigh = 0;
  uint8_t Flags = 0;
  uint32_t ProcessingWord = 0;
  uint8_t ProcessingByte = 0;

  // The entry of a record newly stored at `index` whose data begins at
  // `dataOffset`: reference count 1, no flags.
  static QorRecordRawMetadata FromApi(const QorRecordMetadata& api, uint16_t index, uint32_t dataOffset) {
    QorRecordRawMetadata raw;
    raw.Index = index;
    raw.DataOffset = dataOffset;
    raw.ZeroBasedIndex = static_cast<uint16_t>(index - 1);
    raw.DataSize = api.DataSize;
    raw.Key = api.Key;
    raw.RefCount = 1;
    raw.ProcessingInfoLow = api.ProcessingInfo & 0xFFFFFFu;
    raw.ProcessingInfoHigh = static_cast<uint8_t>(api.ProcessingInfo >> 24);
    raw.Flags = 0;
    raw.ProcessingWord = api.ProcessingWord;
    raw.ProcessingByte = api.ProcessingByte;
    return raw;
  }

  // The API descriptor of the stored record. The top byte of the stored low
  // word is not part of the value.
  QorRecordMetadata ToApi() const {
    QorRecordMetadata api;
    api.Key = Key;
    api.ProcessingWord = ProcessingWord;
    api.ProcessingByte = ProcessingByte;
    api.ProcessingInfo = (static_cast<uint32_t>(ProcessingInfoHigh) << 24) | (ProcessingInfoLow & 0xFFFFFFu);
    api.DataSize = DataSize;
    return api;
  }

  bool IsCorrupted() const { return (Flags & CorruptedFlag) != 0; }

  bool operator==(const QorRecordRawMetadata&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(QorRecordRawMetadata) == 75);
static_assert(offsetof(QorRecordRawMetadata, DataOffset) == 2);
static_assert(offsetof(QorRecordRawMetadata, ZeroBasedIndex) == 6);
static_assert(offsetof(QorRecordRawMetadata, DataSize) == 8);
static_assert(offsetof(QorRecordRawMetadata, Key) == 12);
static_assert(offsetof(QorRecordRawMetadata, RefCount) == 60);
static_assert(offsetof(QorRecordRawMetadata, ProcessingInfoLow) == 64);
static_assert(offsetof(QorRecordRawMetadata, ProcessingInfoHigh) == 68);
static_assert(offsetof(QorRecordRawMetadata, Flags) == 69);
static_assert(offsetof(QorRecordRawMetadata, ProcessingWord) == 70);
static_assert(offsetof(QorRecordRawMetadata, ProcessingByte) == 74);

}  // namespace QorDataStructs

typedef QorDataStructs::QorRecordRawMetadata QorRecordRawMetadata;
#else
#include "qor/QorRecordKey.h"

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorRecordRawMetadata {
  uint16_t Index;
  uint32_t DataOffset;
  uint16_t ZeroBasedIndex;
  uint32_t DataSize;
  QorRecordKey Key;
  int32_t RefCount;
  uint32_t ProcessingInfoLow;
  uint8_t ProcessingInfoHigh;
  uint8_t Flags;
  uint32_t ProcessingWord;
  uint8_t ProcessingByte;
} QorRecordRawMetadata;
#pragma pack(pop)
_Static_assert(sizeof(QorRecordRawMetadata) == 75, "QorRecordRawMetadata");
_Static_assert(offsetof(QorRecordRawMetadata, Key) == 12, "QorRecordRawMetadata");
_Static_assert(offsetof(QorRecordRawMetadata, RefCount) == 60, "QorRecordRawMetadata");
#endif
