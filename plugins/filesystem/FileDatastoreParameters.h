#pragma once
// What the local-file datastore factory hands every datastore object it
// builds: the four parts of the datastore id and the datastore limits from
// the configuration. The block size, parallel write threads and active
// datastores path are carried along unread.

#include "qor/QorDatastoreId.h"
#include "server/config/DatastoreConfiguration.h"

#include <cstdint>
#include <string>

namespace QorFilesystem {

struct FileDatastoreParameters {
  uint8_t StorageLocationId = 0;
  uint8_t InstanceId = 0;
  uint32_t DatastoreNumber = 0;
  // 1 normal records, 2 ugly records (as flags).
  uint8_t RecordType = 0;
  uint64_t MaxDatastoreSize = 0;
  uint32_t MaxBlockSize = 0;
  uint16_t ParallelWriteThreads = 0;
  std::string ActiveDatastoresStoragePath;

  // Byte 7 is 0.
  QorDataStructs::QorDatastoreId GetDatastoreId() const {
    QorDataStructs::QorDatastoreId id;
    id.StorageLocation = StorageLocationId;
    id.InstanceId = InstanceId;
    id.DatastoreNumber = DatastoreNumber;
    id.RecordTypeFlags = RecordType;
    id.Reserved = 0;
    return id;
  }

  // The id's parts from `id`, the limits from `configuration`.
  static FileDatastoreParameters From(const QorDataStructs::QorDatastoreId& id,
                                      const QorMisc::DatastoreConfiguration& configuration) {
    FileDatastoreParameters parameters;
    parameters.StorageLocationId = id.StorageLocation;
    parameters.InstanceId = id.InstanceId;
    parameters.DatastoreNumber = id.DatastoreNumber;
    parameters.RecordType = id.RecordTypeFlags;
    parameters.MaxDatastoreSize = configuration.DatastoreMaxSize;
    parameters.MaxBlockSize = configuration.DatastoreMaxBlockSize;
    parameters.ParallelWriteThreads = configuration.DatastoreParallelWriteThreads;
    parameters.ActiveDatastoresStoragePath = configuration.ActiveDatastoresStoragePath;
    return parameters;
  }
};

}  // namespace QorFilesystem
