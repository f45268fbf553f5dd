#pragma once
// What the listener hands every socket to: the dispatcher of the storage API,
// of the inter-instance messages, or a test's own.
//
// AdmitConnection, HandleSocketConnected, PayloadRuleFor, WorkingBytes,
// IsQuick and the quick operations' HandleRemoteCall run on the listener's
// few io threads, which drive every socket: they must not wait (no storage
// work, no lock held across I/O). The other calls, HandleSocketDisconnected
// and HandleSessionEnded run on its call threads. Different sockets, also
// of one session, are served in parallel, so an implementation must accept
// concurrent calls. No listener lock is held during any call; the end
// reports (HandleSocketDisconnected, HandleSessionEnded) of one session
// never overlap, those of different sessions may.

#include "server/remoting/listener/OpenSocketContext.h"
#include "server/remoting/listener/PayloadRule.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

namespace QorRemoteServer::CallsWrapper {

class ICallsWrapper {
 public:
  virtual ~ICallsWrapper() = default;

  // Before a socket's handshake is answered, with the service id it carries
  // and the peer's address: 0 admits the socket; any other value is sent as
  // the refusing answer and the socket is closed. Must not throw. Every
  // socket is admitted unless a dispatcher knows whom it serves.
  virtual uint64_t AdmitConnection(uint8_t /*serviceId*/, const boost::asio::ip::tcp::endpoint& /*remote*/) {
    return 0;
  }
  // After a socket was accepted, answered and filed under its session, before
  // its first request. A failure is logged; the socket is served anyway.
  virtual void HandleSocketConnected(const std::shared_ptr<Remoting::OpenSocketContext>& socketContext) = 0;

  // How the listener receives the payload of a request with `header`: kept
  // in Payload up to the rule's maximum, or drained. Called on an io thread
  // before any payload byte is read; must not throw. Every payload is
  // bounded: without a rule of its own a wrapper gets
  // PayloadRule::DefaultMaximumSize.
  virtual PayloadRule PayloadRuleFor(const QorRemoteCommon::OverNetworkStructures::RequestHeaderCommon& /*header*/) {
    return PayloadRule{};
  }
  // The bytes HandleRemoteCall will allocate for the request received into
  // `socketContext` beyond its payload (a read's buffer, a reply's arrays),
  // counted against the listener's budget before the call. 0 when there are
  // none worth counting or the payload is malformed (the call refuses it
  // without allocating). Must not throw.
  virtual uint64_t WorkingBytes(const Remoting::OpenSocketContext& /*socketContext*/) { return 0; }
  // True for an operation answered from memory without waiting (a version
  // request): its HandleRemoteCall runs on the io thread that received it,
  // so that it is never queued behind slow calls. Its reply must leave at
  // once: one the peer has no room for fails the send (code 50), which ends
  // the socket. Must not throw.
  virtual bool IsQuick(const QorRemoteCommon::OverNetworkStructures::RequestHeaderCommon& /*header*/) {
    return false;
  }

  // After a complete request header with a correct signature and the
  // socket's own SessionId was read into RequestHeader and its payload
  // received by PayloadRuleFor: held in
  // Payload, or read and thrown away (PayloadDrained; Payload empty).
  // Performs the operation and sends the complete response before
  // returning. Nothing more may be read from Socket.
  // Failures are exceptions, and the listener judges them by code:
  //  - code 50 (RemotingException from a socket error) or a
  //    boost::system::system_error of an asio transfer: the stream is out of
  //    step and the socket ends;
  //  - any other code: the listener answers with a header-only response
  //    carrying that code as Result and reads the next header. Such a failure
  //    must therefore come before any byte of the response was sent.
  virtual void HandleRemoteCall(const std::shared_ptr<Remoting::OpenSocketContext>& socketContext) = 0;

  // Once per session, at the first of its sockets that ends, unless the
  // listener is stopping; `socketContext` is that socket's. The session's
  // other sockets may still be open, even in the middle of a call. Must not
  // throw (a failure is logged and dropped).
  virtual void HandleSocketDisconnected(const std::shared_ptr<Remoting::OpenSocketContext>& socketContext) = 0;
  // After HandleSocketDisconnected of the session has returned, once its
  // last socket has ended too (every call of the session has returned),
  // unless the listener is stopping; `socketContext` is the last socket's,
  // already closed. So a session with one socket gets both calls, one after
  // the other. A socket with the session's id that arrives while this runs
  // joins the session, which is then reported ended again after that
  // socket. Must not throw (a failure is logged and dropped). By default
  // nothing.
  virtual void HandleSessionEnded(const std::shared_ptr<Remoting::OpenSocketContext>& /*socketContext*/) {}
};

}  // namespace QorRemoteServer::CallsWrapper
