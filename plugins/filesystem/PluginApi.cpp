#include "plugins/filesystem/PluginApi.h"

#include "plugins/common/SQLiteDatastoreCompactionQueue.h"
#include "plugins/common/SingleNodeInstanceInfoProvider.h"
#include "plugins/common/SinglePluginContext.h"
#include "plugins/filesystem/DedupeCacheMigrationService.h"
#include "plugins/filesystem/FileDatastoreFactory.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfigurationProvider.h"
#include "server/datastores/interfaces/IActiveDatastoreFinder.h"
#include "server/foundation/concurrency/ExecutionQueueType.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/logging/LogWriter.h"


namespace QorFilesystem {

namespace {

constexpr uint32_t LocalFiles = 1;

void RequireLocal(bool local) {
  if (!local) throw QorMisc::InvalidOperationException("Not supported by configuration");
}

}  // namespace

std::shared_ptr<PluginApi::ConfigurationProvider>& PluginApi::CreateXmlConfigurationProvider(
    std::shared_ptr<ConfigurationProvider>& out, uint8_t instanceId, const std::string& path) {
  out = std::make_shared<QorMisc::XmlServiceConfigurationProvider>(instanceId, path);
  return out;
}

std::shared_ptr<PluginApi::ConfigurationProvider>& PluginApi::CreateTableConfigurationProvider(
    std::shared_ptr<ConfigurationProvider>& out, uint8_t, const std::string&) {
  RequireLocal(false);
  return out;
}

std::shared_ptr<QorMisc::IInstanceInfoProvider>& PluginApi::CreateInstanceInfoProvider(
    std::shared_ptr<QorMisc::IInstanceInfoProvider>& out, ConfigurationProvider* provider, const Services&) {
  const auto configuration = provider->GetConfiguration();
  RequireLocal(configuration->GetRunningInSingleInstanceMode());
  out = std::make_shared<QorMisc::SingleNodeInstanceInfoProvider>(provider->GetInstanceId(),
                                                                  configuration->GetInstanceInfoDbPath());
  return out;
}

std::shared_ptr<QorCore::IDatastoreFactory>& PluginApi::CreateDatastoreFactory(
    std::shared_ptr<QorCore::IDatastoreFactory>& out, ConfigurationProvider* provider, const Services& services) {
  RequireLocal(provider->GetDatastoresStorageType() == LocalFiles);
  QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Info, "Storage type for datastores: filesystem.");
  if (services.SpaceInfo == nullptr) {
    throw QorMisc::InvalidOperationException("No space information for local datastores");
  }
  // Reads of a datastore still being written must reach the live object,
  // which only the server's write sessions know.
  FileDatastoreFactory::ActiveDatastoreFinder finder =
      [sessions = &services.ActiveDatastores](const QorDataStructs::QorDatastoreId& id) {
        return sessions->FindActiveDatastore(id);
      };
  auto factory = std::make_shared<FileDatastoreFactory>(
      provider->GetDatastoreConfiguration(), provider->GetConfiguration()->GetStorageLocations(),
      FileDatastoreServices{.Configuration = provider,
                            .InstanceRegistry = services.InstanceRegistry,
                            .SpaceInfo = services.SpaceInfo,
                            .Statistics = services.Statistics},
      nullptr, std::move(finder));
  // The server builds its factory once, at start, before any write session:
  // every active datastore on disk then was left by a crash.
  factory->RemoveAbandonedActiveDatastores();
  out = std::move(factory);
  return out;
}

std::shared_ptr<QorCore::IDatastoreCompactionQueue>& PluginApi::CreateDatastoreCompactionQueue(
    std::shared_ptr<QorCore::IDatastoreCompactionQueue>& out, ConfigurationProvider* provider, const Services&) {
  RequireLocal(provider->GetDatastoresStorageType() == LocalFiles);
  out = std::make_shared<QorMisc::SQLiteDatastoreCompactionQueue>(
      provider->GetConfiguration()->GetCompactionQueueDbLocation());
  return out;
}

std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& PluginApi::CreateForeignRefCountLogsFactoryBuilder(
    std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& out, ConfigurationProvider*, const Services&) {
  out.reset();
  return out;
}

std::shared_ptr<QorMisc::Filesystem::IFileFactory>& PluginApi::CreateRefCountLogsFileFactory(
    std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider, const Services&) {
  RequireLocal(provider->GetRefCountLogsLocationType() == LocalFiles);
  out = std::make_shared<QorMisc::Filesystem::FileFactory>();
  return out;
}

std::shared_ptr<QorMisc::Filesystem::IFileFactory>& PluginApi::CreateBuiltInDedupeCacheFileFactory(
    std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider, const Services&) {
  RequireLocal(provider->GetConfiguration()->GetBuiltInDedupeCacheLocationType() == LocalFiles);
  out = std::make_shared<QorMisc::Filesystem::FileFactory>();
  return out;
}

std::shared_ptr<QorMisc::Filesystem::IFileFactory>& PluginApi::CreateSimpleFilesFileFactory(
    std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider, const Services&) {
  RequireLocal(provider->GetConfiguration()->GetSimpleFilesLocationType() == LocalFiles);
  out = std::make_shared<QorMisc::Filesystem::FileFactory>();
  return out;
}

std::shared_ptr<QorCore::IDedupeCacheMigrationService>& PluginApi::CreateDedupeCacheMigrationService(
    std::shared_ptr<QorCore::IDedupeCacheMigrationService>& out, ConfigurationProvider* provider, const Services&) {
  out = std::make_shared<DedupeCacheMigrationService>(provider->GetExecutionQueueSize(QorMisc::MigrateDedupeCacheMain));
  return out;
}

SpaceInfoSettings PluginApi::MakeSpaceInfoSettings(const ConfigurationProvider& provider) {
  const auto configuration = provider.GetConfiguration();
  SpaceInfoSettings settings;
  settings.StorageLocations = configuration->GetStorageLocations();
  settings.SimpleFilesLocation = configuration->GetSimpleFilesLocation();
  settings.DedupedFilesLocation = configuration->GetDedupedFilesLocation();
  // The interval and the warning thresholds are the plug-in's own; the floor
  // below which writes are refused is "FreeSpaceFloorBytes".
  const uint64_t floor = configuration->GetFreeSpaceFloorBytes();
  for (SpaceThresholds* thresholds :
       {&settings.DataPaths, &settings.MetadataPaths, &settings.SimpleFiles, &settings.DedupedFiles}) {
    thresholds->NoWrite = floor;
  }
  return settings;
}

std::shared_ptr<QorMisc::ISpaceInfoRetriever>& PluginApi::CreateSpaceInfoRetriever(
    std::shared_ptr<QorMisc::ISpaceInfoRetriever>& out, ConfigurationProvider* provider, const Services& services) {
  out = std::make_shared<SpaceInfoRetriever>(&services.Scheduler, MakeSpaceInfoSettings(*provider));
  return out;
}

std::set<uint32_t> PluginApi::CreateSupportedVersions() { return {1}; }

QorPlugin::PluginContext* GetPluginContext() { return QorPlugin::SinglePluginContext<PluginApi>("Filesystem"); }

}  // namespace QorFilesystem
