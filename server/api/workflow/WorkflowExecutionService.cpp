#include "server/api/workflow/WorkflowExecutionService.h"

#include "plugins/common/interfaces/ISpaceInfoRetriever.h"
#include "server/compaction/IDeferredCompactionService.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/refcount/IRefCountLogService.h"

// The operations sit by family in WorkflowExecutionServiceRecords.cpp,
// WorkflowExecutionServiceFiles.cpp and WorkflowExecutionServiceAdministration.cpp;
// what they share is in WorkflowOperationGuard.h.

namespace QorCore {

WorkflowExecutionService::WorkflowExecutionService(ServiceContext* services)
    : services_(services),
      generatingRefCountLogs_(services->ConfigurationProvider->GetConfiguration()->GetGeneratingRefCountLogsEnabled()) {}

WorkflowExecutionService::~WorkflowExecutionService() = default;

bool WorkflowExecutionService::CheckFreeSpace(ErrorSlot error) {
  if (services_->SpaceInfoRetriever->HasFreeSpace()) return true;
  *error = QorDataStructs::QorNoFreeSpace;
  return false;
}

// What the server object calls at shutdown.

void WorkflowExecutionService::EnableGeneratingRefCountLogs(bool enable) {
  if (services_->ConfigurationProvider->GetConfiguration()->GetGeneratingRefCountLogsEnabled()) {
    generatingRefCountLogs_.exchange(enable);
    return;
  }
  QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
          "Ref-count logs generation is disabled in service config");
}

void WorkflowExecutionService::ProcessLeftoverRefCountLogs() {
  // Without a ref-count log service no log can exist to be applied.
  if (!services_->RefCountLogService) return;
  services_->RefCountLogService->StopRefCountLogsProcessing();
  services_->RefCountLogService->ProcessLeftoverRefCountLogs();
}

void WorkflowExecutionService::StopDeferredCompaction() {
  if (services_->DeferredCompactionService) services_->DeferredCompactionService->Stop();
}

}  // namespace QorCore
