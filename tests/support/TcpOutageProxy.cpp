/*
 * Relays TCP connections between clients and a target server, with an outage that can be switched
 * on and off. One accept thread carries out the change between listening and refusing: Cut and
 * Restore set the wish under mutex_, wake it through a pipe and wait on changed_ until listening_
 * shows the result. Each client that reaches the target gets a thread running Forward, which
 * copies both ways until either side ends or the client sends after a cut. Finished connections
 * are joined and closed by the accept thread, and the rest by the destructor.
 */
#include "tests/support/TcpOutageProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace QorTest {

namespace {

int OutageProxySocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  // The holder and each listener share the port: only sockets of this
  // process with the option can take it.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  return fd;
}

sockaddr_in OutageProxyLoopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Writes all of it; false when the peer is gone.
bool OutageProxySendAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the test process. send may take fewer bytes than given, so the loop goes on with the
    // rest.
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

TcpOutageProxy::TcpOutageProxy(std::string targetHost, uint16_t targetPort)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort) {
  holder_ = OutageProxySocket();
  sockaddr_in address = OutageProxyLoopback(0);
  socklen_t length = sizeof(address);
  if (::bind(holder_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(holder_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(holder_);
    throw std::runtime_error("no port for the proxy");
  }
  port_ = ntohs(address.sin_port);
  int pipeEnds[2];
  // Non-blocking at both ends: the accept thread can read until the pipe is empty, and Wake never
  // stalls on a full one.
  if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(holder_);
    throw std::runtime_error("pipe failed");
  }
  wakeRead_ = pipeEnds[0];
  wakeWrite_ = pipeEnds[1];
  listener_ = MakeListener();
  listening_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TcpOutageProxy::~TcpOutageProxy() {
  stopping_.store(true);
  Wake();
  // With the accept thread gone, no connection is added or reaped any more, so the list can be
  // taken over.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<Connection> connections;
  {
    std::lock_guard lock(mutex_);
    for (Connection& connection : connections_) {
      ::shutdown(connection.Client, SHUT_RDWR);
      ::shutdown(connection.Server, SHUT_RDWR);
    }
    // Splicing moves the nodes without copying, so the references held by the Forward threads stay
    // valid.
    connections.splice(connections.end(), connections_);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  for (Connection& connection : connections) {
    if (connection.Thread.joinable()) connection.Thread.join();
    ::close(connection.Client);
    ::close(connection.Server);
  }
  ::close(holder_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

int TcpOutageProxy::MakeListener() const {
  const int fd = OutageProxySocket();
  const sockaddr_in address = OutageProxyLoopback(port_);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("the proxy cannot listen on its port");
  }
  return fd;
}

void TcpOutageProxy::Wake() {
  const char byte = 1;
  // A failed write to a full pipe does no harm, as the bytes already in it wake the thread.
  [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
}

void TcpOutageProxy::Cut() {
  std::unique_lock lock(mutex_);
  cut_.store(true);
  wantListening_ = false;
  Wake();
  // The accept thread clears listening_ at the top of its loop, after closing the listener, so a
  // client it was still setting up is in connections_ or closed by then.
  changed_.wait(lock, [this] { return !listening_; });
}

void TcpOutageProxy::Restore() {
  std::unique_lock lock(mutex_);
  // Made before the flags change, so that a throw leaves the proxy cut.
  if (listener_ < 0) listener_ = MakeListener();
  wantListening_ = true;
  cut_.store(false);
  Wake();
  changed_.wait(lock, [this] { return listening_; });
}

void TcpOutageProxy::Sever() {
  Cut();
  std::lock_guard lock(mutex_);
  // Shut down but not closed: the Forward threads still use the descriptors, and ReapDone or the
  // destructor closes them after the join.
  for (Connection& connection : connections_) {
    ::shutdown(connection.Client, SHUT_RDWR);
    ::shutdown(connection.Server, SHUT_RDWR);
  }
}

void TcpOutageProxy::ReapDone() {
  std::list<Connection> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Taken before the splice, after which the node belongs to the other list.
      auto next = std::next(it);
      if (it->Done.load()) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (Connection& connection : done) {
    connection.Thread.join();
    ::close(connection.Client);
    ::close(connection.Server);
  }
}

void TcpOutageProxy::AcceptLoop() {
  while (!stopping_.load()) {
    int listener = -1;
    {
      std::lock_guard lock(mutex_);
      if (!wantListening_ && listener_ >= 0) {
        // Closed, the port refuses: the holder keeps it bound but does not
        // listen.
        ::close(listener_);
        listener_ = -1;
      }
      listening_ = wantListening_ && listener_ >= 0;
      listener = listening_ ? listener_ : -1;
    }
    changed_.notify_all();
    ReapDone();
    pollfd polled[2] = {{wakeRead_, POLLIN, 0}, {listener, POLLIN, 0}};
    const int ready = ::poll(polled, listener >= 0 ? 2 : 1, -1);
    if (ready < 0) continue;
    // A wake-up comes before a waiting client: the loop goes back to the top to apply a new state
    // before it accepts.
    if ((polled[0].revents & POLLIN) != 0) {
      char drained[64];
      while (::read(wakeRead_, drained, sizeof(drained)) > 0) {
      }
      continue;
    }
    if (listener < 0 || (polled[1].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (cut_.load()) {
      ::close(client);
      continue;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int server = -1;
    if (::getaddrinfo(targetHost_.c_str(), std::to_string(targetPort_).c_str(), &hints, &found) == 0) {
      server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (server >= 0 && ::connect(server, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(server);
        server = -1;
      }
      ::freeaddrinfo(found);
    }
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    Connection& connection = connections_.emplace_back();
    connection.Client = client;
    connection.Server = server;
    // A list element never moves, so the thread can keep this reference while other connections
    // come and go.
    connection.Thread = std::thread([this, &connection] { Forward(connection); });
  }
}

void TcpOutageProxy::Forward(Connection& connection) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    pollfd polled[2] = {{connection.Client, POLLIN, 0}, {connection.Server, POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A hang-up or error also leads to recv, whose result of 0 or less ends the loop.
    if ((polled[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // Answers come back whatever the state: a request sent before the cut
      // ends as the server ends it.
      const ssize_t got = ::recv(connection.Server, buffer.data(), buffer.size(), 0);
      if (got <= 0 || !OutageProxySendAll(connection.Client, buffer.data(), static_cast<size_t>(got))) break;
      // Counted once the whole chunk is sent; one that fails midway adds nothing.
      returned_ += static_cast<uint64_t>(got);
    }
    if ((polled[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // Nothing sent after the cut reaches the server, not even the rest of
      // a request: the server never acts on half of one.
      if (cut_.load()) break;
      const ssize_t got = ::recv(connection.Client, buffer.data(), buffer.size(), 0);
      if (got <= 0 || !OutageProxySendAll(connection.Server, buffer.data(), static_cast<size_t>(got))) break;
      forwarded_ += static_cast<uint64_t>(got);
    }
  }
  ::shutdown(connection.Client, SHUT_RDWR);
  ::shutdown(connection.Server, SHUT_RDWR);
  // Set after the shutdowns, since the accept thread may then join this thread and close both
  // sockets; Wake makes it look.
  connection.Done.store(true);
  Wake();
}

}  // namespace QorTest
