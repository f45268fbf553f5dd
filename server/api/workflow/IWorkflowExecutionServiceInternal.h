#pragma once
// What the server object itself calls on the facade at shutdown. None of these
// catches anything: the shutdown guards each step.

#include "server/api/workflow/IWorkflowExecutionService.h"

namespace QorCore {

class IWorkflowExecutionServiceInternal : public IWorkflowExecutionService {
 public:
  // Switches reference increments to ref-count logs (true) or inline (false);
  // switching on is refused (logged) while the configuration disables the logs.
  virtual void EnableGeneratingRefCountLogs(bool enable) = 0;
  // Stops the background ref-count log processing and applies every log left.
  virtual void ProcessLeftoverRefCountLogs() = 0;
  // Stops deferred compaction and joins its threads.
  virtual void StopDeferredCompaction() = 0;
};

}  // namespace QorCore
