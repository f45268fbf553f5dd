#pragma once
// The frame of every flat export: runs the storage operation and turns what
// it throws into the code the export returns, by the client libraries' rule
// (server/remoting/client/RemotingErrorRules.h):
//   RemotingException (any code)  → 50 (QorRemotingGeneralCommunicationError)
//   another QorMisc::QorException → its own code
//   std::bad_alloc                → 122 (QorNoMemory)
//   a failed memory mapping       → 123 (QorNoResources)
//   another std::exception        → 10 (QorStdError)
//   anything else                 → 9 (QorGenericError)
// A code the body returns comes back unchanged. Nothing is logged: the
// library has no logger.
//
// Stateless; any thread.

#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/remoting/client/RemotingErrorRules.h"

#include <cstdint>

namespace QorApiClient {

template <typename Body>
uint64_t ExecuteWithErrorHandling(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return QorMisc::CurrentErrorCode(QorRemoteCommon::Remoting::ClientBoundaryRules());
  }
}

}  // namespace QorApiClient
