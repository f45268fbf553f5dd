#pragma once
// The cloud plug-in's factory object. What each slot builds:
//   - instance registry, compaction queue: SQLite ones when
//     "RunningInSingleInstanceMode" is on, else the cloud-table ones (table
//     names from the configuration, the MetadataAccount connection string);
//   - datastore factory: AzureDatastoreFactory, only for "DatastoresStorageType"
//     2 (it logs "Storage type for datastores: azure block blobs." first);
//   - ref-count logs, built-in dedupe cache and simple files: local files for
//     location type 1, page blobs for type 2 (data account for the logs, misc
//     account for the others);
//   - foreign ref-count logs: page-blob factories per peer;
//   - space info: capacity "MaxAzureStorageSize", used space counted from the
//     datastore container.
// Anything else the configuration asks for throws InvalidOperationException
// (code 7) "Not supported by configuration: " and the setting, its value and
// what it must be, before anything is built. The supported versions are {1}.
// Constructors' errors (cloud, SQLite, bad connection strings) propagate
// unchanged; connection strings never appear in messages.

#include "plugins/common/PluginApiBase.h"
#include "plugins/common/interfaces/PluginContext.h"

namespace QorAzure {

class PluginApi : public QorPlugin::PluginApiBase {
 public:
  std::shared_ptr<ConfigurationProvider>& CreateXmlConfigurationProvider(std::shared_ptr<ConfigurationProvider>& out,
                                                                         uint8_t instanceId,
                                                                         const std::string& path) override;
  // `tableName` is UTF-8.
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
};

// The plug-in's context: name "Azure", reserved 0 and a PluginApi, built once
// on the first call (safe against concurrent first calls; a throw lets a later
// call try again). LoadPluginContext returns it.
QorPlugin::PluginContext* GetPluginContext();

}  // namespace QorAzure
