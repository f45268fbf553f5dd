#pragma once
// The services the ref-count log service works through: the storage of its
// logs, the metadata reads that check a batch's records, the work items of
// the applies, inline reference counting (applies, zombie marks), the
// datastore factory (syncs after an apply) and the targets of recorded counts
// written again. None is owned; all outlive the service, and its destructor
// calls none of them (it ends its own thread and queue).

#include "server/refcount/RefCountTargetServices.h"

namespace QorMisc {
class IStatService;
namespace Filesystem {
class IFileFactory;
}  // namespace Filesystem
}  // namespace QorMisc

namespace QorCore {
class IDataReadingServiceInternal;
class IExecutionQueueItemsFactory;
class IForeignRefCountLogsFactoryBuilder;
class IRefCountInlineProcessingServiceInternal;

struct RefCountLogServices {
  QorMisc::Filesystem::IFileFactory& LogFiles;
  IDataReadingServiceInternal& DataReading;
  IExecutionQueueItemsFactory& WorkItems;
  IRefCountInlineProcessingServiceInternal& InlineCounting;
  // Datastores is also the one synced after an apply.
  RefCountTargetServices Targets;
  // Null when the storage plug-in keeps no other instance's logs (local
  // files): a peer's logs are then refused.
  IForeignRefCountLogsFactoryBuilder* ForeignLogs = nullptr;
  // Null in a process without a statistics service of its own: the
  // process-wide one, when there is one, counts instead.
  QorMisc::IStatService* Stats = nullptr;
};

}  // namespace QorCore
