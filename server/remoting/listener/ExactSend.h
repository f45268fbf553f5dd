#pragma once
// Whole-message sends on a listener's socket, for the listener and the
// dispatchers. A buffer leaves in gathered writes of its blocks; sends never
// raise SIGPIPE.
//
// A send is bounded as a whole by `deadline` for its byte count: a peer that
// stops reading (or reads slower than the deadline's rate) makes it fail
// instead of holding the calling thread.
//
// Errors: RemotingException with code 50 and the message "<system text>.
// System error code: <errno>" (ETIMEDOUT when the deadline passed); the
// socket's stream is then out of step.
//
// Thread safety: one thread per socket at a time; no asynchronous operation
// may be pending on the socket meanwhile.

#include "server/remoting/listener/TransferDeadline.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>

namespace QorRemoteServer::Remoting {

void SendExactly(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket, const void* bytes, size_t length,
                 const TransferDeadline& deadline = TransferDeadline{});
// Every block of the buffer, first to last, whatever its cursor.
void SendExactly(const QorRemoteCommon::OverNetworkStructures::NonOwningDataBuffer& buffer,
                 const std::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                 const TransferDeadline& deadline = TransferDeadline{});

}  // namespace QorRemoteServer::Remoting
