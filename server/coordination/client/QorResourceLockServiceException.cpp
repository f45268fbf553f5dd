/*
 * Passes the lock server's error code unchanged to the base exception.
 */
#include "server/coordination/client/QorResourceLockServiceException.h"

namespace QorMisc {

QorResourceLockServiceException::QorResourceLockServiceException(uint64_t code) : QorException(code) {}

}  // namespace QorMisc
