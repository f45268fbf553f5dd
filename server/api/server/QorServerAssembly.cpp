// Server assembly: the start helper, the fixed build order of the services and
// the server object's start-up.

#include "server/api/server/QorServer.h"

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "plugins/common/interfaces/IPluginApi.h"
#include "plugins/common/interfaces/ISpaceInfoRetriever.h"
#include "plugins/common/interfaces/PluginInitialization.h"
#include "server/api/plugins/PluginManager.h"
#include "server/api/server/PluginInitializations.h"
#include "server/api/server/wiring/CountsWiring.h"
#include "server/api/server/wiring/FilesWiring.h"
#include "server/api/server/wiring/PluginWiring.h"
#include "server/api/server/wiring/RecordsWiring.h"
#include "server/api/server/wiring/StoresWiring.h"
#include "server/api/server/wiring/WritingWiring.h"
#include "server/api/workflow/WorkflowExecutionService.h"
#include "server/config/ConfiguredPathKinds.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/config/StorageAccountProvider.h"
#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/client/QorResourceLockServiceClientImplRemote.h"
#include "server/coordination/handles/RefCountLogsLock.h"
#include "server/coordination/interinstance/InterInstanceCommunicationClient.h"
#include "server/interinstance/InterInstanceCommunicationServer.h"
#include "server/interinstance/InterInstanceCommunicationService.h"
#include "server/interinstance/LocalCommunicationClient.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/coordination/locks/ResourceLockReaderWriterEmpty.h"
#include "server/datastores/cache/DatastoreMetadataCache.h"
#include "server/compaction/DeferredCompactionService.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/dedupecache/DedupeCacheServiceBuiltIn.h"
#include "server/dedupecache/DedupeCacheServiceRedis.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/concurrency/ExecutionQueueActivityService.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/events/EventService.h"
#include "server/foundation/files/DataFolderLock.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/util/LocalAddresses.h"
#include "server/foundation/util/SyncPoint.h"
#include "server/pipeline/chunking/DataChunker.h"
#include "server/redis/DedupeCacheClientFactory.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "server/datastores/validation/DataCompressor.h"
#include "server/pipeline/processing/DataProcessingService.h"
#include "server/pipeline/reading/DataReadingService.h"
#include "server/pipeline/writing/DataWritingService.h"
#include "server/dedupedfiles/formats/DeletionName.h"
#include "server/dedupedfiles/service/DedupedFileService.h"
#include "server/pipeline/writing/WriteSessionActiveDatastoreFinder.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/rawrecords/DedupeDataWriter.h"
#include "server/refcount/RefCountInlineProcessingService.h"
#include "server/refcount/RefCountLogService.h"
#include "server/refcount/RefCountLogServiceConfig.h"
#include "server/simplefiles/registry/FileSystemObjectsRegistryEmpty.h"
#include "server/simplefiles/registry/FileSystemObjectsRegistrySQLite.h"
#include "server/simplefiles/integrity/IntegrityCheckService.h"
#include "server/simplefiles/service/SimpleFileService.h"

#include <boost/uuid/uuid_io.hpp>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace QorServer {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;

constexpr uint64_t kAsmLogRotationSize = 1ull << 30;
constexpr uint64_t kAsmLogQueueLimit = 10000;
constexpr uint32_t kAsmLockClientSockets = 48;
constexpr uint32_t kAsmInterInstanceSockets = 16;
constexpr size_t kAsmLockCollections = 100;
constexpr uint32_t kAsmRegistryNone = 0;
constexpr uint32_t kAsmRegistrySQLite = 1;
// The queue type of a peer's log configuration: no queue of this server.
constexpr uint32_t kAsmForeignLogsQueueType = 11;
// The datastores storage type of datastores in local files.
constexpr uint32_t kAsmLocalFilesStorage = 1;
// The ref-count logs location type of logs in local files.
constexpr uint32_t kAsmLocalRefCountLogs = 1;
// The location type of cloud storage, the only other one a plug-in builds.
constexpr uint32_t kAsmCloudStorage = 2;

// A location type no plug-in builds fails the start in the plug-in, which
// cannot say which setting it read: refused here, naming the key.
void AsmCheckLocationType(const char* key, const char* jsonName, uint32_t value, const char* alsoAllowed = "") {
  if (value == kAsmLocalFilesStorage || value == kAsmCloudStorage) return;
  throw QorMisc::QorException(
      QorDataStructs::QorInvalidConfiguration,
      QorMisc::FormatString("%s (\"%s\" in JSON) is %u; it must be 1 (local files) or 2 (cloud storage)%s", key,
                            jsonName, value, alsoAllowed));
}

// Gives back what a failed assembly acquired, newest first: the plug-in's
// initialisation, the services built so far, then the process-wide
// statistics service and activity monitor (after the services, which may
// still count while they end). The process logger stays for the caller.
void AsmRollBack(std::unique_ptr<QorCore::ServiceContext> services, const AssemblyOutcome& outcome) noexcept {
  try {
    if (outcome.PluginApi != nullptr) ReleasePluginInitialization(*outcome.PluginApi);
  } catch (...) {
    // Nothing more can be done for a plug-in that fails to let go.
  }
  try {
    if (services) {
      StopFilesBackgroundWork(*services);
      StopCountsBackgroundWork(*services);
      StopStoresBackgroundWork(*services);
    }
    services.reset();
  } catch (...) {
  }
  if (outcome.StatisticsAcquired) QorMisc::StatService::ReleaseInstance();
  if (outcome.ActivityMonitorAcquired) QorMisc::ExecutionQueueActivityService::ReleaseInstance();
}

}  // namespace

std::mutex& StartMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<QorMisc::Filesystem::DataFolderLock> LockDataFolder(
    const QorMisc::IServiceConfiguration& configuration, uint8_t instanceId) {
  if (!configuration.GetRunningInSingleInstanceMode()) return nullptr;
  using Folder = QorMisc::Filesystem::DataFolderLock::Folder;
  std::vector<Folder> folders;
  if (!configuration.GetInstanceInfoDbPath().empty()) {
    const std::filesystem::path folder = std::filesystem::path(configuration.GetInstanceInfoDbPath()).parent_path();
    folders.push_back({folder.empty() ? "." : folder, "data folder", {}});
  }
  // The start removes what it takes for datastores a crash left behind in
  // these folders: a second server there would take the running one's
  // datastores being written for such leftovers.
  if (configuration.GetDatastoresStorageType() == kAsmLocalFilesStorage) {
    for (const QorMisc::StorageLocationParameters& location : configuration.GetStorageLocations()) {
      if (!location.DataPath.empty()) folders.push_back({location.DataPath, "storage folder", {}});
      if (!location.MetadataPath.empty()) folders.push_back({location.MetadataPath, "storage folder", {}});
    }
  }
  if (!configuration.GetActiveDatastoresStoragePath().empty()) {
    folders.push_back({configuration.GetActiveDatastoresStoragePath(), "active datastores folder", {}});
  }
  // The start clears or applies every log it finds below its logs path: a
  // second server there would take the running one's logs of acknowledged
  // references. The logs are the folder named by the configured text with
  // the instance id appended ("/x/rc" gives "/x/rc0"), which the clearing
  // removes whole: the lock goes beside it, named after it, so that servers
  // whose logs lie apart in one folder do not hold each other off.
  const std::string refCountLogs = configuration.GetReferenceCountLogsStoragePath();
  if (configuration.GetRefCountLogsLocationType() == kAsmLocalRefCountLogs && !refCountLogs.empty()) {
    const std::filesystem::path logs =
        std::filesystem::path(refCountLogs + std::to_string(instanceId)).lexically_normal();
    const std::filesystem::path folder = logs.parent_path();
    folders.push_back({folder.empty() ? "." : folder, "ref-count logs folder", logs.filename().string()});
  }
  // The start finishes the releases and deletes the files it finds waiting
  // in the deduped files' deletion folder, giving their references back in
  // its own datastores: a second server there would take the running one's
  // files and release their references in the wrong store. The lock goes in
  // the deletion folder, where no client name reaches, no listing looks and
  // no rename of the root moves it.
  const std::string dedupedFiles = configuration.GetDedupedFilesLocation();
  if (configuration.GetSimpleFilesLocationType() == kAsmLocalFilesStorage && !dedupedFiles.empty() &&
      !configuration.GetSimpleFilesLocation().empty()) {
    folders.push_back({std::filesystem::path(dedupedFiles) / QorCore::DedupedFileIo::GetDeletionFolderName(),
                       "deduped files folder", {}});
  }
  if (folders.empty()) return nullptr;
  return std::make_shared<QorMisc::Filesystem::DataFolderLock>(folders);
}

std::unique_ptr<QorApi::IStorageApi> StartServerWithHelper(
    QorPlugin::PluginManager& pluginManager, std::shared_ptr<QorMisc::IServiceConfigurationProvider> provider,
    uint32_t servicePort, const PluginSelection& selectPlugin) {
  std::lock_guard lock(StartMutex());
  if (selectPlugin) selectPlugin(pluginManager);
  return AssembleServer(pluginManager, std::move(provider), servicePort,
                        [](std::unique_ptr<QorCore::ServiceContext> services, AssemblyOutcome outcome, uint32_t port) {
                          return std::make_unique<QorServer>(std::move(services), std::move(outcome), port);
                        });
}

std::unique_ptr<QorServer> AssembleServer(QorPlugin::PluginManager& pluginManager,
                                          std::shared_ptr<QorMisc::IServiceConfigurationProvider> provider,
                                          uint32_t servicePort, const ServerMaker& makeServer,
                                          std::shared_ptr<QorMisc::Filesystem::DataFolderLock> dataFolder) {
  auto services = std::make_unique<QorCore::ServiceContext>();
  services->ConfigurationProvider = std::move(provider);
  services->PluginManager = &pluginManager;
  AssemblyOutcome outcome;
  outcome.DataFolder = std::move(dataFolder);
  try {
    QorServer::CreateEverything(servicePort, *services, outcome);
  } catch (...) {
    AsmRollBack(std::move(services), outcome);
    throw;
  }
  // The constructor destroys the services itself when it fails; what the
  // assembly acquired is given back here.
  const AssemblyOutcome acquired = outcome;
  try {
    return makeServer(std::move(services), std::move(outcome), servicePort);
  } catch (...) {
    AsmRollBack(nullptr, acquired);
    throw;
  }
}

void QorServer::CreateEverything(uint32_t servicePort, QorCore::ServiceContext& services, AssemblyOutcome& outcome) {
  auto& provider = *services.ConfigurationProvider;
  // The steps run in this order: each uses what the steps before it built, so a
  // new service goes after everything it uses.

  // Configuration, reloaded from its source; later steps read this snapshot.
  provider.Reload();
  const auto configuration = provider.GetConfiguration();

  // A path of the wrong kind: whichever host starts the server (the host
  // program checks first, spelling the members as its file does).
  try {
    QorMisc::CheckConfiguredPathKinds(*configuration, QorMisc::ConfigurationForm::Xml);
  } catch (const std::invalid_argument& e) {
    throw QorMisc::QorException(QorDataStructs::QorInvalidConfiguration, e.what());
  }

  // Each store's location type: every one is built at start.
  AsmCheckLocationType("DatastoresStorageType", "datastoresStorageType", configuration->GetDatastoresStorageType());
  if (configuration->GetRefCountLogsLocationType() != 0) {  // 0 reads as 2
    AsmCheckLocationType("RefCountLogsLocationType", "refCountLogsLocationType",
                         configuration->GetRefCountLogsLocationType(), ", or 0 (read as 2)");
  }
  AsmCheckLocationType("SimpleFilesLocationType", "simpleFilesLocationType",
                       configuration->GetSimpleFilesLocationType());
  AsmCheckLocationType("BuiltInDedupeCacheLocationType", "builtInDedupeCacheLocationType",
                       configuration->GetBuiltInDedupeCacheLocationType());

  // Datastores in local files with no folder to hold them: every write would
  // fail for want of space. Refused before anything is written.
  if (configuration->GetDatastoresStorageType() == kAsmLocalFilesStorage &&
      configuration->GetStorageLocations().empty()) {
    throw QorMisc::QorException(QorDataStructs::QorInvalidConfiguration,
                                "No storage location is configured: datastores in local files need at least one "
                                "in StorageLocations (\"storageLocations\" in JSON), each with an id, a data and a "
                                "metadata folder");
  }

  // One server per data folder: a second one stops here, before it has read
  // or written anything there (the log files included).
  if (!outcome.DataFolder) outcome.DataFolder = LockDataFolder(*configuration, provider.GetInstanceId());

  // The process logger, before anything that logs.
  QorLogger::LoggerConfiguration loggerConfiguration;
  loggerConfiguration.fileNamePattern = provider.GetLocalLogFilePath();
  loggerConfiguration.rotationSize = kAsmLogRotationSize;
  loggerConfiguration.minimalSeverity = 0;
  loggerConfiguration.queueLimit = kAsmLogQueueLimit;
  QorLogger::LogWriter::CreateInstance(loggerConfiguration);
  outcome.Logger = QorLogger::LogWriter::GetSharedInstance();
  for (const std::string& member : provider.GetUnknownMembers()) {
    QOR_LOG(LogService::QorLocalService, LogSeverity::Warning,
            "Configuration member \"%s\" is not known and is ignored", member);
  }

  // The global thread pool (throws when there is none), then the plug-in, which
  // attaches to the host's logger and pool.
  QorMisc::Concurrency::ThreadPool& pool = QorMisc::Concurrency::GetGlobalThreadPool();
  QorPlugin::IPluginApi* plugin = services.PluginManager->GetCurrentPluginApi();
  AcquirePluginInitialization(*plugin, QorPlugin::PluginInitialization(outcome.Logger, &pool));
  outcome.PluginApi = plugin;

  // Schedulers, execution-queue activity monitor, statistics.
  services.Scheduler = std::make_shared<QorMisc::ScheduledCall>();
  services.SecondScheduler = std::make_shared<QorMisc::ScheduledCall>();
  QorMisc::ExecutionQueueActivityService::AcquireInstance(services.Scheduler);
  outcome.ActivityMonitorAcquired = true;
  // Local files are needed from here on: the statistics file goes through them.
  services.LocalFileFactory = std::make_shared<QorMisc::Filesystem::FileFactory>();
  QorMisc::StatService::AcquireInstance(provider.GetStatisticsConfiguration(), services.Scheduler,
                                        services.LocalFileFactory);
  outcome.StatisticsAcquired = true;
  services.StatService = QorMisc::StatService::GetInstance();

  // The write sessions come late in the order; what is built before them finds
  // their live datastores through the structure.
  services.ActiveDatastoreFinder =
      std::make_shared<QorCore::WriteSessionActiveDatastoreFinder>(WireActiveDatastoreFinder(services));

  // The instance mode and the datastore settings that later steps share.
  const bool singleInstance = configuration->GetRunningInSingleInstanceMode();
  const QorMisc::DatastoreConfiguration datastoreConfiguration = provider.GetDatastoreConfiguration();

  // A registry database that does not exist yet means no server ran here
  // before: there is no earlier shutdown to judge.
  const std::string registryPath = configuration->GetInstanceInfoDbPath();
  std::error_code registryQuery;
  const bool firstStart = singleInstance && !registryPath.empty() &&
                          !std::filesystem::exists(registryPath, registryQuery) && !registryQuery;

  // Instance registry and space accounting from the plug-in.
  plugin->CreateInstanceInfoProvider(services.InstanceInfoProvider, &provider, WirePluginServices(services));
  plugin->CreateSpaceInfoRetriever(services.SpaceInfoRetriever, &provider, WirePluginServices(services));

  // The service's identity, and whether the previous run ended in order.
  // This and the other start-up log texts are what operators' log filters
  // match; kept as they stand, odd wording included.
  QOR_LOG(LogService::QorLocalService, LogSeverity::Info, "Service uuid is: %s",
          boost::uuids::to_string(services.InstanceInfoProvider->GetServiceUuid()).c_str());
  outcome.CleanShutdown = services.InstanceInfoProvider->WasCleanShutdown();

  // The chunker that cuts batches at the datastore size limit; the scheduler
  // frees the gather buffers it keeps once they sit idle.
  services.DataChunker =
      std::make_shared<QorCore::DataChunker>(datastoreConfiguration.DatastoreMaxSize, services.Scheduler);

  // Datastore metadata cache: restored after a clean shutdown, cleared
  // after anything else.
  auto metadataCache = std::make_shared<QorCore::DatastoreMetadataCache>(
      provider.GetDatastoreMetadataCacheConfiguration(), WireDatastoreMetadataCache(services));
  services.DatastoreMetadataCache = metadataCache;
  if (outcome.CleanShutdown) {
    try {
      metadataCache->Restore();
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "%s",
                        "Failed to restore datastore metadata cache from file");
    }
  } else if (firstStart) {
    metadataCache->Clear();
    QOR_LOG(LogService::QorLocalService, LogSeverity::Info, "First start in this data folder (%s was made now)",
            registryPath);
  } else {
    metadataCache->Clear();
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%s",
            "Datastore metadata cache has been cleared because of dirty shutdown");
  }

  // Storage accounts, the configured log level, the Redis dedupe cache
  // clients (made on every start, whichever cache is configured), the
  // work-item factory.
  services.StorageAccountProvider = std::make_shared<QorCore::StorageAccountProvider>(provider);
  outcome.Logger->SetMinimalSeverity(static_cast<int32_t>(configuration->GetLogLevel()));
  services.DedupeCacheClientFactory =
      std::make_shared<QorCore::DedupeCacheClientFactory>(WireDedupeCacheClientFactory(services));
  services.ExecutionQueueItemsFactory = std::make_shared<QorCore::ExecutionQueueItemsFactory>();

  // Datastore factory and compaction queue from the plug-in.
  plugin->CreateDatastoreFactory(services.DatastoreFactory, &provider, WirePluginServices(services));
  services.LateDatastoreFactory.Bind(*services.DatastoreFactory);
  plugin->CreateDatastoreCompactionQueue(services.DatastoreCompactionQueue, &provider, WirePluginServices(services));
  if (configuration->GetGeneratingRefCountLogsEnabled()) {
    QOR_LOG(LogService::QorLocalService, LogSeverity::Info, "Ref-count logs enabled. Storage type: %s.",
            provider.GetRefCountLogsLocationType() == 1 ? "filesystem" : "azure page blobs");
  }

  // Resource-lock client in the instance's mode.
  auto lockClient = std::make_shared<QorCore::QorResourceLock::QorResourceLockServiceClient>(
      WireQorResourceLockServiceClient(services), kAsmLockClientSockets,
      [](uint32_t sockets, QorMisc::IInstanceInfoProvider* registry)
          -> std::unique_ptr<QorCore::QorResourceLock::IQorResourceLockServiceClientImpl> {
        return std::make_unique<QorCore::QorResourceLock::QorResourceLockServiceClientImplRemote>(sockets, registry);
      });
  services.ResourceLockClient = lockClient;
  services.LateResourceLockClient.Bind(*lockClient);
  if (singleInstance) {
    lockClient->SwitchToSingleInstanceMode();
  } else {
    lockClient->SwitchToMultiInstanceMode();
  }
  QOR_LOG(LogService::QorLocalService, LogSeverity::Info, "Running in single instance mode set to %s",
          singleInstance ? "true" : "false");

  // Inter-instance clients: the local one hands this instance's own compaction
  // notices to its inter-instance service without the network.
  services.LocalCommunicationClient = std::make_shared<QorCore::InterInstanceCommunication::LocalCommunicationClient>(
      WireLocalCommunicationClient(services));
  services.InterInstanceCommunicationClient =
      std::make_shared<QorCore::InterInstanceCommunication::InterInstanceCommunicationClient>(
          provider.GetInstanceId(), kAsmInterInstanceSockets, WireInterInstanceCommunicationClient(services));

  // File factories of simple files and the built-in dedupe cache, from the
  // plug-in.
  plugin->CreateSimpleFilesFileFactory(services.SimpleFilesFileFactory, &provider, WirePluginServices(services));
  plugin->CreateBuiltInDedupeCacheFileFactory(services.BuiltInDedupeCacheFileFactory, &provider,
                                              WirePluginServices(services));

  // File-system objects registry; an unknown type is refused rather than
  // leaving a server whose flushes and shutdown find no registry.
  const uint32_t registryType = provider.GetFileSystemObjectsRegistryType();
  if (registryType == kAsmRegistryNone) {
    services.FileSystemObjectsRegistry = std::make_shared<QorCore::FileSystemObjectsRegistryEmpty>();
  } else if (registryType == kAsmRegistrySQLite) {
    services.FileSystemObjectsRegistry =
        std::make_shared<QorCore::FileSystemObjectsRegistrySQLite>(configuration->GetRegistryDbLocation());
  } else {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Unknown file system objects registry type %u", registryType),
        QorDataStructs::QorInvalidParameter);
  }

  // Simple files, listed in the registry from their creation. Without either
  // simple-files location the server keeps none: their operations answer 7.
  const std::string simpleFilesLocation = configuration->GetSimpleFilesLocation();
  const std::string simpleFilesLocalLocation = configuration->GetSimpleFilesTempLocalLocation();
  if (simpleFilesLocation.empty() && simpleFilesLocalLocation.empty()) {
    QOR_LOG(LogService::QorLocalService, LogSeverity::Warning, "%s",
            "Simple files are not available: SimpleFilesLocation is not configured");
  } else {
    services.SimpleFileService = std::make_shared<QorCore::SimpleFileService>(
        QorCore::SimpleFileServiceConfig{simpleFilesLocation, simpleFilesLocalLocation,
                                         provider.GetExecutionQueueSize(QorMisc::SimpleFileIo)},
        WireSimpleFiles(services));
  }

  // Record processing: the bridge to the processing library, then the service
  // that runs it on its own queue.
  services.DataCompressor = std::make_shared<QorCore::DataCompressor>(&configuration->GetCompressionAlgorithm());
  // The integrity check validates datastores through the compressor.
  services.IntegrityCheckService = std::make_shared<QorCore::IntegrityCheckService>(
      QorCore::IntegrityCheckServiceConfig{configuration->GetStorageLocations(), simpleFilesLocation},
      WireIntegrityCheck(services));
  services.DataProcessingService = std::make_shared<QorCore::DataProcessingService>(
      provider.GetExecutionQueueSize(QorMisc::DataProcessing), configuration->GetCompressionAlgorithm());

  // Pending dedupe cache, then the built-in or the Redis dedupe cache. The
  // Redis one connects every client of its pool now: an instance that cannot
  // be reached fails the start.
  services.PendingDedupeCache = std::make_shared<QorCore::PendingDedupeCache>();
  if (configuration->GetUseBuiltInDedupeCache()) {
    services.DedupeCacheService = std::make_shared<QorCore::DedupeCacheServiceBuiltIn>(
        provider.GetExecutionQueueSize(QorMisc::DedupeCache),
        QorCore::DedupeCacheServiceBuiltIn::Configuration::FromServiceConfiguration(*configuration),
        WireBuiltInDedupeCache(services));
    QOR_LOG(LogService::QorLocalService, LogSeverity::Info, "%s", "Will be using built-in dedupe cache");
  } else {
    services.DedupeCacheService = std::make_shared<QorCore::DedupeCacheServiceRedis>(
        provider.GetExecutionQueueSize(QorMisc::DedupeCache), WireRedisDedupeCache(services));
    QOR_LOG(LogService::QorLocalService, LogSeverity::Info, "%s", "Will be using remote redis-based dedupe cache");
  }

  // Write sessions and the data writing service.
  QorCore::WriteSessionHolder::Limits sessionLimits;
  sessionLimits.MaxSessions = configuration->GetMaxWriteSessions();
  sessionLimits.IdleMilliseconds = uint64_t{configuration->GetWriteSessionIdleSeconds()} * 1000;
  services.WriteSessionHolder = std::make_shared<QorCore::WriteSessionHolder>(
      configuration->GetMaxActiveDatastores(), WireWriteSessions(services), sessionLimits);
  services.DataWritingService = std::make_shared<QorCore::DataWritingService>(
      provider.GetExecutionQueueSize(QorMisc::DataWriting), WireDataWriting(services));

  // Lock table and inter-instance service (its listener comes with the
  // ref-count logs it stops for peers' compactions).
  auto readerWriter = std::make_shared<QorResourceLock::ResourceLockReaderWriterEmpty>();
  services.ResourceLockReaderWriter = readerWriter;
  services.ResourceLockContainer =
      std::make_shared<QorResourceLock::ResourceLockContainer>(*readerWriter, kAsmLockCollections);
  services.InterInstanceCommunicationService =
      std::make_shared<QorCore::InterInstanceCommunication::InterInstanceCommunicationService>(
          WireInterInstanceCommunicationService(services));
  services.LateInterInstanceService.Bind(*services.InterInstanceCommunicationService);

  // Reading, inline reference counting.
  services.DataReadingService = std::make_shared<QorCore::DataReadingService>(
      provider.GetExecutionQueueSize(QorMisc::DataReadingMain),
      provider.GetExecutionQueueSize(QorMisc::DataReadingDsIo), WireDataReading(services));
  services.RefCountInlineProcessingService = std::make_shared<QorCore::RefCountInlineProcessingService>(
      provider.GetExecutionQueueSize(QorMisc::InlineLogProcessingMain),
      provider.GetExecutionQueueSize(QorMisc::InlineLogProcessingDsIo), WireRefCountInlineProcessingService(services));

  // Foreign ref-count logs, the ref-count log files and their service. On
  // cloud storage or a slow disk this set-up takes its time.
  QOR_SYNC_POINT("QorServer::SettingUpRefCountLogs");
  plugin->CreateForeignRefCountLogsFactoryBuilder(services.ForeignRefCountLogsFactoryBuilder, &provider,
                                                  WirePluginServices(services));
  QorCore::RefCountLogServiceConfig refCountLogs;
  refCountLogs.QueueSize = provider.GetExecutionQueueSize(QorMisc::WriteRefCountLogs);
  refCountLogs.LogsPath = provider.GetReferenceCountLogsPath();
  refCountLogs.LocationType = provider.GetRefCountLogsLocationType();
  plugin->CreateRefCountLogsFileFactory(services.RefCountLogsFileFactory, &provider, WirePluginServices(services));
  auto refCountLogService =
      std::make_shared<QorCore::RefCountLogService>(refCountLogs, WireRefCountLogService(services));
  services.RefCountLogService = refCountLogService;
  services.LateRefCountLogService.Bind(*refCountLogService);

  // The inter-instance listener, once the logs it stops for a peer's
  // compaction are there to stop: before, a peer's compaction would be
  // granted with nothing stopped.
  if (configuration->GetStartInterInstanceListener()) {
    services.InterInstanceCommunicationServer =
        std::make_shared<QorCore::InterInstanceCommunication::InterInstanceCommunicationServer>(
            static_cast<int>(servicePort), WireInterInstanceCommunicationServer(services));
  }

  // Multi-instance mode only: the logs of a peer that went away are replayed here.
  if (!singleInstance) {
    services.InterInstanceCommunicationClient->SetNotificationCallback([&services](uint8_t instanceId) {
      QorCore::RefCountLogServiceConfig peer;
      peer.QueueSize = QorMisc::ExecutionQueueSize{0, kAsmForeignLogsQueueType};
      peer.LogsPath = services.ConfigurationProvider->GetReferenceCountLogsPath(instanceId);
      peer.LocationType = QorCore::RefCountLogServiceConfig::ltPageBlobs;
      peer.ConnectionString =
          services.StorageAccountProvider->GetNativeStorageAccountForInstance(instanceId).ConnectionString;
      services.RefCountLogService->ProcessForeignRefCountLogsSync(peer);
    });
  }

  // Dedupe cache migration, from the plug-in.
  plugin->CreateDedupeCacheMigrationService(services.DedupeCacheMigrationService, &provider,
                                            WirePluginServices(services));

  // The raw-record write path.
  services.DataWriter = std::make_shared<QorCore::DedupeDataWriter>(WireDedupeDataWriter(services),
                                                                    datastoreConfiguration.DatastoreMaxSize);

  // Until an orderly shutdown, the persisted flag reads as a crash.
  services.InstanceInfoProvider->ClearCleanShutdown();
  lockClient->ExplicitlyConnect();
  // This instance's ref-count logs are its own before any of them is read: a
  // peer that took the instance for gone may be replaying them, and holds
  // the lock until it is done.
  services.RefCountLogsLock =
      std::make_unique<QorCore::QorResourceLock::RefCountLogsLock>(*lockClient, provider.GetInstanceId());
  services.RefCountLogsLock->lock();

  // A release of a deleted deduped file that a crash cut short while it held
  // a datastore's lock is finished first: its recorded counts were taken
  // before whatever the leftover logs add to them.
  const std::string dedupedFilesLocation = configuration->GetDedupedFilesLocation();
  if (!dedupedFilesLocation.empty() && services.SimpleFileService) {
    QorCore::DedupedFileService::FinishInterruptedReleases(dedupedFilesLocation, WireDedupedFileService(services));
  }

  // Logs a crash left behind are applied before anything is written;
  // without datastores there is nothing to apply them to.
  if (services.DatastoreFactory->HasDatastores()) {
    refCountLogService->ProcessLeftoverRefCountLogs();
  } else {
    refCountLogService->ClearRefCountLogs();
  }
  refCountLogService->StartRefCountLogsProcessing();

  // Deferred compaction, whose threads start with it: only now that the
  // counts a crash left are whole again. Before, a stored count may read 0
  // for a record an interrupted release or a leftover log still raises, and
  // a compaction would erase it (however long the set-up above takes).
  services.DeferredCompactionService = std::make_shared<QorCore::DeferredCompactionService>(
      QorCore::DeferredCompactionServiceConfiguration{}, WireDeferredCompactionService(services));

  // Deduped files, kept through the simple file service. Built once the
  // logs a crash left are applied: its deletion thread releases references
  // of files left in the deletion folder right away. Without a location (or
  // without simple files) their operations answer 7.
  if (dedupedFilesLocation.empty() || !services.SimpleFileService) {
    QOR_LOG(LogService::QorLocalService, LogSeverity::Warning, "%s",
            "Deduped files are not available: DedupedFilesLocation or SimpleFilesLocation is not configured");
  } else {
    services.DedupedFileService = std::make_shared<QorCore::DedupedFileService>(
        provider.GetExecutionQueueSize(QorMisc::DedupedFileIo), dedupedFilesLocation, WireDedupedFileService(services));
  }

  // The facade, over everything above.
  services.WorkflowExecutionService =
      std::make_shared<QorCore::WorkflowExecutionService>(WireWorkflowExecutionService(services));

  // Event log.
  auto events = std::make_shared<QorCore::EventService>(configuration->GetEventsDbPath());
  services.EventService = events;
  events->AddInformationEvent("Storage service started.");

  // Periodic work: space-info updates and the metadata cache's cleanup.
  services.SpaceInfoRetriever->StartPeriodicUpdate();
  metadataCache->StartCacheCleanup();
  // Last, so that no failed start leaves the logger feeding a destroyed event
  // log.
  outcome.Logger->AddSink(events.get());
}

QorServer::QorServer(std::unique_ptr<QorCore::ServiceContext> services, AssemblyOutcome outcome,
                     uint32_t servicePort)
    : services_(std::move(services)), outcome_(std::move(outcome)), servicePort_(servicePort) {
  try {
    instanceId_ = services_->ConfigurationProvider->GetInstanceId();
    // Taken by the assembly before the leftover logs were read.
    refCountLogsLock_ = std::move(services_->RefCountLogsLock);
    QOR_ASSERT(refCountLogsLock_ != nullptr);

    try {
      localAddress_ = QorMisc::PickLocalAddress(QorMisc::GetLocalIpv4Addresses());
    } catch (const std::exception& e) {
      // A host name that does not resolve must not keep a single server from
      // starting; other instances then know it by the loopback address.
      localAddress_ = "127.0.0.1";
      QOR_LOG_EXCEPTION(LogService::QorLocalService, LogSeverity::Warning, e,
                        "Local addresses could not be read; using %s", localAddress_.c_str());
    }
    services_->InstanceInfoProvider->WriteServiceConfig(QorMisc::ServiceConfig{servicePort_, localAddress_, instanceId_});
    // From here a missing record means a take-over, also within the lock
    // back-end's first keep-alive period.
    services_->ResourceLockClient->OwnRecordStored();
    QOR_LOG(LogService::QorLocalService, LogSeverity::Info, "Wrote instance info id %d address %s port %d to table",
            static_cast<int>(instanceId_), localAddress_.c_str(), static_cast<int>(servicePort_));
    services_->InterInstanceCommunicationClient->BroadcastThisInstanceStarted();
    QOR_LOG(LogService::QorLocalService, LogSeverity::Info, "%s", "QOR service started.");
  } catch (...) {
    // No orderly shutdown for a server that never ran: the lock's callbacks go
    // before the lock client, the logger stops feeding the event log, and the
    // background threads (the deduped files' deletion and the dedupe cache's
    // periodic persist among them) end while every service they use exists; the
    // services end with this object, and the start helper gives back what the
    // assembly acquired.
    refCountLogsLock_.reset();
    if (services_->EventService && outcome_.Logger) outcome_.Logger->RemoveSink(services_->EventService.get());
    StopFilesBackgroundWork(*services_);
    StopCountsBackgroundWork(*services_);
    StopStoresBackgroundWork(*services_);
    throw;
  }
}

}  // namespace QorServer
