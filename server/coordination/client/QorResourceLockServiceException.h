#pragma once
// A lock request the lock server answered with an error: carries the reply's
// ErrorCode (73 QorResourceLockTimeout, 75 QorResourceLockSynchronizationFailed,
// or whatever the server failed with). The message is the base class's
// composition, without a text of its own.
//
// Immutable after construction; safe to copy across threads.

#include "server/foundation/errors/QorException.h"

#include <cstdint>

namespace QorMisc {

class QorResourceLockServiceException : public QorException {
 public:
  explicit QorResourceLockServiceException(uint64_t code);
};

}  // namespace QorMisc
