#pragma once
// The 64-bit record id handed back to clients. It packs the record's datastore
// and its place in it:
//   bits  0-7   byte 0 of the datastore id (storage location)
//   bits  8-15  byte 1 of the datastore id (instance)
//   bits 16-39  the low 24 bits of the datastore number
//   bits 40-55  the record's 1-based index in the datastore
//   bits 56-63  the record-type byte (1 normal, 2 ugly)
// The id whose value is 0 (gEmptyRecordId) means "no record". Ids compare by
// their whole value and print as that value in decimal.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include "qor/QorDatastoreId.h"
#include "qor/RecordType.h"

#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

#pragma pack(push, 1)
struct QorRecordId {
  uint64_t Record = 0;

  static constexpr QorRecordId Make(uint8_t storageLocation, uint8_t instanceId, uint32_t datastoreNumber,
                                    uint16_t recordIndex, uint8_t recordType) {
    return QorRecordId{static_cast<uint64_t>(storageLocation) | (static_cast<uint64_t>(instanceId) << 8) |
                       (static_cast<uint64_t>(datastoreNumber & 0xFFFFFFu) << 16) |
                       (static_cast<uint64_t>(recordIndex) << 40) | (static_cast<uint64_t>(recordType) << 56)};
  }

  // The id of the record at `recordIndex` of `datastore`; the type byte is the
  // datastore's record-type flags.
  static constexpr QorRecordId ForDatastore(const QorDatastoreId& datastore, uint16_t recordIndex) {
    return Make(datastore.StorageLocation, datastore.InstanceId, datastore.DatastoreNumber, recordIndex,
                datastore.RecordTypeFlags);
  }

  constexpr uint16_t GetRecordIndex() const { return static_cast<uint16_t>(Record >> 40); }
  constexpr uint8_t GetRecordType() const { return static_cast<uint8_t>(Record >> 56); }
  constexpr uint32_t GetDatastoreNumber() const { return static_cast<uint32_t>((Record >> 16) & 0xFFFFFFu); }

  // The datastore the record lives in; ids are grouped by datastore on this.
  constexpr QorDatastoreId GetDatastoreId() const {
    QorDatastoreId id;
    id.StorageLocation = static_cast<uint8_t>(Record);
    id.InstanceId = static_cast<uint8_t>(Record >> 8);
    id.DatastoreNumber = GetDatastoreNumber();
    id.RecordTypeFlags = GetRecordType();
    id.Reserved = 0;
    return id;
  }

  constexpr bool IsEmpty() const { return Record == 0; }
  // Type checks test one bit of the type byte; the empty id passes neither.
  constexpr bool IsNormalRecord() const { return (GetRecordType() & NormalRecordType) != 0; }
  constexpr bool IsUglyRecord() const { return (GetRecordType() & UglyRecordType) != 0; }

  constexpr bool operator==(const QorRecordId&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(QorRecordId) == 8);

inline constexpr QorRecordId gEmptyRecordId{};

struct QorRecordIdHash {
  size_t operator()(const QorRecordId& id) const { return static_cast<size_t>(id.Record); }
};

}  // namespace QorDataStructs

typedef QorDataStructs::QorRecordId QorRecordId;
#else
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorRecordId {
  uint64_t Record;
} QorRecordId;
#pragma pack(pop)
_Static_assert(sizeof(QorRecordId) == 8, "QorRecordId");
#endif
