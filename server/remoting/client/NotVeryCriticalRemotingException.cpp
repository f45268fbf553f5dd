#include "server/remoting/client/NotVeryCriticalRemotingException.h"

namespace QorRemoteCommon::Remoting {

NotVeryCriticalRemotingException::NotVeryCriticalRemotingException(SystemError error, const std::string& text)
    : RemotingException(error, text) {}

std::unique_ptr<QorMisc::QorException> NotVeryCriticalRemotingException::Clone() const {
  return std::make_unique<NotVeryCriticalRemotingException>(*this);
}

}  // namespace QorRemoteCommon::Remoting
