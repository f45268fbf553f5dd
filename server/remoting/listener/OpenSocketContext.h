#pragma once
// One accepted socket of the listener, from its handshake to its end, shared
// by its session's socket map and by every step in flight on it.
//
// The socket is driven by asio on the io threads; its descriptor is in
// non-blocking mode at the system level. The listener receives every payload;
// a calls wrapper only writes its reply, with SendExactly under the Replies
// deadline.
//
// Thread safety: a socket has one request in progress at a time, served on one
// thread (an io or a call thread, one after the other); that thread alone
// touches RequestHeader and Payload meanwhile.

#include "server/remoting/listener/PayloadBytes.h"
#include "server/remoting/listener/TransferDeadline.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <memory>

namespace QorRemoteServer::Remoting {

struct OpenSocketContext {
  std::shared_ptr<boost::asio::ip::tcp::socket> Socket;
  // Random version-4 id drawn at accept; the socket's key in its session.
  boost::uuids::uuid SocketId{};
  // The peer's address, read once the handshake was answered.
  boost::asio::ip::tcp::endpoint RemoteEndpoint{boost::asio::ip::address_v4(), 0};
  // The header of the request being served; every header read lands here.
  QorRemoteCommon::OverNetworkStructures::RequestHeaderCommon RequestHeader;
  // The current request's payload as the listener received it; between
  // requests it keeps at most a small allocation for the next one (a large
  // one is kept aside by the listener).
  PayloadBytes Payload;
  // The current request's payload was read and thrown away (its operation
  // ignores it, or it was larger than the operation takes).
  bool PayloadDrained = false;
  // How long a reply may take to leave, by its size.
  TransferDeadline Replies;
  // From the handshake.
  QorRemoteCommon::OverNetworkStructures::SessionId SessionId{};
  uint8_t ClientServiceId = QorRemoteCommon::OverNetworkStructures::NoServiceId;
};

}  // namespace QorRemoteServer::Remoting
