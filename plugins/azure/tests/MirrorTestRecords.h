#pragma once
// The parameters and record entries the tests of an active datastore's local
// metadata mirror build their mirrors from: datastore 3 of instance 2, record
// n at offset 100 (n - 1), 100 bytes, one reference, key byte n.

#include "plugins/azure/BlobDatastoreParameters.h"
#include "qor/QorRecordRawMetadata.h"

#include <cstdint>
#include <string>

namespace QorTest {

inline QorAzure::BlobDatastoreParameters MirrorTestParameters(const std::string& path) {
  QorAzure::BlobDatastoreParameters parameters;
  parameters.StorageAccountId = 1;
  parameters.InstanceId = 2;
  parameters.DatastoreNumber = 3;
  parameters.RecordType = 1;
  parameters.MaxDatastoreSize = 32 << 20;
  parameters.MaxBlockSize = 4 << 20;
  parameters.ParallelWriteThreads = 4;
  parameters.ActiveDatastoresPath = path;
  return parameters;
}

inline QorDataStructs::QorRecordRawMetadata MirrorTestEntry(uint16_t index) {
  QorDataStructs::QorRecordRawMetadata entry;
  entry.Index = index;
  entry.DataOffset = 100u * (index - 1u);
  entry.DataSize = 100;
  entry.RefCount = 1;
  reinterpret_cast<uint8_t*>(&entry.Key)[0] = static_cast<uint8_t>(index);
  return entry;
}

}  // namespace QorTest
