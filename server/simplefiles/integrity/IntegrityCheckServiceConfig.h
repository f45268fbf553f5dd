#pragma once
// What the integrity check is built with: the storage locations and the
// simple-files location of the configuration. Kept for reference; the checks
// find datastores and simple files through the registry, the datastore
// factory and the simple file service.

#include "server/config/StorageLocationParameters.h"

#include <string>

namespace QorCore {

struct IntegrityCheckServiceConfig {
  QorMisc::StorageLocationList StorageLocations;
  std::string SimpleFilesLocation;
};

}  // namespace QorCore
