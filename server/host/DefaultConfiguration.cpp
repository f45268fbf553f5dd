#include "server/host/DefaultConfiguration.h"

#include "server/config/XmlConfigurationFile.h"

namespace QorHost {

QorMisc::XmlServiceConfiguration MakeDefaultConfiguration(const std::filesystem::path& dataDirectory) {
  const std::filesystem::path root = std::filesystem::absolute(dataDirectory);
  const auto at = [&root](const char* name) { return (root / name).string(); };
  QorMisc::XmlServiceConfiguration configuration;

  QorMisc::StorageLocationSpecification location;
  location.Id = 0;
  location.DataPath = root / "datastores" / "data";
  location.MetadataPath = root / "datastores" / "metadata";
  configuration.SetStorageLocations({location});
  configuration.SetDatastoresStorageType(1);
  configuration.SetRunningInSingleInstanceMode(true);
  configuration.SetActiveDatastoresStoragePath(at("datastores"));

  configuration.SetLocalLogFilePath(at("logs"));
  configuration.SetLockServiceLogFilePath(at("logs"));
  configuration.SetDatastoreMetadataCacheStoragePath(at("metadata-cache"));
  configuration.SetStatisticsStoragePath(at("statistics.bin"));
  configuration.SetEventsDbPath(at("events.db"));
  configuration.SetInstanceInfoDbPath(at("instance.db"));
  configuration.SetCompactionQueueDbLocation(at("compaction-queue.db"));
  configuration.SetFileSystemObjectsRegistryType(1);
  configuration.SetRegistryDbLocation(at("registry.db"));
  configuration.SetSimpleFilesLocation(at("simple-files"));
  configuration.SetSimpleFilesTempLocalLocation(at("simple-files-temp"));
  configuration.SetDedupedFilesLocation(at("deduped-files"));
  configuration.SetReferenceCountLogsStoragePath(at("ref-count-logs") + "/");
  configuration.SetRefCountLogsLocationType(1);

  configuration.SetUseBuiltInDedupeCache(true);
  configuration.SetBuiltInDedupeCacheSize(DefaultDedupeCacheSize);
  configuration.SetPersistBuiltInDedupeCachePath(at("dedupe-cache"));
  configuration.SetPersistBuiltInDedupeCacheIntervalMinutes(10);
  return configuration;
}

bool WriteDefaultConfigurationIfMissing(const std::filesystem::path& path,
                                        const std::filesystem::path& dataDirectory) {
  if (std::filesystem::exists(path)) return false;
  std::filesystem::create_directories(std::filesystem::absolute(path).parent_path());
  QorMisc::SaveXmlConfigurationFile(MakeDefaultConfiguration(dataDirectory), path.string(), false);
  return true;
}

}  // namespace QorHost
