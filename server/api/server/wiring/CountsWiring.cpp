#include "server/api/server/wiring/CountsWiring.h"

#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/refcount/IForeignRefCountLogsFactoryBuilder.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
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

}  // namespace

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

}  // namespace QorServer
