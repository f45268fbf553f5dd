#pragma once
// A listener on 127.0.0.1 whose answers a test scripts byte by byte, for the
// remote client's tests: every request (header and payload) is kept, and the
// script turns it into the exact bytes sent back, or into a hang-up. Replies
// can be right, wrong in any field, or cut short.
//
// Thread safety: requests arrive on the listener's io threads; the script is
// set before the first call and may block (a test's slow server).

#include "qor/QorErrorCodes.h"
#include "server/remoting/listener/ExactSend.h"
#include "server/remoting/listener/ICallsWrapper.h"
#include "server/remoting/listener/RemoteServer.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/wire/RequestHeaderCommon.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace RemoteClientTest {

namespace Wire = QorRemoteCommon::OverNetworkStructures;

// A copy of a field of a packed record, for gtest's comparisons: they bind
// references, and a reference to a packed field may be misaligned.
template <typename T>
T Copy(T value) {
  return value;
}

struct ScriptedRequest {
  Wire::RequestHeaderCommon Header;
  std::vector<uint8_t> Payload;
  // The session id the socket's handshake carried.
  Wire::SessionId HandshakeSession{};

  template <typename T>
  T At(size_t offset) const {
    T value;
    std::memcpy(&value, Payload.data() + offset, sizeof(T));
    return value;
  }
};

// The bytes of a reply: a response header for the request's session and
// operation with `status` and PayloadSize `announced` (the payload's size
// unless a test lies), then the payload.
inline std::vector<uint8_t> ScriptedReply(const ScriptedRequest& request, int64_t status,
                                          const std::vector<uint8_t>& payload = {},
                                          std::optional<uint64_t> announced = std::nullopt) {
  const Wire::ResponseHeaderCommon header(request.Header.SessionId, request.Header.Operation, status,
                                          announced.value_or(payload.size()));
  std::vector<uint8_t> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Appends the bytes of `value` to `bytes`.
template <typename T>
void AppendBytes(std::vector<uint8_t>& bytes, const T& value) {
  const auto* first = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), first, first + sizeof(T));
}

class ScriptedCallsWrapper : public QorRemoteServer::CallsWrapper::ICallsWrapper {
 public:
  // The reply's bytes; nothing to hang up without a reply.
  using Script = std::function<std::optional<std::vector<uint8_t>>(const ScriptedRequest&)>;

  void SetScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  std::vector<ScriptedRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void HandleSocketConnected(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>&) override {}

  // Every payload is kept, as large as a client sends.
  QorRemoteServer::CallsWrapper::PayloadRule PayloadRuleFor(
      const QorRemoteCommon::OverNetworkStructures::RequestHeaderCommon&) override {
    return QorRemoteServer::CallsWrapper::PayloadRule::Kept(uint64_t{1} << 30, "Payload size mismatch");
  }

  void HandleRemoteCall(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override {
    ScriptedRequest request;
    request.Header = context->RequestHeader;
    request.HandshakeSession = context->SessionId;
    request.Payload.assign(context->Payload.begin(), context->Payload.end());
    Script script;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      script = script_;
    }
    const auto reply = script ? script(request) : ScriptedReply(request, 0);
    if (!reply) {
      ::shutdown(context->Socket->native_handle(), SHUT_RDWR);
      return;
    }
    QorRemoteServer::Remoting::SendExactly(context->Socket, reply->data(), reply->size());
  }

  void HandleSocketDisconnected(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>&) override {}

 private:
  std::mutex mutex_;
  Script script_;
  std::vector<ScriptedRequest> requests_;
};

// The listener and its scripted wrapper; stopped (every socket closed) with
// the object or by Stop.
class ScriptedServer {
 public:
  ScriptedServer()
      : port_(RemotingTest::FreePort()), wrapper_(std::make_shared<ScriptedCallsWrapper>()),
        server_(std::make_unique<QorRemoteServer::Remoting::RemoteServer>("127.0.0.1", port_, wrapper_, 8)) {}

  int Port() const { return port_; }
  ScriptedCallsWrapper& Calls() { return *wrapper_; }
  void SetScript(ScriptedCallsWrapper::Script script) { wrapper_->SetScript(std::move(script)); }
  std::vector<ScriptedRequest> Requests() { return wrapper_->Requests(); }
  void Stop() { server_.reset(); }

 private:
  int port_;
  std::shared_ptr<ScriptedCallsWrapper> wrapper_;
  std::unique_ptr<QorRemoteServer::Remoting::RemoteServer> server_;
};

}  // namespace RemoteClientTest
