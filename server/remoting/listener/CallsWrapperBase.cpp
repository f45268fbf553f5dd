#include "server/remoting/listener/CallsWrapperBase.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/remoting/client/NotVeryCriticalRemotingException.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/listener/ExactSend.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace QorRemoteServer::CallsWrapper {

using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorRemoteCommon::OverNetworkStructures::NonOwningDataBuffer;
using QorRemoteCommon::Remoting::NotVeryCriticalRemotingException;
using QorRemoteCommon::Remoting::RemotingException;
using QorRemoteCommon::Remoting::SystemError;

namespace {

// The most one receive asks for: recv reports its count in a signed size.
constexpr uint64_t CwbMaxReceive = 0x7FFFFFFF;

}  // namespace

CallsWrapperBase::CallsWrapperBase(std::chrono::milliseconds stallTimeout) : stallTimeout_(stallTimeout) {}

CallsWrapperBase::LargePayloadRelease::~LargePayloadRelease() {
  if (socketContext_.Payload.capacity() > KeptPayloadCapacity) Remoting::PayloadBytes().swap(socketContext_.Payload);
}

void CallsWrapperBase::HandleRemoteCall(Remoting::OpenSocketContext& socketContext, const PayloadRule& rule) {
  QOR_ASSERT(socketContext.RequestHeader.RequestHeader.IsCorrect() == true &&
             "_requestHeaderCommon.RequestHeader.IsCorrect() == true");
  ReadPayload(socketContext, rule);
}

void CallsWrapperBase::ReadPayload(Remoting::OpenSocketContext& socketContext, const PayloadRule& rule) {
  const uint64_t payloadSize = socketContext.RequestHeader.PayloadSize;
  socketContext.Payload.clear();
  if (payloadSize == 0) return;
  try {
    if (!rule.Keep || payloadSize > rule.MaximumSize) {
      Drain(socketContext, payloadSize);
    } else {
      socketContext.Payload.resize(static_cast<size_t>(payloadSize));
      Receive(socketContext, socketContext.Payload.data(), payloadSize);
    }
  } catch (const RemotingException& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Failed to read payload for operation: %d",
                      int32_t{socketContext.RequestHeader.Operation});
    throw;
  }
  // The stream is in step again; only now may the request be refused.
  VerifyRequest(payloadSize <= rule.MaximumSize, rule.RefusalMessage);
}

void CallsWrapperBase::Receive(Remoting::OpenSocketContext& socketContext, uint8_t* bytes, uint64_t length) const {
  // The listener keeps its sockets non-blocking at the system level, so every
  // receive here is non-blocking and the wait for bytes is a poll with the
  // stall deadline. No asynchronous operation is pending on the socket while
  // its request is served.
  const std::shared_ptr<boost::asio::ip::tcp::socket> socket = socketContext.Socket;
  const int descriptor = socket->native_handle();
  const int timeout = static_cast<int>(std::min<int64_t>(stallTimeout_.count(), 0x7FFFFFFF));
  uint64_t missing = length;
  while (missing > 0) {
    const ssize_t received =
        ::recv(descriptor, bytes, static_cast<size_t>(std::min(missing, CwbMaxReceive)), MSG_DONTWAIT);
    if (received > 0) {
      bytes += received;
      missing -= static_cast<uint64_t>(received);
      continue;
    }
    if (received == 0) {
      throw NotVeryCriticalRemotingException(SystemError{0}, "Receive failed: the peer closed the connection");
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      throw NotVeryCriticalRemotingException(SystemError{error}, "Receive failed");
    pollfd waiting{descriptor, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, timeout);
    if (ready == 0) {
      throw NotVeryCriticalRemotingException(SystemError{ETIMEDOUT}, "Receive failed: the payload stalled");
    }
    if (ready < 0 && errno != EINTR) throw NotVeryCriticalRemotingException(SystemError{errno}, "Receive failed");
  }
}

void CallsWrapperBase::Drain(Remoting::OpenSocketContext& socketContext, uint64_t length) const {
  std::array<uint8_t, DrainChunkSize> sink;
  uint64_t missing = length;
  while (missing > 0) {
    const uint64_t step = std::min<uint64_t>(missing, sink.size());
    Receive(socketContext, sink.data(), step);
    missing -= step;
  }
}

void CallsWrapperBase::VerifyRequest(bool condition, const char* message) {
  if (!condition) throw RemotingException(QorDataStructs::QorRemotingInvalidRequest, message);
}

void CallsWrapperBase::WriteResponse(Remoting::OpenSocketContext& socketContext, const NonOwningDataBuffer& reply) {
  const std::shared_ptr<boost::asio::ip::tcp::socket> socket = socketContext.Socket;
  try {
    Remoting::SendExactly(reply, socket);
  } catch (const RemotingException& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "%s", "Failed to write response");
    throw;
  }
}

std::array<uint8_t, 28> CallsWrapperBase::RemoteEndpointBytes(const Remoting::OpenSocketContext& socketContext) {
  std::array<uint8_t, 28> bytes{};
  const auto& endpoint = socketContext.RemoteEndpoint;
  std::memcpy(bytes.data(), endpoint.data(), std::min<size_t>(endpoint.size(), bytes.size()));
  return bytes;
}

QorDataStructs::Uuid CallsWrapperBase::ToUuid(const QorRemoteCommon::OverNetworkStructures::SessionId& sessionId) {
  QorDataStructs::Uuid uuid;
  std::memcpy(uuid.Bytes.data(), sessionId.data, uuid.Bytes.size());
  return uuid;
}

}  // namespace QorRemoteServer::CallsWrapper
