/*
 * Turns per-record error codes into host statuses in place, combines them and signals the host.
 */
#include "clients/core/OperationCompletion.h"

#include "clients/core/HostStatusConversion.h"

namespace QorCoreClient {

uint64_t CompleteOperation(uint64_t errorCode, uint64_t* statuses, uint32_t count, uint64_t* aggregate,
                           QorHostCompletionCallback callback, void* context) {
  const uint64_t status = HostStatusFromErrorCode(errorCode);
  uint64_t combined = 0;
  for (uint32_t i = 0; i < count; ++i) {
    statuses[i] = errorCode != 0 ? status : HostStatusFromErrorCode(statuses[i]);
    combined |= statuses[i];
  }
  *aggregate = combined;
  // Comes last, because the host may read statuses and *aggregate as soon as it is called.
  if (callback != nullptr) callback(context);
  return status;
}

}  // namespace QorCoreClient
