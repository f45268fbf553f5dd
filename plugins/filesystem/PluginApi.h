#pragma once
// The local-file plug-in's factory object. Each factory operation first checks
// that the configuration gives this kind of storage to local files (value 1;
// 2 means the cloud) and otherwise throws InvalidOperationException (code 7)
// "Not supported by configuration: " and the setting, its value and what it
// must be, before building anything:
//   - instance registry: "RunningInSingleInstanceMode" on;
//   - datastore factory, compaction queue: "DatastoresStorageType" 1;
//   - ref-count log files: the ref-count logs location type 1;
//   - built-in dedupe cache file, simple files: their location types 1.
// A cloud configuration provider is never offered, and local files have no
// foreign ref-count logs (an empty pointer). The space thresholds are fixed
// (50 GiB warning, 10 GiB no-write, measured every 5 minutes). The supported
// versions are {1}.
//
// The datastore factory is built once per server start, before any write
// session: building it removes the active datastores a crash left behind
// (FileDatastoreFactory::RemoveAbandonedActiveDatastores).

#include "plugins/common/PluginApiBase.h"
#include "plugins/common/interfaces/PluginContext.h"
#include "plugins/filesystem/SpaceInfoRetriever.h"

namespace QorFilesystem {

class PluginApi : public QorPlugin::PluginApiBase {
 public:
  std::shared_ptr<ConfigurationProvider>& CreateXmlConfigurationProvider(std::shared_ptr<ConfigurationProvider>& out,
                                                                         uint8_t instanceId,
                                                                         const std::string& path) override;
  std::shared_ptr<ConfigurationProvider>& CreateTableConfigurationProvider(
      std::shared_ptr<ConfigurationProvider>& out, uint8_t instanceId, const std::string& tableName) override;
  std::shared_ptr<QorMisc::IInstanceInfoProvider>& CreateInstanceInfoProvider(
      std::shared_ptr<QorMisc::IInstanceInfoProvider>& out, ConfigurationProvider* provider,
      const Services& services) override;
  std::shared_ptr<QorCore::IDatastoreFactory>& CreateDatastoreFactory(std::shared_ptr<QorCore::IDatastoreFactory>& out,
                                                                      ConfigurationProvider* provider,
                                                                      const Services& services) override;
  std::shared_ptr<QorCore::IDatastoreCompactionQueue>& CreateDatastoreCompactionQueue(
      std::shared_ptr<QorCore::IDatastoreCompactionQueue>& out, ConfigurationProvider* provider,
      const Services& services) override;
  std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& CreateForeignRefCountLogsFactoryBuilder(
      std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& out, ConfigurationProvider* provider,
      const Services& services) override;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory>& CreateRefCountLogsFileFactory(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider,
      const Services& services) override;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory>& CreateBuiltInDedupeCacheFileFactory(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider,
      const Services& services) override;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory>& CreateSimpleFilesFileFactory(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider,
      const Services& services) override;
  std::shared_ptr<QorCore::IDedupeCacheMigrationService>& CreateDedupeCacheMigrationService(
      std::shared_ptr<QorCore::IDedupeCacheMigrationService>& out, ConfigurationProvider* provider,
      const Services& services) override;
  std::shared_ptr<QorMisc::ISpaceInfoRetriever>& CreateSpaceInfoRetriever(
      std::shared_ptr<QorMisc::ISpaceInfoRetriever>& out, ConfigurationProvider* provider,
      const Services& services) override;
  std::set<uint32_t> CreateSupportedVersions() override;

  // The settings CreateSpaceInfoRetriever uses for a configuration.
  static SpaceInfoSettings MakeSpaceInfoSettings(const ConfigurationProvider& provider);
};

// The plug-in's context: name "Filesystem" and a PluginApi, built once on the
// first call (safe against concurrent first calls; a throw lets a later call
// try again). LoadPluginContext returns it.
QorPlugin::PluginContext* GetPluginContext();

}  // namespace QorFilesystem
