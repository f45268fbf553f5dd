#include "plugins/filesystem/DatastoreFilePaths.h"

#include "plugins/common/DatastoreName.h"

#include <cstdio>

namespace QorFilesystem {

std::string GetDatastoreFilePath(const FileDatastoreParameters& parameters, const std::filesystem::path& root) {
  const QorDataStructs::QorDatastoreId id = parameters.GetDatastoreId();
  char directory[8];
  std::snprintf(directory, sizeof(directory), "%03d", static_cast<int>(QorCore::DatastoreCheckValue(id)));
  return (root / directory / QorCore::FormatDatastoreName(id)).string();
}

}  // namespace QorFilesystem
