#pragma once
// The client side of the remoting transport: sessions of greeted TCP sockets
// to remote servers, lent one exchange at a time.
//
// One process-wide instance (Instance(), created on first use and destroyed at
// exit, closing every session) serves the static operations; tests and tools
// may make instances of their own.
//
// CreateConnection resolves the host to its first IPv4 address, opens the
// requested number of sockets one after another (keep-alive on, Nagle off),
// greets each with the 30-byte handshake and reads the 8-byte answer in full.
// A session is filed complete or not at all: on any failure every socket
// opened for it is closed. No timeouts are set; there is no reconnection here:
// a caller that wants to survive a broken connection closes the session and
// creates a new one.
//
// Errors: ArgumentException (8) for a socket count of 0, a port outside 1 to
// 65535 ("port"), a host that does not resolve or has no IPv4 address
// ("hostname", logged as "Failed to resolve any address of <host>") or
// address text that is not IPv4 ("address");
// RemotingException 50 "<step> failed. System error code: <errno>" for a
// failed connect, option, handshake send or receive; RemotingException with
// the server's code and "Remote server rejected our connection attempt" for a
// refused handshake; RemotingException 50 for a handshake answer that is no
// error code at all (not a QOR listener); RemotingException 44 "Session has not been created" for
// an unknown session id; 43 from a closing session (see SessionContext).
//
// Thread safety: every operation may be called from any thread. The session
// map's mutex is held only to find, file, remove or list sessions, never while
// connecting, borrowing or closing.

#include "server/remoting/client/RemoteContext.h"
#include "server/remoting/client/SessionContext.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QorRemoteCommon::Remoting {

class RemoteClient {
 public:
  using SessionContext = Remoting::SessionContext;
  using SessionId = OverNetworkStructures::SessionId;

  // How long closing a session waits for its lent sockets to come back.
  static constexpr std::chrono::milliseconds DefaultCloseWait{std::chrono::seconds(60)};

  explicit RemoteClient(std::chrono::milliseconds closeWait = DefaultCloseWait);
  // Closes every session (waiting for lent sockets as Close does).
  ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  static RemoteClient& Instance();

  // The operations of the process-wide instance.
  static SessionId CreateConnection(const char* host, int port, uint32_t socketsCount, uint8_t serviceId);
  static std::shared_ptr<RemoteContext> GetRemoteContext(const SessionId& sessionId);
  static void CloseConnection(const SessionId& sessionId);

  // CreateConnection of this instance: resolves the host, opens the session
  // and returns its id.
  SessionId Connect(const char* host, int port, uint32_t socketsCount, uint8_t serviceId);
  // Opens, greets and files a session to a dotted IPv4 address.
  SessionId CreateConnectionInternal(const std::string& ipv4Address, int port, uint32_t socketsCount,
                                     uint8_t serviceId);
  // Borrows a socket of the session; blocks while all are lent.
  std::shared_ptr<RemoteContext> GetRemoteContextInternal(const SessionId& sessionId);
  // Removes the session and closes it; an unknown id does nothing.
  void CloseConnectionInternal(const SessionId& sessionId);
  void CloseAllConnections();
  // Sessions filed and not closed.
  size_t SessionsCount();

  // The first IPv4 address of a resolver's answer, in its order.
  static std::optional<boost::asio::ip::address_v4> FirstIpv4Address(
      const std::vector<boost::asio::ip::address>& resolved);

  // A new random version-4 session id.
  static SessionId NewSessionId();

 private:
  const std::chrono::milliseconds closeWait_;
  std::mutex sessionsMutex_;
  std::map<SessionId, std::shared_ptr<SessionContext>> sessions_;
};

}  // namespace QorRemoteCommon::Remoting
