#pragma once
// The settings of the datastore metadata cache, derived from the configuration
// at each reload.

#include <cstdint>
#include <string>

namespace QorMisc {

struct DatastoreMetadataCacheConfiguration {
  // Most datastores held in memory (DatastoreMetadataCacheSize).
  uint32_t Capacity = 0;
  // Byte budget in memory; 0 none (DatastoreMetadataCacheMaxSizeInBytes).
  uint64_t MaxSizeBytes = 0;
  // Byte budget of the file cache; 0 switches it off
  // (DatastoreMetadataCacheOnDiskMaxSizeInBytes).
  uint64_t OnDiskMaxSizeBytes = 0;
  // DatastoreMetadataCacheStoragePath.
  std::string StoragePath;

  bool operator==(const DatastoreMetadataCacheConfiguration&) const = default;
};

}  // namespace QorMisc
