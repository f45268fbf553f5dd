#include "server/api/server/wiring/CountsWiring.h"

#include "server/config/IServiceConfigurationProvider.h"
#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/coordination/interinstance/IInterInstanceCommunicationClient.h"
#include "server/coordination/interinstance/ILocalCommunicationClient.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/compaction/IDeferredCompactionService.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/datastores/validation/IDataCompressor.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/interinstance/InterInstanceCommunicationService.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/refcount/IForeignRefCountLogsFactoryBuilder.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/refcount/IRefCountLogService.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"

#include <memory>
#include <string>

namespace QorServer {

namespace {

// The service a member holds; a missing one is a fault of the assembly's order.
template <typename T>
T& CountsRequired(const std::shared_ptr<T>& member, const char* name) {
  if (!member) throw QorMisc::InvalidOperationException(std::string("The services lack ") + name);
  return *member;
}

// The internal view of a service that must offer one.
template <typename Internal, typename T>
Internal& CountsInternal(const std::shared_ptr<T>& member, const char* name) {
  auto* internal = dynamic_cast<Internal*>(&CountsRequired(member, name));
  if (internal == nullptr) throw QorMisc::InvalidOperationException(std::string("The services lack ") + name);
  return *internal;
}

QorCore::RefCountTargetServices WireRefCountTargets(QorCore::ServiceContext& services) {
  return QorCore::RefCountTargetServices{
      CountsRequired(services.ResourceLockClient, "the resource-lock client"),
      CountsRequired(services.WriteSessionHolder, "the write sessions"),
      CountsRequired(services.DatastoreMetadataCache, "the datastore metadata cache"),
      CountsRequired(services.DatastoreFactory, "the datastore factory"),
  };
}

QorCore::CompactionServices WireCompaction(QorCore::ServiceContext& services) {
  return QorCore::CompactionServices{
      .Configuration = CountsRequired(services.ConfigurationProvider, "the configuration"),
      .Locks = CountsRequired(services.ResourceLockClient, "the resource-lock client"),
      .Peers = CountsRequired(services.InterInstanceCommunicationClient, "the inter-instance client"),
      .Datastores = CountsRequired(services.DatastoreFactory, "the datastore factory"),
      .MetadataCache = CountsRequired(services.DatastoreMetadataCache, "the datastore metadata cache"),
      .Registry = CountsRequired(services.FileSystemObjectsRegistry, "the file-system objects registry"),
      .Compressor = CountsRequired(services.DataCompressor, "the data compressor"),
      .Stats = services.StatService,
  };
}

}  // namespace

QorCore::QorResourceLock::QorResourceLockServiceClientServices WireQorResourceLockServiceClient(
    QorCore::ServiceContext& services) {
  return {&CountsRequired(services.InstanceInfoProvider, "the instance registry")};
}

QorCore::InterInstanceCommunication::LocalCommunicationClientServices WireLocalCommunicationClient(
    QorCore::ServiceContext& services) {
  return {services.LateInterInstanceService};
}

QorCore::InterInstanceCommunication::InterInstanceCommunicationClientServices WireInterInstanceCommunicationClient(
    QorCore::ServiceContext& services) {
  return {
      CountsRequired(services.InstanceInfoProvider, "the instance registry"),
      CountsRequired(services.ResourceLockClient, "the resource-lock client"),
      CountsRequired(services.LocalCommunicationClient, "the local communication client"),
  };
}

QorCore::InterInstanceCommunication::InterInstanceCommunicationServices WireInterInstanceCommunicationService(
    QorCore::ServiceContext& services) {
  return {
      CountsRequired(services.ResourceLockContainer, "the lock container"),
      CountsRequired(services.DatastoreMetadataCache, "the datastore metadata cache"),
      CountsRequired(services.InterInstanceCommunicationClient, "the inter-instance client"),
      services.LateRefCountLogService,
  };
}

QorCore::InterInstanceCommunication::InterInstanceCommunicationServerServices WireInterInstanceCommunicationServer(
    QorCore::ServiceContext& services) {
  return {
      CountsRequired(services.InterInstanceCommunicationService, "the inter-instance service"),
      CountsRequired(services.InstanceInfoProvider, "the instance registry"),
      CountsRequired(services.InterInstanceCommunicationClient, "the inter-instance client"),
  };
}

QorCore::RefCountInlineServices WireRefCountInlineProcessingService(QorCore::ServiceContext& services) {
  return QorCore::RefCountInlineServices{
      .Compaction = WireCompaction(services),
      .Sessions = CountsRequired(services.WriteSessionHolder, "the write sessions"),
      .WorkItems = CountsRequired(services.ExecutionQueueItemsFactory, "the work-item factory"),
      .DedupeCache = CountsRequired(services.DedupeCacheService, "the dedupe cache service"),
      .CompactionQueue = CountsRequired(services.DatastoreCompactionQueue, "the compaction queue"),
  };
}

QorCore::DeferredCompactionServices WireDeferredCompactionService(QorCore::ServiceContext& services) {
  return QorCore::DeferredCompactionServices{
      .Compaction = WireCompaction(services),
      .CompactionQueue = CountsRequired(services.DatastoreCompactionQueue, "the compaction queue"),
      .WorkItems = CountsRequired(services.ExecutionQueueItemsFactory, "the work-item factory"),
      .DedupeCache = CountsRequired(services.DedupeCacheService, "the dedupe cache service"),
  };
}

QorCore::RefCountLogServices WireRefCountLogService(QorCore::ServiceContext& services) {
  return QorCore::RefCountLogServices{
      .LogFiles = CountsRequired(services.RefCountLogsFileFactory, "the ref-count log file factory"),
      .DataReading =
          CountsInternal<QorCore::IDataReadingServiceInternal>(services.DataReadingService, "the data reading service"),
      .WorkItems = CountsRequired(services.ExecutionQueueItemsFactory, "the work-item factory"),
      .InlineCounting = CountsInternal<QorCore::IRefCountInlineProcessingServiceInternal>(
          services.RefCountInlineProcessingService, "inline reference counting"),
      .Targets = WireRefCountTargets(services),
      .ForeignLogs = services.ForeignRefCountLogsFactoryBuilder.get(),
      .Stats = services.StatService,
  };
}

void StopCountsBackgroundWork(QorCore::ServiceContext& services) noexcept {
  try {
    if (services.DeferredCompactionService) services.DeferredCompactionService->Stop();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::QorLocalService, QorLogger::LogSeverity::Error, e, "%s",
                      "Failed to stop the deferred compaction");
  } catch (...) {
  }
  try {
    if (services.RefCountLogService) services.RefCountLogService->StopRefCountLogsProcessing();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::QorLocalService, QorLogger::LogSeverity::Error, e, "%s",
                      "Failed to stop the ref-count logs processing");
  } catch (...) {
  }
}

}  // namespace QorServer
