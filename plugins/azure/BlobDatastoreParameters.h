#pragma once
// What the datastore factory gives every blob datastore it creates or opens;
// copied by the datastore. Plain values.

#include "qor/QorDatastoreId.h"

#include <cstdint>
#include <string>

namespace QorAzure {

struct BlobDatastoreParameters {
  uint8_t StorageAccountId = 0;  // byte 0 of the datastore id
  uint8_t InstanceId = 0;        // byte 1 of the datastore id
  uint64_t DatastoreNumber = 0;  // its low 32 bits go into the id (24 used)
  uint64_t RecordType = 0;       // 1 normal, 2 ugly; its low byte goes into the id
  uint64_t MaxDatastoreSize = 0;
  uint64_t MaxBlockSize = 0;
  uint32_t ParallelWriteThreads = 0;
  std::string ActiveDatastoresPath;  // UTF-8

  QorDataStructs::QorDatastoreId DatastoreId() const {
    QorDataStructs::QorDatastoreId id;
    id.StorageLocation = StorageAccountId;
    id.InstanceId = InstanceId;
    id.DatastoreNumber = static_cast<uint32_t>(DatastoreNumber);
    id.RecordTypeFlags = static_cast<uint8_t>(RecordType);
    return id;
  }
};

}  // namespace QorAzure
