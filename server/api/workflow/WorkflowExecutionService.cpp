/*
 * Keeps the state the facade's operations share: the services, the validator and an atomic switch
 * for ref-count logs. The switch starts from configuration and can be changed at shutdown, while
 * the free-space check reports through the caller's error slot. The shutdown calls have no such
 * slot, so exceptions pass to the caller.
 */
#include "server/api/workflow/WorkflowExecutionService.h"

#include "plugins/common/interfaces/ISpaceInfoRetriever.h"
#include "server/compaction/IDeferredCompactionService.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/refcount/IRefCountLogService.h"

// The operations sit by family in WorkflowExecutionServiceRecords.cpp,
// WorkflowExecutionServiceFiles.cpp and WorkflowExecutionServiceAdministration.cpp;
// what they share is in WorkflowOperationGuard.h.

namespace QorCore {

WorkflowExecutionService::WorkflowExecutionService(const WorkflowServices& services)
    : services_(services),
      validator_(RecordsValidatorServices{services.DataReading, services.DataProcessing, services.InlineCounting,
                                          services.DedupeCache, services.WorkItems}),
      generatingRefCountLogs_(services.Configuration.GetConfiguration()->GetGeneratingRefCountLogsEnabled()) {}

WorkflowExecutionService::~WorkflowExecutionService() = default;

// On success the slot is left untouched, so a caller must go by the return value.
bool WorkflowExecutionService::CheckFreeSpace(ErrorSlot error) {
  if (services_.Space.HasFreeSpace()) return true;
  *error = QorDataStructs::QorNoFreeSpace;
  return false;
}

// What the server object calls at shutdown.

void WorkflowExecutionService::EnableGeneratingRefCountLogs(bool enable) {
  // The configuration is fetched anew on each call and tested before `enable`, so while it
  // disables the logs even a call with false only logs the warning and leaves the switch as it
  // was.
  if (services_.Configuration.GetConfiguration()->GetGeneratingRefCountLogsEnabled()) {
    generatingRefCountLogs_.exchange(enable);
    return;
  }
  QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
          "Ref-count logs generation is disabled in service config");
}

void WorkflowExecutionService::ProcessLeftoverRefCountLogs() {
  // Stopping comes first so that background processing does not run alongside the final pass; if
  // it throws, the leftover logs are not processed here.
  services_.RefCountLogs.StopRefCountLogsProcessing();
  services_.RefCountLogs.ProcessLeftoverRefCountLogs();
}

void WorkflowExecutionService::StopDeferredCompaction() {
  services_.DeferredCompaction.Stop();
}

}  // namespace QorCore
