#pragma once
// The lock server cannot be reached (code 74 QorResourceLockConnectionRefused),
// or the back-end that asked it is going away: either way the caller holds no
// lock.
//
// Immutable after construction; safe to copy across threads.

#include "server/coordination/client/QorResourceLockServiceException.h"

namespace QorMisc {

class ConnectionRefusedException : public QorResourceLockServiceException {
 public:
  ConnectionRefusedException();
};

}  // namespace QorMisc
