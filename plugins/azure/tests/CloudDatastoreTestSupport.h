#pragma once
// Helpers of the cloud datastore tests: batches of records whose data tells
// where it came from, creation records, WriteRecords outcomes, and committed
// blobs laid out by hand in the in-memory blob.

#include "qor/QorRecordId.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorRecordRawMetadata.h"
#include "plugins/azure/BlobDatastoreParameters.h"
#include "plugins/azure/BlockId.h"
#include "plugins/azure/tests/FakeBlobReference.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/foundation/errors/QorException.h"
#include "platform/crash/CrashPoints.h"
#include "server/foundation/errors/FormatString.h"

#include <boost/uuid/uuid.hpp>

#include <stdlib.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace QorCloudTest {

struct RecordBatch {
  std::vector<uint8_t> Data;
  std::vector<QorDataStructs::QorRecordMetadata> Records;
};

// Record i's bytes are (seed + i + position) & 0xFF; its key starts with
// i + 1 and the seed, so no key is zero.
inline RecordBatch MakeBatch(const std::vector<uint32_t>& sizes, uint8_t seed = 1) {
  RecordBatch batch;
  for (size_t i = 0; i < sizes.size(); ++i) {
    QorDataStructs::QorRecordMetadata record;
    auto* key = reinterpret_cast<uint8_t*>(&record.Key);
    key[0] = static_cast<uint8_t>(i + 1);
    key[1] = static_cast<uint8_t>((i + 1) >> 8);
    key[2] = seed;
    record.ProcessingWord = static_cast<uint32_t>(i);
    record.ProcessingInfo = 0x01000000u | static_cast<uint32_t>(i);
    record.DataSize = sizes[i];
    batch.Records.push_back(record);
    for (uint32_t at = 0; at < sizes[i]; ++at) batch.Data.push_back(static_cast<uint8_t>(seed + i + at));
  }
  return batch;
}

// The data bytes of record i of `batch`.
inline std::vector<uint8_t> RecordBytes(const RecordBatch& batch, size_t i) {
  size_t offset = 0;
  for (size_t k = 0; k < i; ++k) offset += batch.Records[k].DataSize;
  return std::vector<uint8_t>(batch.Data.begin() + static_cast<std::ptrdiff_t>(offset),
                              batch.Data.begin() + static_cast<std::ptrdiff_t>(offset + batch.Records[i].DataSize));
}

inline QorAzure::BlobDatastoreParameters CloudParameters(uint64_t maxSize, uint64_t maxBlock, const std::string& path,
                                                         uint64_t number = 3, uint64_t recordType = 1) {
  QorAzure::BlobDatastoreParameters parameters;
  parameters.StorageAccountId = 1;
  parameters.InstanceId = 2;
  parameters.DatastoreNumber = number;
  parameters.RecordType = recordType;
  parameters.MaxDatastoreSize = maxSize;
  parameters.MaxBlockSize = maxBlock;
  parameters.ParallelWriteThreads = 2;
  parameters.ActiveDatastoresPath = path;
  return parameters;
}

inline boost::uuids::uuid CloudSession(uint8_t seed) {
  boost::uuids::uuid id{};
  for (auto& byte : id) byte = seed;
  return id;
}

// What one WriteRecords call did.
struct WriteOutcome {
  uint64_t position = 0;
  uint64_t bytes = 0;
  bool full = false;
  std::vector<QorDataStructs::QorRecordId> ids;
  uint64_t errorCode = 0;  // of the exception thrown, 0 for none
};

template <typename Datastore>
WriteOutcome WriteBatch(Datastore& datastore, const RecordBatch& batch, uint64_t first = 0) {
  WriteOutcome outcome;
  outcome.ids.resize(batch.Records.size());
  outcome.position = first;
  size_t offset = 0;
  for (size_t k = 0; k < first; ++k) offset += batch.Records[k].DataSize;
  // An empty batch still passes valid pointers, as the writer does.
  static const uint8_t noData = 0;
  static const QorDataStructs::QorRecordMetadata noRecord{};
  QorDataStructs::QorRecordId noId;
  try {
    datastore.WriteRecords(batch.Data.empty() ? &noData : batch.Data.data() + offset,
                           batch.Records.empty() ? &noRecord : batch.Records.data(), batch.Records.size() - first,
                           outcome.ids.empty() ? &noId : outcome.ids.data(), outcome.position, outcome.bytes,
                           outcome.full);
  } catch (const QorMisc::QorException& e) {
    outcome.errorCode = e.GetErrorCode();
  }
  return outcome;
}

// A normal-record metadata of the given entries.
inline QorDataStructs::DatastoreMetadata MetadataOf(const std::vector<QorDataStructs::QorRecordRawMetadata>& entries,
                                                    const QorDataStructs::QorDatastoreId& id) {
  QorDataStructs::DatastoreMetadata metadata;
  metadata.RecordType = 1;
  metadata.DatastoreId = id;
  for (const auto& entry : entries) metadata.RecordsStored.Put(entry);
  return metadata;
}

inline QorDataStructs::QorRecordRawMetadata EntryAt(uint16_t index, uint32_t offset, uint32_t size,
                                                    int32_t references) {
  QorDataStructs::QorRecordRawMetadata entry;
  entry.Index = index;
  entry.ZeroBasedIndex = static_cast<uint16_t>(index - 1);
  entry.DataOffset = offset;
  entry.DataSize = size;
  entry.RefCount = references;
  reinterpret_cast<uint8_t*>(&entry.Key)[0] = static_cast<uint8_t>(index);
  return entry;
}

// Commits a blob by hand: the packed `metadata` as one block numbered
// `metadataNumber`, then data blocks of the given sizes numbered 1, 2, ...
// whose byte at data-region offset p is (p * 7 + 3) & 0xFF. Returns the
// data region.
inline std::vector<uint8_t> CommitHandMadeBlob(QorTest::FakeBlobState& state, const QorDataStructs::DatastoreMetadata& metadata,
                                               const std::vector<uint64_t>& dataBlockSizes, uint64_t metadataNumber) {
  std::vector<uint8_t> packed;
  QorCore::PackDatastoreMetadata(metadata, packed);
  state.committed.clear();
  state.committed.push_back({{QorAzure::BlockIdFromNumber(metadataNumber), packed.size(), true}, packed});
  std::vector<uint8_t> region;
  uint64_t number = 1;
  for (const uint64_t size : dataBlockSizes) {
    std::vector<uint8_t> block;
    for (uint64_t i = 0; i < size; ++i) block.push_back(static_cast<uint8_t>((region.size() + i) * 7 + 3));
    region.insert(region.end(), block.begin(), block.end());
    state.committed.push_back({{QorAzure::BlockIdFromNumber(number++), size, true}, block});
  }
  state.exists = true;
  return region;
}

// Inside a forked child: ends the process at the next trigger of `point`.
inline void ArmCloudCrashPoint(uint32_t point) {
  const std::string armed = QorMisc::FormatString("%d:%d", point, GetCrashPointHitCount(point) + 1);
  setenv("QOR_CRASH_POINT", armed.c_str(), 1);
  ReloadCrashPointsFromEnvironment();
}

}  // namespace QorCloudTest
