#pragma once
// Whole-message sends on a listener's socket, for the listener and the
// dispatchers. A buffer leaves in gathered writes of its blocks (one writev
// for up to 64 blocks); sends never raise SIGPIPE.
//
// Errors: RemotingException with code 50 and the message "<system text>.
// System error code: <errno>"; the socket's stream is then out of step.
//
// Thread safety: one thread per socket at a time.

#include "server/remoting/wire/NonOwningDataBuffer.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>

namespace QorRemoteServer::Remoting {

void SendExactly(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket, const void* bytes, size_t length);
// Every block of the buffer, first to last, whatever its cursor.
void SendExactly(const QorRemoteCommon::OverNetworkStructures::NonOwningDataBuffer& buffer,
                 const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);

}  // namespace QorRemoteServer::Remoting
