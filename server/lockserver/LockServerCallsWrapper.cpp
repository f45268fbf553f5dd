#include "server/lockserver/LockServerCallsWrapper.h"

#include "server/coordination/locks/LockContext.h"
#include "server/coordination/messages/ResourceLockRequest.h"
#include "server/coordination/messages/ResourceLockResponse.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/listener/ExactSend.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

namespace QorLockServer {

namespace {

namespace Wire = QorRemoteCommon::OverNetworkStructures;
namespace LockWire = QorRemoteCommon::OverNetworkStructures::QorResourceLock;
using QorRemoteServer::CallsWrapper::PayloadRule;
using QorRemoteServer::Remoting::OpenSocketContext;

constexpr const char* SizeMessage = "Payload size mismatch";

void SendLockReply(OpenSocketContext& context, int64_t result, const LockWire::ResourceLockResponse& response) {
  const Wire::ResponseHeaderCommon header(context.RequestHeader.SessionId, context.RequestHeader.Operation, result,
                                         sizeof(response));
  Wire::NonOwningDataBuffer reply;
  reply.PushDataBlock(&header);
  reply.PushDataBlock(&response);
  QorRemoteServer::Remoting::SendExactly(reply, context.Socket);
}

}  // namespace

LockServerCallsWrapper::LockServerCallsWrapper(::QorResourceLock::IQorResourceLockService& lockService,
                                               std::chrono::milliseconds grace, std::function<void()> onStop,
                                               HoldJournal* journal)
    : _lockService(lockService), _grace(grace), _onStop(std::move(onStop)), _journal(journal) {}

void LockServerCallsWrapper::RestoreClients(const std::set<uint8_t>& serviceIds, Clock::time_point now) {
  std::lock_guard lock(_clientsMutex);
  for (const uint8_t serviceId : serviceIds) _clients[serviceId].LastSeen = now;
}

void LockServerCallsWrapper::HandleSocketConnected(const std::shared_ptr<OpenSocketContext>& context) {
  // A connection of no instance holds nothing (its requests are refused), and
  // it must drop nothing either: its holds would go under a client id of its
  // own, and 255 names every client whose address matches, which holds (kept
  // without one) all do.
  if (context->ClientServiceId >= Wire::RemoteClientServiceId) return;
  ProbeForSilence(*context);
  std::lock_guard lock(_clientsMutex);
  // Gone for the grace period, its holds are over even if no sweep has
  // dropped them yet: what its instance released elsewhere meanwhile is
  // repeated here only for that long.
  if (const auto gone = _clients.find(context->ClientServiceId); gone != _clients.end()) {
    auto next = gone;
    ExpireLocked(next, Clock::now());
  }
  ClientState& client = _clients[context->ClientServiceId];
  auto& sockets = client.Sessions[context->SessionId].Sockets;
  // Sockets of the session that ended before its last one are never
  // reported: forgotten here, so that a session's record stays as small as
  // its open sockets.
  std::erase_if(sockets, [](const auto& socket) { return socket.second.expired(); });
  sockets.insert_or_assign(context->SocketId, context);
  client.LastSeen = Clock::now();
}

void LockServerCallsWrapper::ProbeForSilence(OpenSocketContext& context) const {
  // A peer whose machine lost power sends no end of its connection, and the
  // server sends nothing on an idle one: only probes find it gone. They go
  // after half the grace period of silence, and the last unanswered one ends
  // the socket within the grace period, so that the instance's holds go at
  // most two grace periods after it fell silent.
  const auto seconds = [](std::chrono::milliseconds span) {
    return static_cast<int>(std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count(), 1,
                                                std::numeric_limits<int16_t>::max()));
  };
  const int idle = seconds(_grace / 2);
  const int probes = 4;
  const int interval = seconds(_grace / 2 / probes);
  // Probes wait for what was sent to be acknowledged: a peer that fell silent
  // with a reply under way would be retransmitted to for a quarter of an hour
  // instead. Unacknowledged data ends the socket in the same time as
  // unanswered probes (which this also bounds).
  const unsigned userTimeoutMs = static_cast<unsigned>(idle + interval * probes) * 1000U;
  if (context.Socket == nullptr || !context.Socket->is_open()) return;
  const int on = 1;
  const int descriptor = context.Socket->native_handle();
  if (::setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
      ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
      ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) != 0 ||
      ::setsockopt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof(userTimeoutMs)) != 0) {
    const int error = errno;
    QOR_LOG(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Warning,
            "Client %d's connection cannot be probed (errno %d): should its machine go silent, its locks stay",
            static_cast<int>(context.ClientServiceId), error);
  }
}

void LockServerCallsWrapper::HandleSocketDisconnected(const std::shared_ptr<OpenSocketContext>&) {
  // One socket of the session ended; its others may still stand, and the
  // client is connected as long as one does (HandleSessionEnded).
}

void LockServerCallsWrapper::HandleSessionEnded(const std::shared_ptr<OpenSocketContext>& context) {
  std::lock_guard lock(_clientsMutex);
  auto client = _clients.find(context->ClientServiceId);
  if (client == _clients.end()) return;
  const auto session = client->second.Sessions.find(context->SessionId);
  if (session != client->second.Sessions.end()) {
    // A socket may join the session while its last one's end is reported:
    // the session lives on with it, and its end is reported again.
    auto& sockets = session->second.Sockets;
    sockets.erase(context->SocketId);
    std::erase_if(sockets, [](const auto& socket) { return socket.second.expired(); });
    if (sockets.empty()) {
      client->second.Sessions.erase(session);
    } else {
      session->second.EndReported = true;
    }
  }
  // The grace period runs from here, or from a later request on another
  // session of the client.
  client->second.LastSeen = Clock::now();
}

void LockServerCallsWrapper::Seen(uint8_t serviceId) {
  std::lock_guard lock(_clientsMutex);
  _clients[serviceId].LastSeen = Clock::now();
}

size_t LockServerCallsWrapper::ExpireClients(Clock::time_point now) {
  // The holds go under the clients' mutex: a client coming back meanwhile (a
  // connection or a request) waits until they are gone, so that nothing it is
  // granted once back goes with them.
  std::lock_guard lock(_clientsMutex);
  size_t dropped = 0;
  for (auto client = _clients.begin(); client != _clients.end();) {
    if (ExpireLocked(client, now)) ++dropped;
  }
  return dropped;
}

bool LockServerCallsWrapper::ExpireLocked(std::map<uint8_t, ClientState>::iterator& client, Clock::time_point now) {
  // A socket that had ended may still have been referenced when its
  // session's end was reported; gone since, it keeps the session no longer.
  for (auto session = client->second.Sessions.begin(); session != client->second.Sessions.end();) {
    auto& sockets = session->second.Sockets;
    if (session->second.EndReported) {
      std::erase_if(sockets, [](const auto& socket) { return socket.second.expired(); });
    }
    session = session->second.EndReported && sockets.empty() ? client->second.Sessions.erase(session) : ++session;
  }
  if (!client->second.Sessions.empty() || now - client->second.LastSeen < _grace) {
    ++client;
    return false;
  }
  const uint8_t serviceId = client->first;
  client = _clients.erase(client);
  QOR_SYNC_POINT("LockServerCallsWrapper::DropsClient");
  QOR_LOG(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Warning,
          "Client %d has had no connection for %d ms: its locks are removed", static_cast<int>(serviceId),
          static_cast<int>(_grace.count()));
  // Logs its own failures and never throws.
  _lockService.HandleClientDroppedConnection(Wire::ClientId(serviceId, {}, 0));
  return true;
}

void LockServerCallsWrapper::HandleRemoteCall(const std::shared_ptr<OpenSocketContext>& context) {
  switch (context->RequestHeader.Operation) {
    case Wire::TryLockResource:
    case Wire::LockResourceWTimeout:
    case Wire::UnlockResource:
      CallsWrapperBase::HandleRemoteCall(*context, PayloadRule::Kept(sizeof(LockWire::ResourceLockRequest), SizeMessage));
      LockRequest(*context);
      return;
    case Wire::StopInstance:
      CallsWrapperBase::HandleRemoteCall(*context, PayloadRule::Ignored());
      StopInstance(*context);
      return;
    case Wire::GetServiceVersion: {
      // Sent by an idle instance's keep-alive only to have an answer, which
      // tells it that its holds stay for the grace period from the send.
      // Refused with 51 as any operation of another service, but without a
      // log record per instance every few seconds.
      CallsWrapperBase::HandleRemoteCall(*context, PayloadRule::Ignored());
      const Wire::ResponseHeaderCommon header(context->RequestHeader.SessionId, Wire::GetServiceVersion,
                                              QorDataStructs::QorRemotingInvalidRequest, 0);
      QorRemoteServer::Remoting::SendExactly(context->Socket, &header, sizeof(header));
      return;
    }
    default:
      CallsWrapperBase::HandleRemoteCall(*context, PayloadRule::Ignored());
      throw QorRemoteCommon::Remoting::RemotingException(QorDataStructs::QorRemotingInvalidRequest,
                                                         "Unknown operation");
  }
}

void LockServerCallsWrapper::LockRequest(OpenSocketContext& context) {
  const auto decoded = LockWire::ResourceLockRequest::Decode(context.Payload.data(), context.Payload.size());
  VerifyRequest(decoded.has_value(), SizeMessage);
  const LockWire::ResourceLockRequest& request = *decoded;
  const auto name = request.Name();
  VerifyRequest(name.has_value(), "Resource name is not terminated");
  // Any other value would make a hold that no release, grant test or stored
  // record knows.
  const int32_t lockType = request.LockType;
  VerifyRequest(lockType == ::QorResourceLock::ReadLock || lockType == ::QorResourceLock::WriteLock,
                "Lock type is neither read nor write");
  const uint8_t serviceId = context.ClientServiceId;
  VerifyRequest(serviceId < Wire::RemoteClientServiceId && request.ClientId.ServiceId == serviceId,
                "Client id does not match the connection");
  Seen(serviceId);

  // Holds are keyed by the instance alone: the address of a connection
  // changes when the instance reconnects.
  const Wire::ClientId client(serviceId, {}, request.ClientId.Kind);
  const boost::uuids::uuid operationId = request.OperationId;
  const int32_t type = request.ResourceType;
  const bool repeated = context.RequestHeader.IsRetry != 0;
  const int32_t operation = context.RequestHeader.Operation;
  int32_t status = LockWire::ResourceLockDone;
  int64_t error = 0;
  bool changed = false;
  try {
    if (operation == Wire::LockResourceWTimeout) {
      const int32_t timeout = request.Timeout;
      // 0 would wait without limit on an io thread.
      const int32_t waitMs = timeout <= 0 ? LockWire::DefaultLockWaitMs : std::min(timeout, MaxLockWaitMs);
      const bool granted = _lockService.LockResourceWTimeout(type, *name, lockType, static_cast<uint32_t>(waitMs),
                                                             client, operationId, repeated);
      status = granted ? LockWire::ResourceLockDone : LockWire::ResourceLockNotGrantedYet;
      changed = granted;
    } else if (operation == Wire::TryLockResource) {
      const bool granted = _lockService.TryLockResource(type, *name, lockType, client, operationId, repeated);
      status = granted ? LockWire::ResourceLockDone : LockWire::ResourceLockNotGranted;
      changed = granted;
    } else {
      _lockService.UnlockResource(type, *name, lockType, client, operationId, repeated);
      changed = true;
    }
  } catch (const QorMisc::QorException& e) {
    error = static_cast<int64_t>(e.GetErrorCode());
  } catch (...) {
    error = static_cast<int64_t>(QorMisc::CurrentExceptionToErrorCode());
  }
  if (error != 0) status = 0;
  // A repeated grant waits too: the first may not be stored yet.
  if (error == 0 && changed && _journal != nullptr && !_journal->WaitDurable()) {
    throw QorRemoteCommon::Remoting::RemotingException(QorDataStructs::QorRemotingGeneralCommunicationError,
                                                       "The lock server stops before the change is stored");
  }
  SendLockReply(context, error, LockWire::ResourceLockResponse(status, error, operationId));
}

void LockServerCallsWrapper::StopInstance(OpenSocketContext& context) {
  if (!context.RemoteEndpoint.address().is_loopback() ||
      context.RemoteEndpoint.address().to_string() != "127.0.0.1") {
    throw QorMisc::InvalidOperationException("StopInstance is accepted only from 127.0.0.1");
  }
  const Wire::ResponseHeaderCommon header(context.RequestHeader.SessionId, Wire::StopInstance, 0, 0);
  QorRemoteServer::Remoting::SendExactly(context.Socket, &header, sizeof(header));
  QOR_LOG(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Info, "%s", "Stop request received.");
  if (_onStop) _onStop();
}

}  // namespace QorLockServer
