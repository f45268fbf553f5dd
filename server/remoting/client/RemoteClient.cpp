#include "server/remoting/client/RemoteClient.h"
#include "server/remoting/client/TcpKeepAlive.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/RandomUuid.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/wire/HandshakeRequestHeader.h"
#include "server/remoting/wire/HandshakeResponseHeader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <string>
#include <utility>

namespace QorRemoteCommon::Remoting {

using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

// One record for the process logger, held for the write: a client library may
// replace its logger (InitLogging) while sessions open or fail on other
// threads, and the replaced one goes with its last holder.
template <typename... Args>
void TransportLog(LogSeverity severity, const std::string& function, const char* format, const Args&... args) {
  if (const auto logger = QorLogger::LogWriter::GetSharedInstance(); logger != nullptr && logger->IsEnabled(severity)) {
    logger->Write(LogService::Unspecified, function, severity, QorMisc::FormatString(format, args...));
  }
}

// Sockets opened for a session that is not filed yet; closes them unless the
// session took them over.
class PendingSockets {
 public:
  PendingSockets() = default;
  PendingSockets(const PendingSockets&) = delete;
  PendingSockets& operator=(const PendingSockets&) = delete;
  ~PendingSockets() {
    for (SocketHandle socket : sockets_) {
      ::shutdown(socket, SHUT_RDWR);
      ::close(socket);
    }
  }

  void Keep(SocketHandle socket) { sockets_.push_back(socket); }
  std::vector<SocketHandle> Release() { return std::exchange(sockets_, {}); }

 private:
  std::vector<SocketHandle> sockets_;
};

[[noreturn]] void ThrowSocketFailure(int error, const char* text) {
  throw RemotingException(SystemError{error}, text);
}

void SetOption(SocketHandle socket, int level, int option, const char* failureText) {
  const int on = 1;
  if (::setsockopt(socket, level, option, &on, sizeof(on)) != 0) ThrowSocketFailure(errno, failureText);
}

// An interrupted connect goes on in the background; its outcome is the
// socket's pending error once it is writable. Returns that errno (0: connected).
int AwaitInterruptedConnect(SocketHandle socket) {
  pollfd waiting{socket, POLLOUT, 0};
  while (::poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Opens and greets one socket of a session; the socket is in `pending` from
// its creation on, so a failure of any later step closes it.
void OpenGreetedSocket(const sockaddr_in& address, const OverNetworkStructures::SessionId& sessionId,
                       uint8_t serviceId, PendingSockets& pending) {
  const SocketHandle sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  QOR_ASSERT(sock != InvalidSocket);
  pending.Keep(sock);

  if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    if (error == EINTR) error = AwaitInterruptedConnect(sock);
    if (error != 0) ThrowSocketFailure(error, "Connect socket failed");
  }

  if (!TcpKeepAlive::Enable(sock)) ThrowSocketFailure(errno, "setsockopt SO_KEEPALIVE failed");
  SetOption(sock, IPPROTO_TCP, TCP_NODELAY, "setsockopt TCP_NODELAY failed");

  const OverNetworkStructures::HandshakeRequestHeader handshakeRequestHeader(sessionId, serviceId);
  int error = 0;
  if (!TrySendExactly(sock, &handshakeRequestHeader, sizeof(handshakeRequestHeader), error)) {
    ThrowSocketFailure(error, "send handshakeRequestHeader failed");
  }
  OverNetworkStructures::HandshakeResponseHeader handshakeResponseHeader;
  if (!TryReceiveExactly(sock, &handshakeResponseHeader, sizeof(handshakeResponseHeader), error)) {
    ThrowSocketFailure(error, "receive handshakeResponseHeader failed");
  }
  // The answer carries no signature: a value outside the error codes comes
  // from something other than a QOR listener (a proxy answering "HTTP/1.1 ...",
  // say), and must not pass for the code of a refusal.
  if (handshakeResponseHeader.Result >= QorDataStructs::LastErrorMarker) {
    throw RemotingException(QorDataStructs::QorRemotingGeneralCommunicationError,
                            "Remote server's answer to the handshake is not a QOR server's answer");
  }
  if (handshakeResponseHeader.Result != 0) {
    throw RemotingException(handshakeResponseHeader.Result, "Remote server rejected our connection attempt");
  }
}

}  // namespace

RemoteClient::RemoteClient(std::chrono::milliseconds closeWait) : closeWait_(closeWait) {}

RemoteClient::~RemoteClient() {
  try {
    CloseAllConnections();
  } catch (...) {
    // Closing only moves sockets and hand-overs; nothing here may escape a
    // destructor that runs at process exit.
  }
}

RemoteClient& RemoteClient::Instance() {
  static RemoteClient instance;
  return instance;
}

OverNetworkStructures::SessionId RemoteClient::CreateConnection(const char* host, int port, uint32_t socketsCount,
                                                                uint8_t serviceId) {
  return Instance().Connect(host, port, socketsCount, serviceId);
}

std::shared_ptr<RemoteContext> RemoteClient::GetRemoteContext(const SessionId& sessionId) {
  return Instance().GetRemoteContextInternal(sessionId);
}

void RemoteClient::CloseConnection(const SessionId& sessionId) { Instance().CloseConnectionInternal(sessionId); }

std::optional<boost::asio::ip::address_v4> RemoteClient::FirstIpv4Address(
    const std::vector<boost::asio::ip::address>& resolved) {
  for (const auto& address : resolved) {
    if (address.is_v4()) return address.to_v4();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
  }
  return std::nullopt;
}

OverNetworkStructures::SessionId RemoteClient::NewSessionId() { return QorMisc::NewRandomUuid(); }

OverNetworkStructures::SessionId RemoteClient::Connect(const char* host, int port, uint32_t socketsCount,
                                                       uint8_t serviceId) {
  if (socketsCount == 0) throw QorMisc::ArgumentException("socketsCount");
  const std::string hostText = host != nullptr ? host : "";
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  std::vector<boost::asio::ip::address> resolved;
  boost::system::error_code resolveError;
  // A name the resolver does not know is refused like one without an IPv4
  // address, below.
  const auto entries = resolver.resolve(hostText, std::to_string(port),
                                        boost::asio::ip::tcp::resolver::address_configured, resolveError);
  if (!resolveError) {
    for (const auto& entry : entries) resolved.push_back(entry.endpoint().address());
  }
  // The sockets are IPv4: a host listed with an IPv6 address first ("localhost"
  // as ::1) is reached through its first IPv4 address.
  const auto address = FirstIpv4Address(resolved);
  if (!address) {
    TransportLog(LogSeverity::Error, QOR_FUNCTION_NAME, "Failed to resolve any address of %s", hostText);
    throw QorMisc::ArgumentException("hostname");
  }
  const std::string addressText = address->to_string();
  const SessionId sessionId = CreateConnectionInternal(addressText, port, socketsCount, serviceId);
  TransportLog(LogSeverity::Info, QOR_FUNCTION_NAME, "Connected to %s(resolved ip %s):%d, connection id: %s", hostText,
               addressText, port, boost::uuids::to_string(sessionId));
  return sessionId;
}

OverNetworkStructures::SessionId RemoteClient::CreateConnectionInternal(const std::string& ipv4Address, int port,
                                                                        uint32_t socketsCount, uint8_t serviceId) {
  if (socketsCount == 0) throw QorMisc::ArgumentException("socketsCount");
  if (port < 1 || port > 65535) throw QorMisc::ArgumentException("port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4Address.c_str(), &address.sin_addr) != 1) {
    // 0.0.0.0 would reach this host's own listener instead of failing.
    throw QorMisc::ArgumentException("address");
  }

  auto session = std::make_shared<SessionContext>(NewSessionId(), closeWait_);
  PendingSockets pending;
  for (uint32_t i = 0; i < socketsCount; ++i) OpenGreetedSocket(address, session->GetSessionId(), serviceId, pending);
  for (SocketHandle socket : pending.Release()) session->AddSocket(socket);

  const SessionId sessionId = session->GetSessionId();
  {
    std::lock_guard lock(sessionsMutex_);
    sessions_.emplace(sessionId, std::move(session));
  }
  TransportLog(LogSeverity::Debug, QOR_FUNCTION_NAME,
               "Created new session address %s port %d id %s with number of open connections %d", ipv4Address, port,
               boost::uuids::to_string(sessionId), socketsCount);
  return sessionId;
}

std::shared_ptr<RemoteContext> RemoteClient::GetRemoteContextInternal(const SessionId& sessionId) {
  std::shared_ptr<SessionContext> session;
  {
    std::lock_guard lock(sessionsMutex_);
    const auto found = sessions_.find(sessionId);
    if (found != sessions_.end()) session = found->second;
  }
  if (!session) {
    TransportLog(LogSeverity::Error, QOR_FUNCTION_NAME, "Failed to find session id %s",
                 boost::uuids::to_string(sessionId));
    throw RemotingException(QorDataStructs::QorRemotingNoSessionCreated, "Session has not been created");
  }
  const SocketHandle socket = session->BorrowSocket();
  return std::make_shared<RemoteContext>(
      socket, [session](SocketHandle lent, bool usable) { session->ReturnSocket(lent, usable); });
}

void RemoteClient::CloseConnectionInternal(const SessionId& sessionId) {
  std::shared_ptr<SessionContext> session;
  {
    std::lock_guard lock(sessionsMutex_);
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) return;
    session = std::move(found->second);
    sessions_.erase(found);
  }
  session->Close();
}

void RemoteClient::CloseAllConnections() {
  std::vector<SessionId> ids;
  {
    std::lock_guard lock(sessionsMutex_);
    for (const auto& entry : sessions_) ids.push_back(entry.first);
  }
  for (const auto& id : ids) CloseConnectionInternal(id);
}

size_t RemoteClient::SessionsCount() {
  std::lock_guard lock(sessionsMutex_);
  return sessions_.size();
}

}  // namespace QorRemoteCommon::Remoting
