/*
 * Draws lock operation ids from the shared random UUID helper.
 */
#include "server/coordination/locks/OperationId.h"

#include "server/foundation/util/RandomUuid.h"

namespace QorResourceLock {

OperationId NewOperationId() { return QorMisc::NewRandomUuid(); }

}  // namespace QorResourceLock
