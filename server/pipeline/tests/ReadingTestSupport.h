#pragma once
// Committed datastores made by the reading tests: records placed at chosen
// data offsets, each record's bytes those of RecordBatch::BytesOf(content).

#include "qor/QorRecordRawMetadata.h"
#include "server/pipeline/tests/PipelineTestServices.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace QorPipelineTest {

struct PlacedRecord {
  uint16_t Index;
  uint32_t Offset;
  uint32_t Size;
  uint32_t Content;
  bool Corrupted = false;
};

// Stores a committed datastore with the given number and records; returns
// its id. `recordType` goes into the id's flags only: stored metadata keeps
// normal entries.
inline QorDataStructs::QorDatastoreId StorePlacedDatastore(QorTest::FakeDatastoreFactory& factory, uint32_t number,
                                                          const std::vector<PlacedRecord>& records,
                                                          uint8_t recordType = 1) {
  QorDataStructs::QorDatastoreId id;
  id.StorageLocation = 3;
  id.InstanceId = 1;
  id.DatastoreNumber = number;
  id.RecordTypeFlags = recordType;
  QorDataStructs::DatastoreMetadata metadata;
  metadata.RecordType = 1;
  metadata.DatastoreId = id;
  uint32_t end = 0;
  for (const auto& record : records) end = std::max(end, record.Offset + record.Size);
  std::vector<uint8_t> data(end);
  for (const auto& record : records) {
    QorRecordMetadata api{};
    api.Key = RecordBatch::KeyOf(record.Content);
    api.ProcessingInfo = 0xAB000000u | record.Content;
    api.ProcessingWord = record.Content;
    api.DataSize = record.Size;
    auto entry = QorDataStructs::QorRecordRawMetadata::FromApi(api, record.Index, record.Offset);
    if (record.Corrupted) entry.Flags = QorDataStructs::QorRecordRawMetadata::CorruptedFlag;
    metadata.RecordsStored.Put(entry);
    const auto bytes = RecordBatch::BytesOf(record.Content, record.Size);
    std::copy(bytes.begin(), bytes.end(), data.begin() + record.Offset);
  }
  factory.AddCommittedDatastore(metadata, std::move(data));
  return id;
}

inline QorRecordId RecordOf(const QorDataStructs::QorDatastoreId& datastore, uint16_t index) {
  return QorRecordId::ForDatastore(datastore, index);
}

// True when the datastore's write lock can be had at once: nobody reads it.
inline bool NobodyReads(QorCore::QorResourceLock::IQorResourceLockServiceClient& client,
                        const QorDataStructs::QorDatastoreId& datastore) {
  QorCore::QorResourceLock::OperationId operation{};
  const uint64_t id = datastore.ToUInt64();
  if (!client.LockDatastoreWriteWithTimeout(id, 4, 5000, operation)) return false;
  client.UnlockDatastoreWrite(id, operation, 4);
  return true;
}

}  // namespace QorPipelineTest
