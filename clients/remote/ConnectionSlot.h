#pragma once
// The frames of the remote client: every operation of QorConnection and
// every export of the library runs in one, as the storage API and the exports
// let no exception out. A failure becomes the code the flat API would have
// made of it, by the client libraries' rule
// (server/remoting/client/RemotingErrorRules.h):
//   RemotingException (any code)  → 50 (QorRemotingGeneralCommunicationError)
//   another QorMisc::QorException → its own code
//   std::bad_alloc                → 122 (QorNoMemory)
//   a failed memory mapping       → 123 (QorNoResources)
//   another std::exception        → 10 (QorStdError)
//   anything else                 → 9 (QorGenericError)
// Every failure that is a std::exception is handed to the frame's log first.
//
// Stateless; any thread.

#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/remoting/client/RemotingErrorRules.h"

#include <cstdint>
#include <exception>
#include <utility>

namespace QorRemoteClientCommon {

// Runs `body` and returns its code, or the code of what it throws; `log`
// (callable with a const std::exception&, must not throw) gets the failure
// while it is being handled.
template <typename Log, typename Body>
uint64_t RunClientFrame(Log&& log, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure(QorRemoteCommon::Remoting::ClientBoundaryRules());
    if (failure.Exception != nullptr) log(*failure.Exception);
    return failure.Code;
  }
}

// Writes the failure of `operation` to the library's logger, if any, at
// error severity under the operation's name.
void LogConnectionFailure(const char* operation, const std::exception& failure) noexcept;

// The frame of an operation of QorConnection.
template <typename Body>
uint64_t RunConnectionSlot(const char* operation, Body&& body) noexcept {
  return RunClientFrame([operation](const std::exception& failure) { LogConnectionFailure(operation, failure); },
                        std::forward<Body>(body));
}

}  // namespace QorRemoteClientCommon
