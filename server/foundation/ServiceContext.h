#pragma once
// The services structure: one pointer to each service of a running server.
// Every service receives it and reaches the others through it; the storage API
// object owns it. The server assembly fills it in a fixed order at start-up
// and destroys it after the orderly shutdown.
//
// Ownership: every member except the last two owns its service. Owned members
// are std::shared_ptr so that the structure can be built, filled and destroyed
// from any area (plug-ins and tests included) with only the services' names
// declared here: the deleter comes from whoever stored the service. Services
// keep only a plain pointer to the structure, never a copy of a member's
// ownership. All members are null after construction, and an area's step
// fills the members of its services; a member may stay null where the
// assembly says so (integrity check, file-system objects registry, foreign
// ref-count-logs factory builder, inter-instance server).
//
// Destruction deletes the owned services in reverse member order (from the
// space-info retriever back to the workflow execution service). Each member is
// null before its service's destructor runs, so a service destroyed later
// finds the ones destroyed before it null, never dangling.
//
// Thread safety: filled and emptied by one thread (assembly, shutdown) while no
// service runs; read concurrently in between.

#include <memory>

namespace QorMisc {
class IServiceConfigurationProvider;
class IInstanceInfoProvider;
class ScheduledCall;
class ISpaceInfoRetriever;
class IStatService;
namespace Filesystem {
class IFileFactory;
}  // namespace Filesystem
}  // namespace QorMisc

namespace QorCore {
class IWorkflowExecutionServiceInternal;
class IDatastoreFactory;
class IDataProcessingService;
class IDedupeCacheService;
class IDataWritingService;
class IExecutionQueueItemsFactory;
class IDataReadingService;
class IRefCountInlineProcessingService;
class IRefCountLogService;
class IDeferredCompactionService;
class IDedupeCacheMigrationService;
class ISimpleFileService;
class IIntegrityCheckService;
class DedupeDataWriter;
class IDedupedFileService;
class IDataChunker;
class IDatastoreMetadataCache;
class IStorageAccountProvider;
class IDedupeCacheClientFactory;
class IDatastoreCompactionQueue;
class IForeignRefCountLogsFactoryBuilder;
class IFileSystemObjectsRegistryInternal;
class IPendingDedupeCache;
class WriteSessionHolder;
class IDataCompressor;
class IEventService;
class IActiveDatastoreFinder;
namespace InterInstanceCommunication {
class InterInstanceCommunicationService;
class InterInstanceCommunicationServer;
class IInterInstanceCommunicationClient;
class ILocalCommunicationClient;
}  // namespace InterInstanceCommunication
namespace QorResourceLock {
class IQorResourceLockServiceClient;
}  // namespace QorResourceLock
}  // namespace QorCore

namespace QorResourceLock {
class IResourceLockReaderWriter;
class ResourceLockContainer;
}  // namespace QorResourceLock

namespace QorPlugin {
class PluginManager;
}  // namespace QorPlugin

namespace QorCore {

struct ServiceContext {
  ServiceContext() = default;
  ~ServiceContext();
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  // Deletes the owned services in reverse member order, as the destructor
  // does; the shutdown may call it to end them at a chosen moment.
  void Reset();

  // 1. The storage API facade behind the server object (its internal view).
  std::shared_ptr<IWorkflowExecutionServiceInternal> WorkflowExecutionService;
  // 2. Answers other instances' notices.
  std::shared_ptr<InterInstanceCommunication::InterInstanceCommunicationService> InterInstanceCommunicationService;
  // 3. The inter-instance listener; null unless "StartInterInstanceListener".
  std::shared_ptr<InterInstanceCommunication::InterInstanceCommunicationServer> InterInstanceCommunicationServer;
  // 4. Tells other instances of start, stop and compaction.
  std::shared_ptr<InterInstanceCommunication::IInterInstanceCommunicationClient> InterInstanceCommunicationClient;
  // 5. Set by the start step before the services are assembled.
  std::shared_ptr<QorMisc::IServiceConfigurationProvider> ConfigurationProvider;
  // 6. The instance registry, from the storage plug-in.
  std::shared_ptr<QorMisc::IInstanceInfoProvider> InstanceInfoProvider;
  // 7. The scheduler of the periodic work (statistics, activity monitor,
  // metadata cache cleanup, write-session timers, built-in dedupe cache).
  std::shared_ptr<QorMisc::ScheduledCall> Scheduler;
  // 8. The second scheduler (the cloud plug-in's periodic work).
  std::shared_ptr<QorMisc::ScheduledCall> SecondScheduler;
  // 9. From the storage plug-in.
  std::shared_ptr<IDatastoreFactory> DatastoreFactory;
  // 10. Named reader/writer locks of datastores, ref-count logs and tables.
  std::shared_ptr<QorResourceLock::IQorResourceLockServiceClient> ResourceLockClient;
  // 11.
  std::shared_ptr<IDataProcessingService> DataProcessingService;
  // 12. Built-in or Redis.
  std::shared_ptr<IDedupeCacheService> DedupeCacheService;
  // 13.
  std::shared_ptr<IDataWritingService> DataWritingService;
  // 14. Creates every execution-queue work item.
  std::shared_ptr<IExecutionQueueItemsFactory> ExecutionQueueItemsFactory;
  // 15.
  std::shared_ptr<IDataReadingService> DataReadingService;
  // 16.
  std::shared_ptr<IRefCountInlineProcessingService> RefCountInlineProcessingService;
  // 17.
  std::shared_ptr<IRefCountLogService> RefCountLogService;
  // 18.
  std::shared_ptr<IDeferredCompactionService> DeferredCompactionService;
  // 19. From the storage plug-in.
  std::shared_ptr<IDedupeCacheMigrationService> DedupeCacheMigrationService;
  // 20.
  std::shared_ptr<ISimpleFileService> SimpleFileService;
  // 21. May stay null when its construction fails.
  std::shared_ptr<IIntegrityCheckService> IntegrityCheckService;
  // 22. The raw-record write path.
  std::shared_ptr<DedupeDataWriter> DataWriter;
  // 23.
  std::shared_ptr<IDedupedFileService> DedupedFileService;
  // 24. Cuts deduplicated batches at the datastore size limit.
  std::shared_ptr<IDataChunker> DataChunker;
  // 25.
  std::shared_ptr<IDatastoreMetadataCache> DatastoreMetadataCache;
  // 26.
  std::shared_ptr<IStorageAccountProvider> StorageAccountProvider;
  // 27.
  std::shared_ptr<IDedupeCacheClientFactory> DedupeCacheClientFactory;
  // 28. The global compaction queue, from the storage plug-in.
  std::shared_ptr<IDatastoreCompactionQueue> DatastoreCompactionQueue;
  // 29.
  std::shared_ptr<InterInstanceCommunication::ILocalCommunicationClient> LocalCommunicationClient;
  // 30-32. File factories from the storage plug-in.
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> SimpleFilesFileFactory;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> RefCountLogsFileFactory;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> BuiltInDedupeCacheFileFactory;
  // 33. Files on the local disk.
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> LocalFileFactory;
  // 34. From the storage plug-in; null with the local-file plug-in.
  std::shared_ptr<IForeignRefCountLogsFactoryBuilder> ForeignRefCountLogsFactoryBuilder;
  // 35. May stay null for an unknown registry type. Held with Stop, which the
  // shutdown calls.
  std::shared_ptr<IFileSystemObjectsRegistryInternal> FileSystemObjectsRegistry;
  // 36.
  std::shared_ptr<IPendingDedupeCache> PendingDedupeCache;
  // 37. The write-session registry.
  std::shared_ptr<::QorCore::WriteSessionHolder> WriteSessionHolder;
  // 38-39. The inter-instance service's lock table and its (empty) persistence.
  std::shared_ptr<::QorResourceLock::IResourceLockReaderWriter> ResourceLockReaderWriter;
  std::shared_ptr<::QorResourceLock::ResourceLockContainer> ResourceLockContainer;
  // 40.
  std::shared_ptr<IDataCompressor> DataCompressor;
  // 41. The event log; ended early in the shutdown.
  std::shared_ptr<IEventService> EventService;
  // 42. From the storage plug-in.
  std::shared_ptr<QorMisc::ISpaceInfoRetriever> SpaceInfoRetriever;
  // 43. Not owned: the start step's plug-in manager.
  QorPlugin::PluginManager* PluginManager = nullptr;
  // 44. Not owned: the process statistics service.
  QorMisc::IStatService* StatService = nullptr;
  // Finds a live active datastore in the write sessions. Set before the
  // storage plug-in builds its datastore factory, which is built before the
  // write sessions are, so that reads reach datastores still being written.
  std::shared_ptr<IActiveDatastoreFinder> ActiveDatastoreFinder;
};

}  // namespace QorCore
