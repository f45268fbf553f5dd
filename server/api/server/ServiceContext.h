#pragma once
// The services structure: one pointer to each service of a running server;
// the storage API object owns it. No service receives it: each takes a struct
// of the services it uses, filled from this one by the assembly's wiring.
// The server assembly fills it in a fixed order at start-up and destroys it
// after the orderly shutdown.
//
// Ownership: every member except the two plain pointers (plug-in manager,
// statistics service) owns its service. Owned members are std::shared_ptr so
// that the structure can be built, filled and destroyed by any file of this
// area (its tests included) with only the services' names declared here: the
// deleter comes from whoever stored the service. Only this area uses it; the
// areas below never see it. Services keep only a
// plain pointer to the structure, never a copy of a member's ownership. All
// members are null after construction, and an area's step fills the members
// of its services; a member may stay null where the assembly says so
// (simple file service, deduped file service, file-system objects registry,
// foreign ref-count-logs factory builder, inter-instance server).
//
// Destruction deletes the owned services in reverse member order (from the
// active-datastore finder and the space-info retriever back to the workflow
// execution service and the data compressor); Reset in ServiceContext.cpp
// spells that order out. The member order is therefore the destruction order,
// and a service ends before the services it works through: its member is
// declared after theirs (the facade and the inter-instance service and client
// excepted: they reach services declared after them, and the orderly shutdown
// ends their work first). Keep it so, and add a new member (with its line in
// Reset) where its service must end. Each member is
// null before its service's destructor runs, so a service that still reads
// the structure finds the ones destroyed before it null. A service given its
// own struct of services holds references instead: its destructor must call
// none of them, and its background work must have ended (the orderly
// shutdown stops it) before Reset runs.
//
// Some services reach one built after them through a late-bound edge kept here
// (the ref-count log service, the inter-instance service, the datastore
// factory, the resource-lock client): the assembly binds
// each once its target exists, and Reset unbinds it just before the target
// ends, so a user sees it absent from then on.
//
// Thread safety: filled and emptied by one thread (assembly, shutdown) while no
// service runs; read concurrently in between.

#include "server/coordination/handles/RefCountLogsLock.h"
#include "server/foundation/util/LateBound.h"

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
class IDedupeDataWriter;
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

  // The bridge to the record-processing library (keys, compression,
  // encryption). It uses no other service and ends last: the facade, the
  // compactions, the integrity check and the deduped files work through it.
  std::shared_ptr<IDataCompressor> DataCompressor;
  // The file-system objects registry. May stay null for an unknown registry
  // type. Held with Stop, which the shutdown calls. It uses no service and
  // ends after every one that lists objects in it (the simple files, the
  // integrity check, the write sessions, the compactions, the dedupe cache,
  // the facade).
  std::shared_ptr<IFileSystemObjectsRegistryInternal> FileSystemObjectsRegistry;
  // Files on the local disk. It uses no service and ends after the metadata
  // cache, the simple files and the plug-in's objects that work through it.
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> LocalFileFactory;
  // The storage API facade behind the server object (its internal view).
  std::shared_ptr<IWorkflowExecutionServiceInternal> WorkflowExecutionService;
  // Hands this instance's own compaction notices to the inter-instance
  // service (through a late-bound edge, unbound when that service ends).
  std::shared_ptr<InterInstanceCommunication::ILocalCommunicationClient> LocalCommunicationClient;
  // Tells other instances of start, stop and compaction; the inter-instance
  // service and the listener answer through it, so it ends after them.
  std::shared_ptr<InterInstanceCommunication::IInterInstanceCommunicationClient> InterInstanceCommunicationClient;
  // Answers other instances' notices.
  std::shared_ptr<InterInstanceCommunication::InterInstanceCommunicationService> InterInstanceCommunicationService;
  // The inter-instance listener; null unless "StartInterInstanceListener".
  std::shared_ptr<InterInstanceCommunication::InterInstanceCommunicationServer> InterInstanceCommunicationServer;
  // The configuration; set by the start step before the services are assembled.
  std::shared_ptr<QorMisc::IServiceConfigurationProvider> ConfigurationProvider;
  // The instance registry, from the storage plug-in.
  std::shared_ptr<QorMisc::IInstanceInfoProvider> InstanceInfoProvider;
  // The scheduler of the periodic work (statistics, activity monitor,
  // metadata cache cleanup, write-session timers, built-in dedupe cache).
  std::shared_ptr<QorMisc::ScheduledCall> Scheduler;
  // The second scheduler (the cloud plug-in's periodic work).
  std::shared_ptr<QorMisc::ScheduledCall> SecondScheduler;
  // Creates and opens datastores; from the storage plug-in.
  std::shared_ptr<IDatastoreFactory> DatastoreFactory;
  // Named reader/writer locks of datastores, ref-count logs and tables.
  std::shared_ptr<QorResourceLock::IQorResourceLockServiceClient> ResourceLockClient;
  // This instance's hold on its own ref-count logs, taken before the logs a
  // crash left are read; the server takes it over once it runs.
  std::unique_ptr<QorResourceLock::RefCountLogsLock> RefCountLogsLock;
  // Record processing (dedupe keys, compression and encryption, restore,
  // checksum validation) on its own execution queue.
  std::shared_ptr<IDataProcessingService> DataProcessingService;
  // The dedupe cache service (key to record id): built-in or Redis.
  std::shared_ptr<IDedupeCacheService> DedupeCacheService;
  // Writes chunks of new records into the write sessions' active datastores.
  std::shared_ptr<IDataWritingService> DataWritingService;
  // Creates every execution-queue work item.
  std::shared_ptr<IExecutionQueueItemsFactory> ExecutionQueueItemsFactory;
  // Reads records' metadata and data from datastores.
  std::shared_ptr<IDataReadingService> DataReadingService;
  // Changes reference counts in the datastores directly (no logs).
  std::shared_ptr<IRefCountInlineProcessingService> RefCountInlineProcessingService;
  // Writes, replays and applies the ref-count logs.
  std::shared_ptr<IRefCountLogService> RefCountLogService;
  // Compacts, in the background, the datastores in the global compaction queue.
  std::shared_ptr<IDeferredCompactionService> DeferredCompactionService;
  // Dedupe cache migration; from the storage plug-in.
  std::shared_ptr<IDedupeCacheMigrationService> DedupeCacheMigrationService;
  // The storage plug-in's file factory of simple files; it ends after the
  // simple file service, the integrity check and the deduped files that work
  // through it.
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> SimpleFilesFileFactory;
  // Simple files; null when the configuration names no simple-files location.
  std::shared_ptr<ISimpleFileService> SimpleFileService;
  // The integrity check. The shutdown ends it first: a run reads datastores
  // through services that end before it in this order.
  std::shared_ptr<IIntegrityCheckService> IntegrityCheckService;
  // Cuts deduplicated batches at the datastore size limit; ends after the
  // raw-record write path that works through it.
  std::shared_ptr<IDataChunker> DataChunker;
  // The raw-record write path (DedupeDataWriter, in the raw-records area).
  std::shared_ptr<IDedupeDataWriter> DataWriter;
  // Deduped files; null without deduped- or simple-files location.
  std::shared_ptr<IDedupedFileService> DedupedFileService;
  // Datastores' metadata, cached in memory and spilled to the local disk.
  std::shared_ptr<IDatastoreMetadataCache> DatastoreMetadataCache;
  // The cloud storage accounts, by account id and by instance.
  std::shared_ptr<IStorageAccountProvider> StorageAccountProvider;
  // Makes the clients of the Redis dedupe cache; built on every start.
  std::shared_ptr<IDedupeCacheClientFactory> DedupeCacheClientFactory;
  // The global compaction queue, from the storage plug-in.
  std::shared_ptr<IDatastoreCompactionQueue> DatastoreCompactionQueue;
  // File factories from the storage plug-in: ref-count logs, built-in dedupe
  // cache (simple files' above).
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> RefCountLogsFileFactory;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> BuiltInDedupeCacheFileFactory;
  // Opens another instance's ref-count logs; from the storage plug-in, null
  // with the local-file plug-in.
  std::shared_ptr<IForeignRefCountLogsFactoryBuilder> ForeignRefCountLogsFactoryBuilder;
  // Per write session, the keys and ids of records in datastores not yet
  // committed, which the dedupe cache does not know yet.
  std::shared_ptr<IPendingDedupeCache> PendingDedupeCache;
  // The write-session registry.
  std::shared_ptr<::QorCore::WriteSessionHolder> WriteSessionHolder;
  // The inter-instance service's lock table and its (empty) persistence.
  std::shared_ptr<::QorResourceLock::IResourceLockReaderWriter> ResourceLockReaderWriter;
  std::shared_ptr<::QorResourceLock::ResourceLockContainer> ResourceLockContainer;
  // The event log; ended early in the shutdown.
  std::shared_ptr<IEventService> EventService;
  // Free space of the storage locations; from the storage plug-in.
  std::shared_ptr<QorMisc::ISpaceInfoRetriever> SpaceInfoRetriever;
  // Not owned: the start step's plug-in manager.
  QorPlugin::PluginManager* PluginManager = nullptr;
  // Not owned: the process statistics service.
  QorMisc::IStatService* StatService = nullptr;
  // Finds a live active datastore in the write sessions. Set before the
  // storage plug-in builds its datastore factory, which is built before the
  // write sessions are, so that reads reach datastores still being written.
  std::shared_ptr<IActiveDatastoreFinder> ActiveDatastoreFinder;

  // Late-bound edges to RefCountLogService (from the inter-instance service),
  // InterInstanceCommunicationService (from the local communication client),
  // DatastoreFactory (from the cloud plug-in's space information) and
  // ResourceLockClient (from the cloud plug-in's compaction queue).
  QorMisc::LateBound<IRefCountLogService> LateRefCountLogService;
  QorMisc::LateBound<InterInstanceCommunication::InterInstanceCommunicationService> LateInterInstanceService;
  QorMisc::LateBound<IDatastoreFactory> LateDatastoreFactory;
  QorMisc::LateBound<QorResourceLock::IQorResourceLockServiceClient> LateResourceLockClient;
};

}  // namespace QorCore
