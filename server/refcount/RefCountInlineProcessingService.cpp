/*
 * Builds the service's queues and service references, and shuts the queues down in dependency
 * order. The destructor goes through the same Stop, so workers have ended before the members they
 * use are destroyed.
 */
#include "server/refcount/RefCountInlineProcessingService.h"

#include "server/config/IServiceConfigurationProvider.h"

namespace QorCore {

// The deferred-compaction setting is read once here, so a later configuration change does not
// reach this instance.
RefCountInlineProcessingService::RefCountInlineProcessingService(const QorMisc::ExecutionQueueSize& mainQueueSize,
                                                                 const QorMisc::ExecutionQueueSize& datastoreQueueSize,
                                                                 const RefCountInlineServices& services)
    : CompactionServiceBase(services.Compaction),
      _mainQueue(mainQueueSize.Size, static_cast<QorMisc::ExecutionQueueType>(mainQueueSize.QueueType)),
      _datastoreQueue(datastoreQueueSize.Size, static_cast<QorMisc::ExecutionQueueType>(datastoreQueueSize.QueueType)),
      _logDatastoreQueue(datastoreQueueSize.Size,
                         static_cast<QorMisc::ExecutionQueueType>(datastoreQueueSize.QueueType)),
      _deferredCompaction(
          services.Compaction.Configuration.GetConfiguration()->GetDeferredDatastoreCompactionEnabled()),
      sessions_(services.Sessions),
      workItems_(services.WorkItems),
      dedupeCache_(services.DedupeCache),
      compactionQueue_(services.CompactionQueue) {}

RefCountInlineProcessingService::~RefCountInlineProcessingService() { Stop(); }

RefCountTargetServices RefCountInlineProcessingService::TargetServices() const {
  return RefCountTargetServices{compaction_.Locks, sessions_, compaction_.MetadataCache, compaction_.Datastores};
}

void RefCountInlineProcessingService::Stop() {
  // Running requests still queue per-datastore items and compactions: they
  // finish before the datastore queues stop.
  _mainQueue.Stop();
  _logDatastoreQueue.Stop();
  _datastoreQueue.Stop();
  // Comes last because items on the datastore queues may still use the kept datastores; once those
  // queues have stopped, no queued item can be working on one as it is closed.
  _keptDatastores.Clear();
}

}  // namespace QorCore
