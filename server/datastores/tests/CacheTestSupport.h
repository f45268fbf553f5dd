#pragma once
// Metadata objects for the cache tests: normal-record datastores whose header
// and footer are what a pack writes, as every metadata the server caches.

#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorTest {

// Packed fields are copied before gtest binds them to references.
template <typename T>
T Value(T value) {
  return value;
}

inline QorDataStructs::QorRecordRawMetadata CacheEntry(uint16_t index, int32_t refCount = 1) {
  QorDataStructs::QorRecordRawMetadata entry;
  entry.Index = index;
  entry.DataOffset = index * 10u;
  entry.ZeroBasedIndex = static_cast<uint16_t>(index - 1);
  entry.DataSize = 10;
  entry.Key.Bytes[0] = static_cast<uint8_t>(index);
  entry.Key.Bytes[47] = 0xA5;
  entry.RefCount = refCount;
  return entry;
}

// A normal-record datastore `id` holding records at `indexes`.
inline std::shared_ptr<QorDataStructs::DatastoreMetadata> MakeCacheMetadata(uint64_t id,
                                                                            const std::vector<uint16_t>& indexes) {
  auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
  metadata->RecordType = 1;
  metadata->DatastoreId = QorDataStructs::QorDatastoreId::FromUInt64(id);
  for (uint16_t index : indexes) metadata->RecordsStored.Put(CacheEntry(index));
  std::vector<uint8_t> blob;
  QorCore::PackDatastoreMetadata(*metadata, blob);
  metadata->Header = QorDataStructs::DatastoreHeader::ReadFrom(blob.data());
  metadata->Footer = QorDataStructs::DatastoreFooter::Valid();
  return metadata;
}

// Records 1..count.
inline std::shared_ptr<QorDataStructs::DatastoreMetadata> MakeCacheMetadataWith(uint64_t id, uint16_t count) {
  std::vector<uint16_t> indexes;
  for (uint16_t index = 1; index <= count; ++index) indexes.push_back(index);
  return MakeCacheMetadata(id, indexes);
}

// The indexes of the records present.
inline std::vector<uint16_t> IndexesOf(const QorDataStructs::DatastoreMetadata& metadata) {
  std::vector<uint16_t> indexes;
  for (const auto& [index, holder] : metadata.RecordsStored) indexes.push_back(index);
  return indexes;
}

// Two metadata objects describe the same datastore and records.
inline bool SameMetadata(const QorDataStructs::DatastoreMetadata& left, const QorDataStructs::DatastoreMetadata& right) {
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
  QorCore::PackDatastoreMetadata(left, a);
  QorCore::PackDatastoreMetadata(right, b);
  return a == b;
}

}  // namespace QorTest
