/*
 * Turns a record call into a pool task whose outcome reaches the host through its status arrays
 * and callback. Checks on the calling thread answer by return value; once Post succeeds, the
 * operation's code or exception is reported from the task instead.
 */
#include "clients/core/RecordOperationFrame.h"

#include "clients/core/OperationCompletion.h"
#include "qor/HostStatus.h"
#include "qor/QorErrorCodes.h"
#include "server/foundation/errors/ErrorCodeOf.h"

#include <algorithm>

namespace QorCoreClient {

uint64_t ErrorCodeOfCall(const std::function<uint64_t()>& operation) noexcept {
  try {
    return operation();
  } catch (...) {
    return QorMisc::CurrentErrorCode();
  }
}

uint64_t PostRecordOperation(CoreClientState& state, const RecordSlotCall& call, RecordOperation operation) {
  if (call.Aggregate == nullptr || call.Statuses == nullptr || !call.ArgumentsValid) {
    return QorHostStatus::InvalidParameter;
  }
  if (!state.Runtime.CanRun(call.NeedsProcessor)) return QorHostStatus::InvalidOperation;
  if (call.Count == 0) {
    if (call.Callback != nullptr) call.Callback(call.Context);
    return QorHostStatus::Success;
  }
  // The task shares ownership of this descriptor, which keeps its fields readable, but its
  // StorageApi handle may be gone by the time the task runs if the entry has left the registry.
  DescriptorPtr posted;
  if (call.LooksUpInstance) {
    uint64_t status = 0;
    posted = state.Registry.FindLocked(call.InstanceId, status);
    if (posted == nullptr) return status;
  }
  // The pool may have gone since the first check, or the processor be
  // missing: Post answers for both without queueing.
  return state.Runtime.Post(call.NeedsProcessor, [call, posted = std::move(posted),
                                                  operation = std::move(operation)](const QorDataProcessor* processor) {
    const uint64_t code = ErrorCodeOfCall([&] { return operation(posted, processor); });
    // Only a call that skipped the lookup comes here. The callback goes last, since the host's
    // arrays need not stay valid after it.
    if (!call.LooksUpInstance && code == QorHostStatus::NoSuchInstance) {
      std::fill(call.Statuses, call.Statuses + call.Count, QorHostStatus::NoSuchInstance);
      *call.Aggregate = QorHostStatus::NoSuchInstance;
      if (call.Callback != nullptr) call.Callback(call.Context);
      return;
    }
    CompleteOperation(code, call.Statuses, call.Count, call.Aggregate, call.Callback, call.Context);
  });
}

}  // namespace QorCoreClient
