#pragma once
// The two twists the remoting boundaries put on the one exception-to-code
// rule (server/foundation/errors/ErrorCodeOf.h):
//
//   ClientBoundaryRules  the client libraries (the flat API and the remote
//                        client): any RemotingException, whatever its own
//                        code, gives 50 (QorRemotingGeneralCommunicationError).
//                        The caller cannot tell one transport failure from
//                        another and treats them all alike: reconnect, retry.
//   ListenerRules        the listener: a boost::system::system_error (an asio
//                        transfer of a calls wrapper failed) gives 50 like a
//                        socket failure, since the stream is as much out of
//                        step; a RemotingException keeps its own code.
//
// Everything else follows the common rule (out of memory 122 included).
// Stateless; any thread.

#include "server/foundation/errors/ErrorCodeOf.h"

namespace QorRemoteCommon::Remoting {

const QorMisc::ErrorCodeRules& ClientBoundaryRules() noexcept;
const QorMisc::ErrorCodeRules& ListenerRules() noexcept;

}  // namespace QorRemoteCommon::Remoting
