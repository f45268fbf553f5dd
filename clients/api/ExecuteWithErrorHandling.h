#pragma once
// The frame of every flat export: runs the storage operation and turns what
// it throws into the code the export returns. Tried in this order:
//   RemotingException (any code)  → 50 (QorRemotingGeneralCommunicationError)
//   another QorMisc::QorException → its own code
//   another std::exception        → 10 (QorStdError)
//   anything else                 → 9 (QorGenericError)
// A code the body returns comes back unchanged. Nothing is logged: the
// library has no logger.
//
// Stateless; any thread.

#include "qor/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/remoting/client/RemotingException.h"

#include <cstdint>
#include <exception>

namespace QorApiClient {

template <typename Body>
uint64_t ExecuteWithErrorHandling(Body&& body) noexcept {
  try {
    return body();
  } catch (const QorRemoteCommon::Remoting::RemotingException&) {
    return QorDataStructs::QorRemotingGeneralCommunicationError;
  } catch (const QorMisc::QorException& e) {
    return e.GetErrorCode();
  } catch (const std::exception&) {
    return QorDataStructs::QorStdError;
  } catch (...) {
    return QorDataStructs::QorGenericError;
  }
}

}  // namespace QorApiClient
