/*
 * Builds the argument structs for the lock, inter-instance, reference-count and compaction
 * services by picking members out of the shared services structure. Required members pass through
 * WiringNeed, which throws with the given label when one is empty; optional and late-bound ones
 * are copied over unchecked. The requirements imply a build order: instance registry, lock client,
 * inter-instance client, then the counting and compaction services, with the inline counting ahead
 * of the ref-count log service. StopCountsBackgroundWork is the counterpart for teardown and works
 * on a structure that is only partly filled.
 */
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
#include "server/api/server/wiring/WiringNeeds.h"
#include "server/api/server/ServiceContext.h"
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

namespace QorServer {

namespace {

// Used only as the Targets part of WireRefCountLogService. The values are positional, so their
// order must follow the field order of RefCountTargetServices.
QorCore::RefCountTargetServices WireRefCountTargets(QorCore::ServiceContext& services) {
  return QorCore::RefCountTargetServices{
      WiringNeed(services.ResourceLockClient, "the resource-lock client"),
      WiringNeed(services.WriteSessionHolder, "the write sessions"),
      WiringNeed(services.DatastoreMetadataCache, "the datastore metadata cache"),
      WiringNeed(services.DatastoreFactory, "the datastore factory"),
  };
}

// Shared by the inline counting and the deferred compaction, so a requirement added here applies
// to both and must be met before either is built. Stats is handed over without a check, unlike the
// other members.
QorCore::CompactionServices WireCompaction(QorCore::ServiceContext& services) {
  return QorCore::CompactionServices{
      .Configuration = WiringNeed(services.ConfigurationProvider, "the configuration"),
      .Locks = WiringNeed(services.ResourceLockClient, "the resource-lock client"),
      .Peers = WiringNeed(services.InterInstanceCommunicationClient, "the inter-instance client"),
      .Datastores = WiringNeed(services.DatastoreFactory, "the datastore factory"),
      .MetadataCache = WiringNeed(services.DatastoreMetadataCache, "the datastore metadata cache"),
      .Registry = WiringNeed(services.FileSystemObjectsRegistry, "the file-system objects registry"),
      .Compressor = WiringNeed(services.DataCompressor, "the data compressor"),
      .Stats = services.StatService,
  };
}

}  // namespace

QorCore::QorResourceLock::QorResourceLockServiceClientServices WireQorResourceLockServiceClient(
    QorCore::ServiceContext& services) {
  // The struct takes a pointer, yet the member is still required: the address is taken from what
  // WiringNeed returns, so an empty registry throws here instead of travelling on as null.
  return {&WiringNeed(services.InstanceInfoProvider, "the instance registry")};
}

// The late edge breaks a cycle: the inter-instance service needs the inter-instance client, which
// needs this local client, so the service cannot exist yet at this point. For that reason the edge
// is passed without WiringNeed.
QorCore::InterInstanceCommunication::LocalCommunicationClientServices WireLocalCommunicationClient(
    QorCore::ServiceContext& services) {
  return {services.LateInterInstanceService};
}

// Comes after the lock client and the local communication client, both of which are required here.
// The values are positional and must keep the struct's field order.
QorCore::InterInstanceCommunication::InterInstanceCommunicationClientServices WireInterInstanceCommunicationClient(
    QorCore::ServiceContext& services) {
  return {
      WiringNeed(services.InstanceInfoProvider, "the instance registry"),
      WiringNeed(services.ResourceLockClient, "the resource-lock client"),
      WiringNeed(services.LocalCommunicationClient, "the local communication client"),
  };
}

// Three members must exist already, while the ref-count log service is reached through its late
// edge and may be built afterwards. Wrapping that edge in a check for the finished service would
// impose an order the assembly does not follow.
QorCore::InterInstanceCommunication::InterInstanceCommunicationServices WireInterInstanceCommunicationService(
    QorCore::ServiceContext& services) {
  return {
      WiringNeed(services.ResourceLockContainer, "the lock container"),
      WiringNeed(services.DatastoreMetadataCache, "the datastore metadata cache"),
      WiringNeed(services.InterInstanceCommunicationClient, "the inter-instance client"),
      services.LateRefCountLogService,
  };
}

// Last of the inter-instance chain, since it requires both the service and the client that the two
// functions above supply with their members.
QorCore::InterInstanceCommunication::InterInstanceCommunicationServerServices WireInterInstanceCommunicationServer(
    QorCore::ServiceContext& services) {
  return {
      WiringNeed(services.InterInstanceCommunicationService, "the inter-instance service"),
      WiringNeed(services.InstanceInfoProvider, "the instance registry"),
      WiringNeed(services.InterInstanceCommunicationClient, "the inter-instance client"),
  };
}

// Braced initializers are evaluated in written order, so Compaction is checked completely before
// the other members. With both the configuration and the write sessions empty, for example, the
// exception names "the configuration".
QorCore::RefCountInlineServices WireRefCountInlineProcessingService(QorCore::ServiceContext& services) {
  return QorCore::RefCountInlineServices{
      .Compaction = WireCompaction(services),
      .Sessions = WiringNeed(services.WriteSessionHolder, "the write sessions"),
      .WorkItems = WiringNeed(services.ExecutionQueueItemsFactory, "the work-item factory"),
      .DedupeCache = WiringNeed(services.DedupeCacheService, "the dedupe cache service"),
      .CompactionQueue = WiringNeed(services.DatastoreCompactionQueue, "the compaction queue"),
  };
}

// Takes the same compaction services as the inline counting plus the queue, work items and dedupe
// cache, but needs no write sessions.
QorCore::DeferredCompactionServices WireDeferredCompactionService(QorCore::ServiceContext& services) {
  return QorCore::DeferredCompactionServices{
      .Compaction = WireCompaction(services),
      .CompactionQueue = WiringNeed(services.DatastoreCompactionQueue, "the compaction queue"),
      .WorkItems = WiringNeed(services.ExecutionQueueItemsFactory, "the work-item factory"),
      .DedupeCache = WiringNeed(services.DedupeCacheService, "the dedupe cache service"),
  };
}

// Needs the inline counting service to be built first. Data reading and inline counting are
// requested through their internal interfaces, which is why WiringNeedInternal is used for those
// two. ForeignLogs is a plain pointer and may be null; Targets is checked only after the members
// written above it.
QorCore::RefCountLogServices WireRefCountLogService(QorCore::ServiceContext& services) {
  return QorCore::RefCountLogServices{
      .LogFiles = WiringNeed(services.RefCountLogsFileFactory, "the ref-count log file factory"),
      .DataReading =
          WiringNeedInternal<QorCore::IDataReadingServiceInternal>(services.DataReadingService, "the data reading service"),
      .WorkItems = WiringNeed(services.ExecutionQueueItemsFactory, "the work-item factory"),
      .InlineCounting = WiringNeedInternal<QorCore::IRefCountInlineProcessingServiceInternal>(
          services.RefCountInlineProcessingService, "inline reference counting"),
      .Targets = WireRefCountTargets(services),
      .ForeignLogs = services.ForeignRefCountLogsFactoryBuilder.get(),
      .Stats = services.StatService,
  };
}

// Both services are tested for null because a start may fail before they are built. Each stop has
// its own try block, so a failure in the first does not keep the second from running.
void StopCountsBackgroundWork(QorCore::ServiceContext& services) noexcept {
  try {
    // Goes first, so the compaction of what was collected runs before the ref-count logs'
    // processing is stopped.
    if (services.DeferredCompactionService) services.DeferredCompactionService->Stop();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::QorLocalService, QorLogger::LogSeverity::Error, e, "%s",
                      "Failed to stop the deferred compaction");
  } catch (...) {
  }
  // The catch-all handlers matter as much as the typed ones: an exception leaving a noexcept
  // function would end the process through std::terminate.
  try {
    if (services.RefCountLogService) services.RefCountLogService->StopRefCountLogsProcessing();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::QorLocalService, QorLogger::LogSeverity::Error, e, "%s",
                      "Failed to stop the ref-count logs processing");
  } catch (...) {
  }
}

}  // namespace QorServer
