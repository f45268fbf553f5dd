/*
 * Builds the server's parts for one instance that keeps its datastores in local files. The server
 * passes a configuration provider and its services to the factory methods, and a method that
 * succeeds has set the caller's pointer and returns that same reference. Settings that ask for
 * other storage are refused with InvalidOperationException before anything is built, so the
 * caller's pointer then keeps its old value. GetPluginContext ties these methods to the plug-in's
 * name.
 */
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
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/logging/LogWriter.h"


namespace QorFilesystem {

namespace {

// The messages below spell this value out as 1, so they have to change together with it.
constexpr uint32_t LocalFiles = 1;

// `cause` names the setting that asks for what local files cannot give: the
// start fails here, and the message is all its caller sees.
void RequireLocal(bool local, const std::string& cause) {
  if (!local) throw QorMisc::InvalidOperationException("Not supported by configuration: " + cause);
}

// A type of 2, for example, fails with "is 2; this plug-in keeps datastores in local files (1)"
// after the common prefix.
void RequireLocalDatastores(uint32_t type) {
  RequireLocal(type == LocalFiles, QorMisc::FormatString("DatastoresStorageType (\"datastoresStorageType\" in JSON) "
                                                         "is %u; this plug-in keeps datastores in local files (1)",
                                                         type));
}

// A store beside the datastores, of location type `type`.
void RequireLocalStore(const char* key, const char* jsonName, uint32_t type) {
  // Both names of the setting go into the message, because the reader may have written it under
  // either one. SimpleFilesLocationType set to 2 gives "SimpleFilesLocationType
  // ("simpleFilesLocationType" in JSON) is 2; ...".
  RequireLocal(type == LocalFiles,
               QorMisc::FormatString("%s (\"%s\" in JSON) is %u; with datastores in local files it must be 1 "
                                     "(local files)",
                                     key, jsonName, type));
}

}  // namespace

std::shared_ptr<PluginApi::ConfigurationProvider>& PluginApi::CreateXmlConfigurationProvider(
    std::shared_ptr<ConfigurationProvider>& out, uint8_t instanceId, const std::string& path) {
  out = std::make_shared<QorMisc::XmlServiceConfigurationProvider>(instanceId, path);
  return out;
}

std::shared_ptr<PluginApi::ConfigurationProvider>& PluginApi::CreateTableConfigurationProvider(
    std::shared_ptr<ConfigurationProvider>& out, uint8_t, const std::string&) {
  // Throws on every call, whatever the arguments; the return below just satisfies the signature.
  RequireLocal(false, "a configuration table needs datastores in cloud storage");
  return out;
}

std::shared_ptr<QorMisc::IInstanceInfoProvider>& PluginApi::CreateInstanceInfoProvider(
    std::shared_ptr<QorMisc::IInstanceInfoProvider>& out, ConfigurationProvider* provider, const Services&) {
  // Fetched once, so that the check and the database path below come from the same configuration
  // object.
  const auto configuration = provider->GetConfiguration();
  RequireLocal(configuration->GetRunningInSingleInstanceMode(),
               "RunningInSingleInstanceMode is off; with datastores in local files one instance runs alone (on)");
  out = std::make_shared<QorMisc::SingleNodeInstanceInfoProvider>(provider->GetInstanceId(),
                                                                  configuration->GetInstanceInfoDbPath());
  return out;
}

std::shared_ptr<QorCore::IDatastoreFactory>& PluginApi::CreateDatastoreFactory(
    std::shared_ptr<QorCore::IDatastoreFactory>& out, ConfigurationProvider* provider, const Services& services) {
  RequireLocalDatastores(provider->GetDatastoresStorageType());
  QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Info, "Storage type for datastores: filesystem.");
  // Checked before the factory exists, so a missing service stops the start instead of surfacing
  // at a later write.
  if (services.SpaceInfo == nullptr) {
    throw QorMisc::InvalidOperationException("No space information for local datastores");
  }
  // Reads of a datastore still being written must reach the live object,
  // which only the server's write sessions know.
  FileDatastoreFactory::ActiveDatastoreFinder finder =
      [sessions = &services.ActiveDatastores](const QorDataStructs::QorDatastoreId& id) {
        // The lambda holds just the address of the active datastores' lookup, not a copy, so that
        // object must outlive the factory and whatever copies of the finder it keeps.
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
  // Handed over last: if the cleanup above throws, the new factory is destroyed and the caller's
  // pointer stays as it was.
  out = std::move(factory);
  return out;
}

std::shared_ptr<QorCore::IDatastoreCompactionQueue>& PluginApi::CreateDatastoreCompactionQueue(
    std::shared_ptr<QorCore::IDatastoreCompactionQueue>& out, ConfigurationProvider* provider, const Services&) {
  // The same check as for the datastore factory, repeated because this method can be called on its
  // own and must not depend on the other having run.
  RequireLocalDatastores(provider->GetDatastoresStorageType());
  out = std::make_shared<QorMisc::SQLiteDatastoreCompactionQueue>(
      provider->GetConfiguration()->GetCompactionQueueDbLocation());
  return out;
}

std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& PluginApi::CreateForeignRefCountLogsFactoryBuilder(
    std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& out, ConfigurationProvider*, const Services&) {
  // Success with a null result: this plug-in offers no such builder, and whatever the pointer held
  // before is dropped. Callers have to test for null.
  out.reset();
  return out;
}

std::shared_ptr<QorMisc::Filesystem::IFileFactory>& PluginApi::CreateRefCountLogsFileFactory(
    std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider, const Services&) {
  // The type as written: 0 reads as 2.
  if (provider->GetRefCountLogsLocationType() != LocalFiles) {
    // Reached when the provider reports anything but 1. The configuration's own value is then
    // tested and is the number shown in the message, so the reader sees what the settings hold.
    RequireLocalStore("RefCountLogsLocationType", "refCountLogsLocationType",
                      provider->GetConfiguration()->GetRefCountLogsLocationType());
  }
  out = std::make_shared<QorMisc::Filesystem::FileFactory>();
  return out;
}

std::shared_ptr<QorMisc::Filesystem::IFileFactory>& PluginApi::CreateBuiltInDedupeCacheFileFactory(
    std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider, const Services&) {
  RequireLocalStore("BuiltInDedupeCacheLocationType", "builtInDedupeCacheLocationType",
                    provider->GetConfiguration()->GetBuiltInDedupeCacheLocationType());
  // A new factory for each call; the one for reference count logs and the one for simple files are
  // separate objects.
  out = std::make_shared<QorMisc::Filesystem::FileFactory>();
  return out;
}

std::shared_ptr<QorMisc::Filesystem::IFileFactory>& PluginApi::CreateSimpleFilesFileFactory(
    std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider, const Services&) {
  // Checked on its own, since each store has its own location setting: local datastores do not
  // imply local simple files.
  RequireLocalStore("SimpleFilesLocationType", "simpleFilesLocationType",
                    provider->GetConfiguration()->GetSimpleFilesLocationType());
  out = std::make_shared<QorMisc::Filesystem::FileFactory>();
  return out;
}

std::shared_ptr<QorCore::IDedupeCacheMigrationService>& PluginApi::CreateDedupeCacheMigrationService(
    std::shared_ptr<QorCore::IDedupeCacheMigrationService>& out, ConfigurationProvider* provider, const Services&) {
  // No location check here. The queue size configured for MigrateDedupeCacheMain is read once, at
  // creation, so the service gets a plain number and not the provider.
  out = std::make_shared<DedupeCacheMigrationService>(provider->GetExecutionQueueSize(QorMisc::MigrateDedupeCacheMain));
  return out;
}

// Collects the paths to watch and the write floor into a value of its own, which the caller may
// keep after the configuration object is gone.
SpaceInfoSettings PluginApi::MakeSpaceInfoSettings(const ConfigurationProvider& provider) {
  const auto configuration = provider.GetConfiguration();
  SpaceInfoSettings settings;
  settings.StorageLocations = configuration->GetStorageLocations();
  settings.SimpleFilesLocation = configuration->GetSimpleFilesLocation();
  settings.DedupedFilesLocation = configuration->GetDedupedFilesLocation();
  // The interval and the warning thresholds are the plug-in's own; the floor
  // below which writes are refused is "FreeSpaceFloorBytes".
  const uint64_t floor = configuration->GetFreeSpaceFloorBytes();
  // Loops over pointers so that the assignments reach the settings being returned; copies would be
  // lost. A floor of 1000 sets NoWrite to 1000 in all four groups, and their other fields keep the
  // defaults of SpaceInfoSettings.
  for (SpaceThresholds* thresholds :
       {&settings.DataPaths, &settings.MetadataPaths, &settings.SimpleFiles, &settings.DedupedFiles}) {
    thresholds->NoWrite = floor;
  }
  return settings;
}

std::shared_ptr<QorMisc::ISpaceInfoRetriever>& PluginApi::CreateSpaceInfoRetriever(
    std::shared_ptr<QorMisc::ISpaceInfoRetriever>& out, ConfigurationProvider* provider, const Services& services) {
  // The scheduler is passed by address and stays owned by the server, so it has to remain valid
  // for as long as the retriever uses it.
  out = std::make_shared<SpaceInfoRetriever>(&services.Scheduler, MakeSpaceInfoSettings(*provider));
  return out;
}

std::set<uint32_t> PluginApi::CreateSupportedVersions() { return {1}; }

QorPlugin::PluginContext* GetPluginContext() { return QorPlugin::SinglePluginContext<PluginApi>("Filesystem"); }

}  // namespace QorFilesystem
