#include "server/remoting/listener/CallsWrapperBase.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/listener/ExactSend.h"

#include <algorithm>
#include <cstring>

namespace QorRemoteServer::CallsWrapper {

using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorRemoteCommon::OverNetworkStructures::NonOwningDataBuffer;
using QorRemoteCommon::Remoting::RemotingException;

void CallsWrapperBase::HandleRemoteCall(Remoting::OpenSocketContext& socketContext, const PayloadRule& rule) {
  QOR_ASSERT(socketContext.RequestHeader.RequestHeader.IsCorrect() == true &&
             "_requestHeaderCommon.RequestHeader.IsCorrect() == true");
  CheckPayload(socketContext, rule);
}

void CallsWrapperBase::CheckPayload(Remoting::OpenSocketContext& socketContext, const PayloadRule& rule) {
  if (!rule.Keep) {
    socketContext.Payload.clear();
    return;
  }
  const uint64_t payloadSize = socketContext.RequestHeader.PayloadSize;
  VerifyRequest(rule.Keeps(payloadSize) && !socketContext.PayloadDrained && socketContext.Payload.size() == payloadSize,
                rule.RefusalMessage);
}

void CallsWrapperBase::VerifyRequest(bool condition, const char* message) {
  if (!condition) throw RemotingException(QorDataStructs::QorRemotingInvalidRequest, message);
}

void CallsWrapperBase::WriteResponse(Remoting::OpenSocketContext& socketContext, const NonOwningDataBuffer& reply) {
  const std::shared_ptr<boost::asio::ip::tcp::socket> socket = socketContext.Socket;
  try {
    Remoting::SendExactly(reply, socket, socketContext.Replies);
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
