#pragma once
// The 8-byte id of a datastore. Wherever a datastore id travels as one number
// (interfaces, queues, file names, log texts) it is these eight bytes read as
// a little-endian u64, so the record-type flags sit in bits 48-55.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorDataStructs {

static_assert(std::endian::native == std::endian::little, "datastore ids are little-endian byte images");

#pragma pack(push, 1)
struct QorDatastoreId {
  // The local-file plug-in's storage location id; a fixed value of the cloud
  // plug-in's factory.
  uint8_t StorageLocation = 0;
  // The server instance that created the datastore.
  uint8_t InstanceId = 0;
  // Counted per storage location; only the low 24 bits reach record ids.
  uint32_t DatastoreNumber = 0;
  // Bit 0 normal records, bit 1 ugly records (RecordTypeFlags).
  uint8_t RecordTypeFlags = 0;
  uint8_t Reserved = 0;

  uint64_t ToUInt64() const {
    uint64_t value = 0;
    std::memcpy(&value, this, sizeof(value));
    return value;
  }

  static QorDatastoreId FromUInt64(uint64_t value) {
    QorDatastoreId id;
    std::memcpy(static_cast<void*>(&id), &value, sizeof(value));
    return id;
  }

  bool operator==(const QorDatastoreId& other) const { return ToUInt64() == other.ToUInt64(); }
};
#pragma pack(pop)
static_assert(sizeof(QorDatastoreId) == 8);
static_assert(offsetof(QorDatastoreId, InstanceId) == 1);
static_assert(offsetof(QorDatastoreId, DatastoreNumber) == 2);
static_assert(offsetof(QorDatastoreId, RecordTypeFlags) == 6);
static_assert(offsetof(QorDatastoreId, Reserved) == 7);

// Datastore ids hash as their own 64-bit value.
struct QorDatastoreIdHash {
  size_t operator()(const QorDatastoreId& id) const { return static_cast<size_t>(id.ToUInt64()); }
};

}  // namespace QorDataStructs
