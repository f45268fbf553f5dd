#pragma once
// Raw sockets on 127.0.0.1 and a calls wrapper of the tests' own, for the
// client and listener tests. Every blocking call has a generous deadline, so
// a fault shows as a failed expectation instead of a hung test.

#include "server/foundation/errors/QorException.h"
#include "server/remoting/client/NotVeryCriticalRemotingException.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/listener/ExactSend.h"
#include "server/remoting/listener/ICallsWrapper.h"
#include "server/remoting/listener/OpenSocketContext.h"
#include "server/remoting/wire/HandshakeRequestHeader.h"
#include "server/remoting/wire/HandshakeResponseHeader.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"
#include "server/remoting/wire/RequestHeaderCommon.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"
#include "tests/support/Eventually.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace RemotingTest {

using namespace std::chrono_literals;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

// Long enough for a loaded machine; only a fault makes a test wait this long.
inline constexpr auto Patience = 20s;

using QorTest::Eventually;

// A port nobody listens on right now, for a listener started a moment
// later. Taken at random below the kernel's ephemeral range (32768 and up):
// a port the kernel handed out could be handed again to any parallel test's
// outgoing connection before the listener binds it.
inline int FreePort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 32767);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = range(random);
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    if (bound) return port;
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

// A connected test socket; closed with the object.
class RawSocket {
 public:
  // A receiveBuffer above 0 fixes the socket's receive buffer before it
  // connects, so that the system cannot widen the window of a peer that
  // stops reading and make room again later.
  explicit RawSocket(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetTimeouts();
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  // Takes over a connected descriptor.
  RawSocket(int fd, bool) : fd_(fd), connected_(true) { SetTimeouts(); }
  ~RawSocket() { Close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    Close();
  }

  bool Send(const void* bytes, size_t length) {
    const auto* cursor = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
      const ssize_t sent = ::send(fd_, cursor, length, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      cursor += sent;
      length -= static_cast<size_t>(sent);
    }
    return true;
  }
  template <typename T>
  bool SendValue(const T& value) {
    return Send(&value, sizeof(T));
  }

  // False when the peer closed, reset or the deadline passed first.
  bool Receive(void* bytes, size_t length) {
    auto* cursor = static_cast<uint8_t*>(bytes);
    while (length > 0) {
      const ssize_t received = ::recv(fd_, cursor, length, 0);
      if (received <= 0) return false;
      cursor += received;
      length -= static_cast<size_t>(received);
    }
    return true;
  }
  template <typename T>
  std::optional<T> ReceiveValue() {
    T value;
    if (!Receive(&value, sizeof(T))) return std::nullopt;
    return value;
  }

  // True when the peer ends the connection (orderly or by reset) within the
  // deadline, with no further bytes.
  bool PeerCloses() {
    uint8_t byte = 0;
    const ssize_t received = ::recv(fd_, &byte, 1, 0);
    return received == 0 || (received < 0 && errno == ECONNRESET);
  }

  // Greets the listener; the answer's Result, or nothing when none came.
  std::optional<uint64_t> Handshake(const Wire::SessionId& session, uint8_t serviceId = 7) {
    session_ = session;
    if (!SendValue(Wire::HandshakeRequestHeader(session, serviceId))) return std::nullopt;
    const auto answer = ReceiveValue<Wire::HandshakeResponseHeader>();
    if (!answer) return std::nullopt;
    return uint64_t{answer->Result};
  }

  // The session of the last greeting sent.
  const Wire::SessionId& Session() const { return session_; }

  bool SendRequest(const Wire::SessionId& session, int32_t operation, const std::vector<uint8_t>& payload) {
    const Wire::RequestHeaderCommon header(session, operation, 7, payload.size());
    return SendValue(header) && Send(payload.data(), payload.size());
  }

 private:
  void SetTimeouts() {
    timeval timeout{static_cast<time_t>(Patience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  }

  int fd_ = -1;
  bool connected_ = false;
  Wire::SessionId session_{};
};

inline Wire::SessionId SessionOf(uint8_t seed) {
  Wire::SessionId id{};
  for (uint8_t i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(seed * 16 + i);
  return id;
}

inline std::vector<uint8_t> CodePayload(int64_t code) {
  std::vector<uint8_t> payload(sizeof(code));
  std::memcpy(payload.data(), &code, sizeof(code));
  return payload;
}

// What the listener does for `wrapper` before HandleRemoteCall, done here
// synchronously on the context's socket: the request's payload received into
// Payload by the wrapper's rule, or drained. A receive failure is a
// NotVeryCriticalRemotingException (code 50), as the listener would end the
// socket.
inline void ReceivePayloadAsTheListenerWould(QorRemoteServer::CallsWrapper::ICallsWrapper& wrapper,
                                             QorRemoteServer::Remoting::OpenSocketContext& context) {
  const uint64_t size = context.RequestHeader.PayloadSize;
  context.Payload.clear();
  context.PayloadDrained = false;
  if (size == 0) return;
  const auto rule = wrapper.PayloadRuleFor(context.RequestHeader);
  try {
    if (rule.Keeps(size)) {
      context.Payload.resize(static_cast<size_t>(size));
      boost::asio::read(*context.Socket, boost::asio::buffer(context.Payload.data(), context.Payload.size()));
      return;
    }
    std::vector<uint8_t> sink(64 * 1024);
    for (uint64_t left = size; left > 0;) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(left, sink.size()));
      boost::asio::read(*context.Socket, boost::asio::buffer(sink.data(), step));
      left -= step;
    }
    context.PayloadDrained = true;
  } catch (const boost::system::system_error& e) {
    throw QorRemoteCommon::Remoting::NotVeryCriticalRemotingException(
        QorRemoteCommon::Remoting::SystemError{e.code().value()}, "Receive failed");
  }
}

// The tests' calls wrapper. Takes every request's payload as the listener
// received it (up to the default maximum), then by operation:
//   Echo        replies with Result 0 and the payload;
//   Throw       throws the int64 code in the payload (RemotingException for
//               51, a plain QorException otherwise);
//   Hold        blocks until Release(), then echoes;
//   Hang up     shuts the socket down without a reply;
//   Flood       replies with as many bytes as the int64 in the payload;
//   Quick       echoes, named quick (IsQuick): answered on an io thread.
//   Unread      sends no reply but fills the socket's send queue, without
//               waiting, as replies the peer left unread would.
// After HoldReports(), HandleSocketDisconnected blocks until Release() too;
// after HoldSessionEnds(), HandleSessionEnded does. Both reports are noted
// in their order (ReportsOf).
// Its payload rule keeps up to SetMaximumPayload bytes (the default rule's
// maximum unless set), and it names SetWorkingBytes as every call's working
// bytes.
class TestCallsWrapper : public QorRemoteServer::CallsWrapper::ICallsWrapper {
 public:
  static constexpr int32_t Echo = 1;
  static constexpr int32_t Throw = 2;
  static constexpr int32_t Hold = 3;
  static constexpr int32_t HangUp = 4;
  static constexpr int32_t Flood = 5;
  static constexpr int32_t Quick = 6;
  static constexpr int32_t Unread = 7;

  void HoldReports() { holdReports_ = true; }
  void HoldSessionEnds() { holdSessionEnds_ = true; }
  void SetMaximumPayload(uint64_t bytes) { maximumPayload_ = bytes; }
  void SetWorkingBytes(uint64_t bytes) { workingBytes_ = bytes; }
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  QorRemoteServer::CallsWrapper::PayloadRule PayloadRuleFor(const Wire::RequestHeaderCommon&) override {
    return QorRemoteServer::CallsWrapper::PayloadRule::Kept(maximumPayload_, "Payload size mismatch");
  }
  uint64_t WorkingBytes(const QorRemoteServer::Remoting::OpenSocketContext&) override { return workingBytes_; }
  bool IsQuick(const Wire::RequestHeaderCommon& header) override { return header.Operation == Quick; }

  void HandleSocketConnected(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override {
    std::lock_guard lock(mutex_);
    connected_.push_back(context->SessionId);
    connectedServiceIds_.push_back(context->ClientServiceId);
    changed_.notify_all();
  }

  void HandleRemoteCall(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override {
    auto& header = context->RequestHeader;
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      lastPayload_ = context->Payload.data();
      changed_.notify_all();
    }
    switch (header.Operation) {
      case Throw: {
        int64_t code = 0;
        std::memcpy(&code, context->Payload.data(), sizeof(code));
        if (code == QorDataStructs::QorRemotingInvalidRequest) {
          throw QorRemoteCommon::Remoting::RemotingException(code, "Unknown operation");
        }
        throw QorMisc::QorException(static_cast<uint64_t>(code), "Test failure");
      }
      case Hold: {
        std::unique_lock lock(mutex_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        --holding_;
        break;
      }
      case HangUp:
        ::shutdown(context->Socket->native_handle(), SHUT_RDWR);
        return;
      case Unread: {
        // Sends of every size until none goes, and again while room comes
        // back, so that not even a small reply would leave now. Each send
        // ends its segment (MSG_EOR): a later reply cannot be appended to
        // the last one, it needs room the full queue does not have. The send
        // buffer is fixed, so that the system does not grow it meanwhile.
        const int fd = context->Socket->native_handle();
        const int sendBuffer = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        const std::vector<uint8_t> filler(64 * 1024, 0x5A);
        for (bool again = true; again;) {
          pollfd room{fd, POLLOUT, 0};
          again = ::poll(&room, 1, 200) > 0;
          for (size_t size = filler.size(); size > 0; size /= 16) {
            while (::send(fd, filler.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL | MSG_EOR) > 0) {
            }
          }
        }
        return;
      }
      case Flood: {
        int64_t bytes = 0;
        std::memcpy(&bytes, context->Payload.data(), std::min(sizeof(bytes), context->Payload.size()));
        const std::vector<uint8_t> flood(static_cast<size_t>(bytes), 0x5A);
        Wire::NonOwningDataBuffer reply;
        reply.PushOwnedDataBlock<Wire::ResponseHeaderCommon>(header.SessionId, int32_t{header.Operation}, int64_t{0},
                                                             uint64_t{flood.size()});
        reply.PushDataBlock(flood.data(), flood.size());
        QorRemoteServer::Remoting::SendExactly(reply, context->Socket, context->Replies);
        return;
      }
      default:
        break;
    }
    Wire::NonOwningDataBuffer reply;
    reply.PushOwnedDataBlock<Wire::ResponseHeaderCommon>(header.SessionId, int32_t{header.Operation}, int64_t{0},
                                                          uint64_t{context->Payload.size()});
    reply.PushDataBlock(context->Payload.data(), context->Payload.size());
    QorRemoteServer::Remoting::SendExactly(reply, context->Socket, context->Replies);
  }

  void HandleSocketDisconnected(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override {
    std::unique_lock lock(mutex_);
    if (holdReports_) {
      ++reporting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      --reporting_;
    }
    disconnected_.push_back(context->SessionId);
    reports_.emplace_back('D', context->SessionId);
    changed_.notify_all();
  }

  void HandleSessionEnded(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override {
    std::unique_lock lock(mutex_);
    if (holdSessionEnds_) {
      ++ending_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      --ending_;
    }
    ended_.push_back(context->SessionId);
    reports_.emplace_back('E', context->SessionId);
    changed_.notify_all();
  }

  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Waits until `condition` (called under the lock) holds; false after Patience.
  bool WaitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return QorTest::WaitFor(changed_, lock, condition, Patience);
  }

  std::vector<Wire::SessionId> Connected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  std::vector<uint8_t> ConnectedServiceIds() {
    std::lock_guard lock(mutex_);
    return connectedServiceIds_;
  }
  std::vector<Wire::SessionId> Disconnected() {
    std::lock_guard lock(mutex_);
    return disconnected_;
  }
  std::vector<Wire::SessionId> Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // The reports of `session` as they returned: D for HandleSocketDisconnected,
  // E for HandleSessionEnded.
  std::string ReportsOf(const Wire::SessionId& session) {
    std::lock_guard lock(mutex_);
    std::string reports;
    for (const auto& [kind, id] : reports_) {
      if (id == session) reports += kind;
    }
    return reports;
  }
  // Read under the lock, from WaitFor's condition.
  size_t EndedCountLocked() const { return ended_.size(); }
  int EndingLocked() const { return ending_; }
  size_t ConnectedCountLocked() const { return connected_.size(); }
  size_t DisconnectedCountLocked() const { return disconnected_.size(); }
  int HoldingLocked() const { return holding_; }
  int ReportingLocked() const { return reporting_; }
  // Where the last call's payload lay.
  const uint8_t* LastPayload() {
    std::lock_guard lock(mutex_);
    return lastPayload_;
  }
  int CallsLocked() const { return calls_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Wire::SessionId> connected_;
  std::vector<uint8_t> connectedServiceIds_;
  std::vector<Wire::SessionId> disconnected_;
  std::vector<Wire::SessionId> ended_;
  std::vector<std::pair<char, Wire::SessionId>> reports_;
  int calls_ = 0;
  int holding_ = 0;
  int reporting_ = 0;
  int ending_ = 0;
  std::atomic<bool> holdReports_{false};
  std::atomic<bool> holdSessionEnds_{false};
  const uint8_t* lastPayload_ = nullptr;
  bool released_ = false;
  std::atomic<uint64_t> maximumPayload_{QorRemoteServer::CallsWrapper::PayloadRule::DefaultMaximumSize};
  std::atomic<uint64_t> workingBytes_{0};
};

}  // namespace RemotingTest
