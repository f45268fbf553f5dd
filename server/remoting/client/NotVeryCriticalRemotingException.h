#pragma once
// A receive that failed: how a peer closing or resetting the connection shows.
// Code 50 like every socket failure, so it is caught wherever
// RemotingException is; the type only tells callers that the cause was the
// peer going away rather than a fault of this side.

#include "server/remoting/client/RemotingException.h"

#include <memory>
#include <string>

namespace QorRemoteCommon::Remoting {

class NotVeryCriticalRemotingException : public RemotingException {
 public:
  NotVeryCriticalRemotingException(SystemError error, const std::string& text);
  ~NotVeryCriticalRemotingException() override = default;

};

}  // namespace QorRemoteCommon::Remoting
