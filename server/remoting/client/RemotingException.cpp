/*
 * Builds transport exceptions either from a given code or from an errno.
 */
#include "server/remoting/client/RemotingException.h"

#include "server/foundation/errors/FormatString.h"

namespace QorRemoteCommon::Remoting {

RemotingException::RemotingException(uint64_t code, const std::string& text) : QorException(code, text) {}

// The errno survives only in the message: "Connect socket failed" with 111 becomes "Connect socket
// failed. System error code: 111".
RemotingException::RemotingException(SystemError error, const std::string& text)
    : QorException(QorDataStructs::QorRemotingGeneralCommunicationError, SystemErrorText(text, error.Value)) {}

std::string RemotingException::SystemErrorText(const std::string& text, int error) {
  return QorMisc::FormatString("%s. System error code: %d", text, error);
}

}  // namespace QorRemoteCommon::Remoting
