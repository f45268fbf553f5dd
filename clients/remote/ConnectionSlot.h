#pragma once
// The frame of every operation of QorConnection: the storage API lets no
// exception out, so each operation runs its exchange here and gets back the
// code the flat API would have made of a failure, by the client libraries'
// rule (server/remoting/client/RemotingErrorRules.h):
//   RemotingException (any code)  → 50 (QorRemotingGeneralCommunicationError)
//   another QorMisc::QorException → its own code
//   std::bad_alloc                → 122 (QorNoMemory)
//   a failed memory mapping       → 123 (QorNoResources)
//   another std::exception        → 10 (QorStdError)
//   anything else                 → 9 (QorGenericError)
// Every failure that is a std::exception is logged at error severity under
// the operation's name when the library's logger is installed.
//
// Stateless; any thread.

#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/remoting/client/RemotingErrorRules.h"

#include <cstdint>
#include <exception>

namespace QorRemoteClientCommon {

// Writes the failure of `operation` to the library's logger, if any.
void LogConnectionFailure(const char* operation, const std::exception& failure) noexcept;

template <typename Body>
uint64_t RunConnectionSlot(const char* operation, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure(QorRemoteCommon::Remoting::ClientBoundaryRules());
    if (failure.Exception != nullptr) LogConnectionFailure(operation, *failure.Exception);
    return failure.Code;
  }
}

}  // namespace QorRemoteClientCommon
