#pragma once
// Failures of the remoting transport, on both ends of a connection.
//
// Two ways to make one:
//   RemotingException(code, text)  carries a QorErrorCodes value (43, 44, 51,
//                                  105, or whatever code a server refused a
//                                  handshake with) and the text as message;
//   RemotingException(SystemError{errno}, text)
//                                  a socket call failed: code 50
//                                  (QorRemotingGeneralCommunicationError) and
//                                  the message "<text>. System error code: <n>".
// Code 50 always means the socket's stream can no longer be trusted; the
// listener ends such a socket.
//
// Immutable after construction; safe to copy across threads.

#include "server/foundation/errors/QorException.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QorRemoteCommon::Remoting {

// The errno value of a failed socket call (0 when the peer closed the
// connection in an orderly way).
struct SystemError {
  int Value = 0;
};

class RemotingException : public QorMisc::QorException {
 public:
  RemotingException(uint64_t code, const std::string& text);
  RemotingException(SystemError error, const std::string& text);
  ~RemotingException() override = default;


  // "%s. System error code: %d" of the two.
  static std::string SystemErrorText(const std::string& text, int error);
};

}  // namespace QorRemoteCommon::Remoting
