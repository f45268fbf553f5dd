/*
 * Passes the errno and text on to the base class, which sets the code and message.
 */
#include "server/remoting/client/NotVeryCriticalRemotingException.h"

namespace QorRemoteCommon::Remoting {

NotVeryCriticalRemotingException::NotVeryCriticalRemotingException(SystemError error, const std::string& text)
    : RemotingException(error, text) {}

}  // namespace QorRemoteCommon::Remoting
