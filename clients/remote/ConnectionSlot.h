#pragma once
// The frame of every operation of QorConnection: the storage API lets no
// exception out, so each operation runs its exchange here and gets back the
// code the flat API would have made of a failure:
//   RemotingException (any code)  → 50 (QorRemotingGeneralCommunicationError)
//   another QorMisc::QorException → its own code
//   another std::exception        → 10 (QorStdError)
//   anything else                 → 9 (QorGenericError)
// The first three are logged at error severity under the operation's name
// when the library's logger is installed.
//
// Stateless; any thread.

#include "qor/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/remoting/client/RemotingException.h"

#include <cstdint>
#include <exception>

namespace QorRemoteClientCommon {

// Writes the failure of `operation` to the library's logger, if any.
void LogConnectionFailure(const char* operation, const std::exception& failure) noexcept;

template <typename Body>
uint64_t RunConnectionSlot(const char* operation, Body&& body) noexcept {
  try {
    return body();
  } catch (const QorRemoteCommon::Remoting::RemotingException& e) {
    LogConnectionFailure(operation, e);
    return QorDataStructs::QorRemotingGeneralCommunicationError;
  } catch (const QorMisc::QorException& e) {
    LogConnectionFailure(operation, e);
    return e.GetErrorCode();
  } catch (const std::exception& e) {
    LogConnectionFailure(operation, e);
    return QorDataStructs::QorStdError;
  } catch (...) {
    return QorDataStructs::QorGenericError;
  }
}

}  // namespace QorRemoteClientCommon
