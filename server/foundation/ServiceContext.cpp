#include "server/foundation/ServiceContext.h"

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
  DataCompressor.reset();
  ResourceLockContainer.reset();
  ResourceLockReaderWriter.reset();
  WriteSessionHolder.reset();
  PendingDedupeCache.reset();
  FileSystemObjectsRegistry.reset();
  ForeignRefCountLogsFactoryBuilder.reset();
  LocalFileFactory.reset();
  BuiltInDedupeCacheFileFactory.reset();
  RefCountLogsFileFactory.reset();
  SimpleFilesFileFactory.reset();
  LocalCommunicationClient.reset();
  DatastoreCompactionQueue.reset();
  DedupeCacheClientFactory.reset();
  StorageAccountProvider.reset();
  DatastoreMetadataCache.reset();
  DataChunker.reset();
  DedupedFileService.reset();
  DataWriter.reset();
  IntegrityCheckService.reset();
  SimpleFileService.reset();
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
  ResourceLockClient.reset();
  DatastoreFactory.reset();
  SecondScheduler.reset();
  Scheduler.reset();
  InstanceInfoProvider.reset();
  ConfigurationProvider.reset();
  InterInstanceCommunicationClient.reset();
  LateInterInstanceService.Unbind();
  InterInstanceCommunicationService.reset();
  WorkflowExecutionService.reset();
}

}  // namespace QorCore
