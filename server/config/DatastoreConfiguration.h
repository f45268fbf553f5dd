#pragma once
// The settings the datastore factories take, derived from the configuration at
// each reload.
//
// MetadataAccount is a connection string: a secret, never logged.

#include <cstdint>
#include <string>

namespace QorMisc {

struct DatastoreConfiguration {
  uint8_t InstanceId = 0;
  uint32_t DatastoreMaxSize = 0;
  uint32_t DatastoreMaxBlockSize = 0;
  uint16_t DatastoreParallelWriteThreads = 0;
  std::string MetadataAccount;
  std::string ActiveDatastoresStoragePath;

  bool operator==(const DatastoreConfiguration&) const = default;
};

}  // namespace QorMisc
