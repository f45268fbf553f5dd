/*
 * Builds the plug-in's services from the configuration and the objects passed in, choosing a local
 * or a cloud implementation where a setting decides it. A configuration provider has to be created
 * first, because most of the other functions read their settings through it. Functions with an
 * `out` parameter store the new object there and return a reference to that same pointer. The file
 * factories share FilesAt, so one rule covers their location types. When a setting is refused or a
 * needed service is absent, an exception leaves `out` with its old value.
 */
#include "plugins/azure/PluginApi.h"

#include "plugins/azure/AzureDatastoreFactory.h"
#include "plugins/azure/AzureDedupeCacheMigrationService.h"
#include "plugins/azure/AzureForeignRefCountLogsFactoryBuilder.h"
#include "plugins/azure/AzureTableDatastoreCompactionQueue.h"
#include "plugins/azure/AzureTableServiceConfigurationProvider.h"
#include "plugins/azure/FileFactoryPageBlobBased.h"
#include "plugins/azure/InstanceInfoProvider.h"
#include "plugins/azure/SpaceInfoRetriever.h"
#include "plugins/common/SQLiteDatastoreCompactionQueue.h"
#include "plugins/common/SingleNodeInstanceInfoProvider.h"
#include "plugins/common/SinglePluginContext.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/config/IStorageAccountProvider.h"
#include "server/config/XmlServiceConfigurationProvider.h"
#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/foundation/concurrency/ExecutionQueueType.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/logging/LogWriter.h"


namespace QorAzure {

namespace {

// Both values are valid for a file location, while datastores accept only 2. Any other number,
// such as 0, is refused instead of falling back to a default.
constexpr uint32_t LocalFiles = 1;
constexpr uint32_t CloudStorage = 2;

// `cause` names the setting: the start fails here, and the message is all its
// caller sees.
[[noreturn]] void Unsupported(const std::string& cause) {
  throw QorMisc::InvalidOperationException("Not supported by configuration: " + cause);
}

// Called only where an account is really needed, so a setup that never reaches such a place works
// with a null provider. The reference points at the caller's object; nothing is owned here.
QorCore::IStorageAccountProvider& Accounts(const PluginApi::Services& services) {
  if (services.StorageAccounts == nullptr) {
    throw QorMisc::InvalidOperationException("No storage account provider for cloud files");
  }
  return *services.StorageAccounts;
}

// Turns a null pointer into an error that names the missing service before it is dereferenced.
QorMisc::IInstanceInfoProvider& Registry(const PluginApi::Services& services) {
  if (services.InstanceRegistry == nullptr) {
    throw QorMisc::InvalidOperationException("No instance registry for cloud datastores");
  }
  return *services.InstanceRegistry;
}

// Local files for type 1, page blobs below `path` for type 2; `key` and
// `jsonName` name the setting.
std::shared_ptr<QorMisc::Filesystem::IFileFactory> FilesAt(const char* key, const char* jsonName, uint32_t locationType,
                                                           const std::string& path,
                                                           const std::function<std::string()>& connectionString,
                                                           const PluginApi::Services& services) {
  // Returns before `connectionString` is called, so local files need no storage account. `path` is
  // not used for this type either.
  if (locationType == LocalFiles) return std::make_shared<QorMisc::Filesystem::FileFactory>();
  if (locationType != CloudStorage) {
    Unsupported(QorMisc::FormatString("%s (\"%s\" in JSON) is %u; it must be 1 (local files) or 2 (cloud storage)", key,
                                      jsonName, locationType));
  }
  // The connection string is fetched only here, after the type has been accepted. A wrong type is
  // therefore reported as such, even when the account provider is missing as well.
  return std::make_shared<Filesystem::FileFactoryPageBlobBased>(path, connectionString(), services.Statistics);
}

}  // namespace

std::shared_ptr<PluginApi::ConfigurationProvider>& PluginApi::CreateXmlConfigurationProvider(
    std::shared_ptr<ConfigurationProvider>& out, uint8_t instanceId, const std::string& path) {
  // The assignment replaces whatever `out` held. The returned reference is valid only as long as
  // the caller's own pointer.
  out = std::make_shared<QorMisc::XmlServiceConfigurationProvider>(instanceId, path);
  return out;
}

std::shared_ptr<PluginApi::ConfigurationProvider>& PluginApi::CreateTableConfigurationProvider(
    std::shared_ptr<ConfigurationProvider>& out, uint8_t instanceId, const std::string& tableName) {
  out = std::make_shared<AzureTableServiceConfigurationProvider>(instanceId, tableName);
  return out;
}

std::shared_ptr<QorMisc::IInstanceInfoProvider>& PluginApi::CreateInstanceInfoProvider(
    std::shared_ptr<QorMisc::IInstanceInfoProvider>& out, ConfigurationProvider* provider, const Services&) {
  const auto configuration = provider->GetConfiguration();
  // The compaction queue is chosen by the same setting, so a single instance keeps both in local
  // databases and several instances share both through tables of the metadata account.
  if (configuration->GetRunningInSingleInstanceMode()) {
    out = std::make_shared<QorMisc::SingleNodeInstanceInfoProvider>(provider->GetInstanceId(),
                                                                    configuration->GetInstanceInfoDbPath());
  } else {
    out = std::make_shared<InstanceInfoProvider>(provider->GetInstanceId(), configuration->GetInstanceInfoTableName(),
                                                 provider->GetDatastoreConfiguration().MetadataAccount);
  }
  return out;
}

std::shared_ptr<QorCore::IDatastoreFactory>& PluginApi::CreateDatastoreFactory(
    std::shared_ptr<QorCore::IDatastoreFactory>& out, ConfigurationProvider* provider, const Services& services) {
  // Tested before the services are looked at, so a wrong storage type is the first error reported
  // and no factory is built.
  if (provider->GetDatastoresStorageType() != CloudStorage) {
    Unsupported(
        QorMisc::FormatString("DatastoresStorageType (\"datastoresStorageType\" in JSON) is %u; this "
                              "plug-in keeps datastores in cloud storage (2)",
                              provider->GetDatastoresStorageType()));
  }
  // Logged once the type is accepted but before the accounts and the registry are checked, so this
  // line does not prove that the factory was created.
  QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Info,
          "Storage type for datastores: azure block blobs.");
  // The members in braces are evaluated in the order written. If both the account provider and the
  // registry are null, the error names the account provider.
  out = std::make_shared<AzureDatastoreFactory>(provider->GetDatastoreConfiguration(),
                                                provider->GetConfiguration()->GetDatastoreContainerName(),
                                                provider->GetInstanceId(),
                                                AzureDatastoreServices{.Accounts = Accounts(services),
                                                                       .InstanceRegistry = Registry(services),
                                                                       .LocalFiles = services.LocalFiles,
                                                                       .ActiveDatastores = &services.ActiveDatastores,
                                                                       .Statistics = services.Statistics});
  return out;
}

std::shared_ptr<QorCore::IDatastoreCompactionQueue>& PluginApi::CreateDatastoreCompactionQueue(
    std::shared_ptr<QorCore::IDatastoreCompactionQueue>& out, ConfigurationProvider* provider,
    const Services& services) {
  const auto configuration = provider->GetConfiguration();
  if (configuration->GetRunningInSingleInstanceMode()) {
    // This branch needs neither the metadata account nor `services.Locks`; both go only to the
    // table queue.
    out = std::make_shared<QorMisc::SQLiteDatastoreCompactionQueue>(configuration->GetCompactionQueueDbLocation());
  } else {
    out = std::make_shared<AzureTableDatastoreCompactionQueue>(provider->GetDatastoreConfiguration().MetadataAccount,
                                                               configuration->GetDatastoreCompactionQueueTableName(),
                                                               services.Locks);
  }
  return out;
}

std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& PluginApi::CreateForeignRefCountLogsFactoryBuilder(
    std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& out, ConfigurationProvider*,
    const Services& services) {
  // No setting is read here, so the provider parameter stays unnamed and may be null.
  out = std::make_shared<AzureForeignRefCountLogsFactoryBuilder>(services.Statistics);
  return out;
}

std::shared_ptr<QorMisc::Filesystem::IFileFactory>& PluginApi::CreateRefCountLogsFileFactory(
    std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider,
    const Services& services) {
  // Reference-count logs go to the data storage account, unlike the other two file factories,
  // which use the misc account. The lambda may capture `services` by reference because FilesAt
  // calls it before returning, if at all, and does not keep it.
  out = FilesAt(
      "RefCountLogsLocationType", "refCountLogsLocationType", provider->GetRefCountLogsLocationType(),
      provider->GetReferenceCountLogsPath(),
      [&services] { return Accounts(services).GetDataStorageAccount().ConnectionString; }, services);
  return out;
}

std::shared_ptr<QorMisc::Filesystem::IFileFactory>& PluginApi::CreateBuiltInDedupeCacheFileFactory(
    std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider,
    const Services& services) {
  const auto configuration = provider->GetConfiguration();
  // The location type and path come from the configuration object here, not from the provider as
  // for the reference-count logs. The two names are passed only for the error text, so they must
  // match the setting that is read.
  out = FilesAt(
      "BuiltInDedupeCacheLocationType", "builtInDedupeCacheLocationType",
      configuration->GetBuiltInDedupeCacheLocationType(), configuration->GetPersistBuiltInDedupeCachePath(),
      [&services] { return Accounts(services).GetMiscStorageAccount().ConnectionString; }, services);
  return out;
}

std::shared_ptr<QorMisc::Filesystem::IFileFactory>& PluginApi::CreateSimpleFilesFileFactory(
    std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider,
    const Services& services) {
  const auto configuration = provider->GetConfiguration();
  // Same rule as for the dedupe cache: type 1 never touches the misc account, and type 2 without
  // an account provider throws.
  out = FilesAt(
      "SimpleFilesLocationType", "simpleFilesLocationType", configuration->GetSimpleFilesLocationType(),
      configuration->GetSimpleFilesLocation(),
      [&services] { return Accounts(services).GetMiscStorageAccount().ConnectionString; }, services);
  return out;
}

std::shared_ptr<QorCore::IDedupeCacheMigrationService>& PluginApi::CreateDedupeCacheMigrationService(
    std::shared_ptr<QorCore::IDedupeCacheMigrationService>& out, ConfigurationProvider* provider,
    const Services& services) {
  // Accounts are required whatever the file location types say, so this fails with a null provider
  // even when all files are local.
  out = std::make_shared<AzureDedupeCacheMigrationService>(
      provider->GetExecutionQueueSize(QorMisc::MigrateDedupeCacheMain), Accounts(services));
  return out;
}

std::shared_ptr<QorMisc::ISpaceInfoRetriever>& PluginApi::CreateSpaceInfoRetriever(
    std::shared_ptr<QorMisc::ISpaceInfoRetriever>& out, ConfigurationProvider* provider, const Services& services) {
  // The provider is dereferenced without a test, so it must not be null.
  out = std::make_shared<SpaceInfoRetriever>(CloudSpaceInfoServices{.Configuration = *provider,
                                                                    .Scheduler = services.SecondScheduler,
                                                                    .Datastores = services.Datastores,
                                                                    .Statistics = services.Statistics});
  return out;
}

std::set<uint32_t> PluginApi::CreateSupportedVersions() { return {1}; }

// The context comes back as a plain pointer, and nothing here deletes it.
QorPlugin::PluginContext* GetPluginContext() { return QorPlugin::SinglePluginContext<PluginApi>("Azure"); }

}  // namespace QorAzure
