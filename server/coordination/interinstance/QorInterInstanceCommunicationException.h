#pragma once
// A peer's refusal of an inter-instance request: the non-zero error code its
// reply carried. Made from the code alone, so its message is the base class's
// composition for that code.
//
// Thread safety: immutable after construction, like every QorException.

#include "server/foundation/errors/QorException.h"

#include <cstdint>

namespace QorMisc {

class QorInterInstanceCommunicationException : public QorException {
 public:
  explicit QorInterInstanceCommunicationException(uint64_t errorCode) : QorException(errorCode) {}
};

}  // namespace QorMisc
