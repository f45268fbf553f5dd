#pragma once
// Where a datastore's two files live under a storage location: below the
// location's root (DataPath for the data file, MetadataPath for the metadata
// file), in a directory named after the name's check value ("%03d"), under
// the datastore name without extension:
//   <DataPath>/198/198-281474976776449 and <MetadataPath>/198/198-281474976776449.
// A rewrite puts ".updated" and ".backup" files next to them.

#include "plugins/filesystem/FileDatastoreParameters.h"

#include <filesystem>
#include <string>

namespace QorFilesystem {

inline constexpr const char* UpdatedFileSuffix = ".updated";
inline constexpr const char* BackupFileSuffix = ".backup";

// The path of one of the datastore's files below `root` (UTF-8).
std::string GetDatastoreFilePath(const FileDatastoreParameters& parameters, const std::filesystem::path& root);

// Both files of one datastore and the names of their rewrite files.
struct DatastoreFilePaths {
  std::string Data;
  std::string Metadata;

  DatastoreFilePaths(const FileDatastoreParameters& parameters, const std::filesystem::path& dataRoot,
                     const std::filesystem::path& metadataRoot)
      : Data(GetDatastoreFilePath(parameters, dataRoot)), Metadata(GetDatastoreFilePath(parameters, metadataRoot)) {}

  std::string UpdatedData() const { return Data + UpdatedFileSuffix; }
  std::string UpdatedMetadata() const { return Metadata + UpdatedFileSuffix; }
  std::string BackupData() const { return Data + BackupFileSuffix; }
  std::string BackupMetadata() const { return Metadata + BackupFileSuffix; }
};

}  // namespace QorFilesystem
