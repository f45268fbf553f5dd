#include "server/api/server/ServiceContext.h"

namespace QorCore {

ServiceContext::~ServiceContext() { Reset(); }

void ServiceContext::Reset() {
  // shared_ptr::reset empties the member before the service's destructor runs.
  // The inter-instance listener stops first: its io threads reach the
  // inter-instance service and client, the lock container and the ref-count
  // logs, which all go below.
  InterInstanceCommunicationServer.reset();
  ActiveDatastoreFinder.reset();
  SpaceInfoRetriever.reset();
  EventService.reset();
  ResourceLockContainer.reset();
  ResourceLockReaderWriter.reset();
  WriteSessionHolder.reset();
  PendingDedupeCache.reset();
  ForeignRefCountLogsFactoryBuilder.reset();
  BuiltInDedupeCacheFileFactory.reset();
  RefCountLogsFileFactory.reset();
  DatastoreCompactionQueue.reset();
  DedupeCacheClientFactory.reset();
  StorageAccountProvider.reset();
  DatastoreMetadataCache.reset();
  DedupedFileService.reset();
  DataWriter.reset();
  DataChunker.reset();
  IntegrityCheckService.reset();
  SimpleFileService.reset();
  SimpleFilesFileFactory.reset();
  DedupeCacheMigrationService.reset();
  DeferredCompactionService.reset();
  LateRefCountLogService.Unbind();
  RefCountLogService.reset();
  RefCountInlineProcessingService.reset();
  DataReadingService.reset();
  ExecutionQueueItemsFactory.reset();
  DataWritingService.reset();
  DedupeCacheService.reset();
  DataProcessingService.reset();
  // Let go of once nothing of this instance writes its logs any more.
  RefCountLogsLock.reset();
  LateResourceLockClient.Unbind();
  ResourceLockClient.reset();
  LateDatastoreFactory.Unbind();
  DatastoreFactory.reset();
  SecondScheduler.reset();
  Scheduler.reset();
  InstanceInfoProvider.reset();
  ConfigurationProvider.reset();
  LateInterInstanceService.Unbind();
  InterInstanceCommunicationService.reset();
  InterInstanceCommunicationClient.reset();
  LocalCommunicationClient.reset();
  WorkflowExecutionService.reset();
  LocalFileFactory.reset();
  FileSystemObjectsRegistry.reset();
  DataCompressor.reset();
}

}  // namespace QorCore
