#pragma once
// One local storage location of the StorageLocations list: where a group of
// datastores keeps its data files and its metadata files.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace QorMisc {

struct StorageLocationParameters {
  // A datastore's location is looked up by this id.
  uint32_t Id = 0xFFFFFFFF;
  std::filesystem::path DataPath;
  std::filesystem::path MetadataPath;
  // Working state of the local-file plug-in, never read from configuration
  // text: whether the location takes new datastores, and its current datastore
  // number.
  bool Writable = true;
  uint32_t CurrentDatastoreNumber = 0xFFFFFFFF;

  bool operator==(const StorageLocationParameters&) const = default;
};

using StorageLocationList = std::vector<StorageLocationParameters>;

}  // namespace QorMisc
