#include "server/refcount/RefCountInlineProcessingService.h"

#include "server/config/IServiceConfigurationProvider.h"
#include "server/foundation/ServiceContext.h"

namespace QorCore {

RefCountInlineProcessingService::RefCountInlineProcessingService(const QorMisc::ExecutionQueueSize& mainQueueSize,
                                                                 const QorMisc::ExecutionQueueSize& datastoreQueueSize,
                                                                 ServiceContext* services)
    : CompactionServiceBase(services),
      _mainQueue(mainQueueSize.Size, static_cast<QorMisc::ExecutionQueueType>(mainQueueSize.QueueType)),
      _datastoreQueue(datastoreQueueSize.Size, static_cast<QorMisc::ExecutionQueueType>(datastoreQueueSize.QueueType)),
      _logDatastoreQueue(datastoreQueueSize.Size,
                         static_cast<QorMisc::ExecutionQueueType>(datastoreQueueSize.QueueType)),
      _deferredCompaction(services->ConfigurationProvider->GetConfiguration()->GetDeferredDatastoreCompactionEnabled()) {}

RefCountInlineProcessingService::~RefCountInlineProcessingService() { Stop(); }

RefCountTargetServices RefCountInlineProcessingService::TargetServices() const {
  return RefCountTargetServices{*services_->ResourceLockClient, *services_->WriteSessionHolder,
                                *services_->DatastoreMetadataCache, *services_->DatastoreFactory};
}

void RefCountInlineProcessingService::Stop() {
  // Running requests still queue per-datastore items and compactions: they
  // finish before the datastore queues stop.
  _mainQueue.Stop();
  _logDatastoreQueue.Stop();
  _datastoreQueue.Stop();
  _keptDatastores.Clear();
}

}  // namespace QorCore
