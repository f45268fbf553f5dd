#include "server/coordination/client/QorResourceLockServiceClientImplRemote.h"

#include "server/coordination/client/ConnectionRefusedException.h"
#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/coordination/client/QorResourceLockServiceException.h"
#include "server/coordination/locks/ResourceKey.h"
#include "server/coordination/messages/ResourceLockRequest.h"
#include "server/coordination/messages/ResourceLockResponse.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"
#include "server/remoting/client/RemoteClient.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"
#include "server/remoting/wire/OverNetworkBufferConstructors.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace QorCore::QorResourceLock {

namespace {

namespace Wire = QorRemoteCommon::OverNetworkStructures;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using Wire::QorResourceLock::ResourceLockRequest;
using Wire::QorResourceLock::ResourceLockResponse;

constexpr uint32_t LongestPauseMs = 5000;
// The most of a keep-alive answer's payload read (a lock server sends none).
constexpr uint64_t ProbeReplyLimit = 4096;

// One exchange on a borrowed socket: the request and the whole reply. A reply
// that is not a lock reply (bad signature, a refusal without payload, a
// payload of another size) is a failure of the lock server, not of the
// connection: it is thrown with the server's code, or 51, and not repeated.
// `answered` (when given) is set once a reply with a sound header arrived,
// whatever it says; `refused` once that header carries the server's code,
// which it answers only for a request it did not carry out.
ResourceLockResponse ExchangeLockRequest(QorRemoteCommon::Remoting::RemoteClient& client,
                                         const Wire::SessionId& session, int32_t operation, uint8_t serviceId,
                                         uint8_t isRetry, const ResourceLockRequest& request, bool* answered = nullptr,
                                         bool* refused = nullptr) {
  const Wire::RequestHeaderCommon header(session, operation, serviceId, sizeof(ResourceLockRequest), isRetry);
  Wire::NonOwningDataBuffer requestBuffer;
  requestBuffer.PushDataBlock(&header);
  requestBuffer.PushDataBlock(&request);
  Wire::ResponseHeaderCommon responseHeader;
  ResourceLockResponse response;
  Wire::NonOwningDataBuffer responseBuffer;
  responseBuffer.PushDataBlock(&responseHeader);
  responseBuffer.PushDataBlock(&response);

  const auto context = client.GetRemoteContextInternal(session);
  context->SendRequest(requestBuffer);
  context->ReadResponse(responseBuffer);
  if (!responseHeader.ResponseHeader.IsCorrect()) {
    context->MarkUnusable();
    throw QorMisc::QorResourceLockServiceException(QorDataStructs::QorRemotingGeneralCommunicationError);
  }
  if (answered != nullptr) *answered = true;
  const int64_t result = responseHeader.Result;
  if (result != 0) {
    if (refused != nullptr) *refused = true;
    throw QorMisc::QorResourceLockServiceException(static_cast<uint64_t>(result));
  }
  if (responseHeader.PayloadSize != sizeof(ResourceLockResponse)) {
    throw QorMisc::QorResourceLockServiceException(QorDataStructs::QorRemotingInvalidRequest);
  }
  const boost::uuids::uuid sentId = request.OperationId;
  const boost::uuids::uuid echoedId = response.OperationId;
  // The answer of a request sent earlier on this socket: this one's is still
  // to come, and every later request here would read the one before's.
  if (echoedId != sentId) context->MarkUnusable();
  return response;
}

}  // namespace

class QorResourceLockServiceClientImplRemote::CallGuard {
 public:
  explicit CallGuard(QorResourceLockServiceClientImplRemote& owner) : _owner(owner) {
    std::lock_guard lock(_owner._waitMutex);
    if (_owner._stopping) throw QorMisc::ConnectionRefusedException();
    ++_owner._callsInside;
  }
  ~CallGuard() {
    std::lock_guard lock(_owner._waitMutex);
    if (--_owner._callsInside == 0) _owner._callsLeft.notify_all();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  QorResourceLockServiceClientImplRemote& _owner;
};

QorResourceLockServiceClientImplRemote::QorResourceLockServiceClientImplRemote(
    uint32_t socketsCount, QorMisc::IInstanceInfoProvider* instanceInfoProvider)
    : QorResourceLockServiceClientImplRemote(socketsCount, instanceInfoProvider, Options{}) {}

QorResourceLockServiceClientImplRemote::QorResourceLockServiceClientImplRemote(
    uint32_t socketsCount, QorMisc::IInstanceInfoProvider* instanceInfoProvider, Options options)
    : _socketsCount(socketsCount),
      _instanceInfoProvider(instanceInfoProvider),
      _serviceId(instanceInfoProvider != nullptr ? instanceInfoProvider->GetInstanceId() : 0),
      _options(options) {
  QOR_ASSERT(_instanceInfoProvider != nullptr);
  QOR_ASSERT(_options.ConnectAttempts > 0);
  if (_options.KeepAlivePeriod.count() > 0) {
    _keeper = std::thread([this] { KeepAlive(); });
    _registryWatcher = std::thread([this] { FollowRegistry(); });
  }
}

bool QorResourceLockServiceClientImplRemote::ClosedByServer(const SessionId& session) {
  std::shared_ptr<QorRemoteCommon::Remoting::RemoteContext> context;
  try {
    context = Client().GetRemoteContextInternal(session);
  } catch (const QorRemoteCommon::Remoting::RemotingException& e) {
    // Closed on this side (a reconnect or the destructor): not the server's.
    // But a session whose every socket failed (the last one given back
    // unusable by a keep-alive request left unanswered) has ended for the
    // lock server as well, and no lock call may come to replace it.
    return e.GetErrorCode() == QorDataStructs::QorRemotingGeneralCommunicationError;
  }
  // An idle socket has nothing to read: anything readable is the server's
  // end of the connection (or an error).
  pollfd idle{context->GetSocket(), POLLIN | POLLRDHUP, 0};
  if (::poll(&idle, 1, 0) <= 0) return false;
  context->MarkUnusable();
  return true;
}

void QorResourceLockServiceClientImplRemote::KeepAlive() {
  while (PauseUnlessStopping(_options.KeepAlivePeriod)) {
    const SessionId session = CurrentSession();
    bool reconnect = false;
    if (session.is_nil()) {
      // Not connected yet, or a connection loop under way or failed: a failed
      // one leaves no session, and the holds of this instance go once the
      // grace period passes without it, so it is tried again from here.
      reconnect = _everConnected;
    } else if (ClosedByServer(session)) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Info, "%s",
              "The QOR Resource Lock Service closed the connection; connecting again");
      reconnect = true;
    }
    if (reconnect) {
      try {
        CallGuard guard(*this);
        EstablishConnection(session);
      } catch (const std::exception& e) {
        // Tried again at the next look, or by the next request.
        QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "%s",
                          "Failed to connect to the QOR Resource Lock Service again");
        QOR_SYNC_POINT("QorResourceLockServiceClientImplRemote::ReconnectFailed");
        continue;
      }
    }
    if (_takeOverLookOwed) {
      // Under the connect mutex, as a reconnect looks: a look that began
      // before a take-over must not clear what a reconnect after it owes.
      std::lock_guard connectLock(_connectMutex);
      if (_takeOverLookOwed) FenceWhenTakenOver();
    }
    if (!CurrentSession().is_nil()) ReleaseAbandonedHolds();
    if (const SessionId current = CurrentSession(); !current.is_nil()) ProbeWhenIdle(current);
    if (!_ownRecordSeen) {
      try {
        if (_instanceInfoProvider->IsServiceConfigStored()) {
          _ownRecordSeen = true;
          QOR_SYNC_POINT("QorResourceLockServiceClientImplRemote::OwnRecordSeen");
        }
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "%s",
                          "Failed to read whether this instance's record is stored");
      }
    }
  }
}

void QorResourceLockServiceClientImplRemote::FollowRegistry() {
  while (PauseUnlessStopping(_options.KeepAlivePeriod)) {
    const SessionId session = CurrentSession();
    // No session: the keep-alive connects, to where the registry names.
    if (session.is_nil() || !MovedElsewhere()) continue;
    // The lock server this session reaches may be gone without a word (its
    // machine lost): the one now registered restored the holds and keeps
    // them only for its grace period. Closing the session also fails the
    // calls, and the keep-alive's looks, that wait for its sockets.
    QOR_LOG(LogService::Unspecified, LogSeverity::Info, "%s",
            "The QOR Resource Lock Service now listens elsewhere; connecting there");
    try {
      CallGuard guard(*this);
      EstablishConnection(session);
    } catch (const std::exception& e) {
      // Looked at again in the next round, or connected by the next request
      // or the keep-alive.
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "%s",
                        "Failed to connect to the QOR Resource Lock Service where it now listens");
    }
  }
}

bool QorResourceLockServiceClientImplRemote::MovedElsewhere() {
  QorMisc::ResourceLockServiceConfig registered;
  try {
    _instanceInfoProvider->ReloadResourceLockServiceConfig();
    registered = _instanceInfoProvider->GetResourceLockServiceConfig();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "%s",
                      "Failed to read where the QOR Resource Lock Service listens");
    return false;
  }
  // No row: a lock server that stopped in order, whose connections end.
  if (registered.Address.empty()) return false;
  std::lock_guard lock(_sessionMutex);
  return registered.Address != _endpoint.Address || registered.Port != _endpoint.Port;
}

void QorResourceLockServiceClientImplRemote::Abandon(const UnreleasedHold& hold) {
  std::lock_guard lock(_abandonedMutex);
  // Put back after a failed release: never twice.
  for (UnreleasedHold& filed : _abandoned) {
    if (filed.Id == hold.Id) {
      filed.RepeatUntil = std::max(filed.RepeatUntil, hold.RepeatUntil);
      filed.Sent = filed.Sent || hold.Sent;
      return;
    }
  }
  _abandoned.push_back(hold);
}

void QorResourceLockServiceClientImplRemote::ReleaseAbandonedHolds() {
  std::vector<UnreleasedHold> holds;
  {
    std::lock_guard lock(_abandonedMutex);
    holds.swap(_abandoned);
  }
  for (size_t i = 0; i < holds.size(); ++i) {
    const UnreleasedHold& hold = holds[i];
    OperationId id = hold.Id;
    try {
      DoWithResourceInternal(hold.Name, hold.Type, hold.Lock, Action::Unlock, id, hold.Requester, 0, hold.Sent);
    } catch (const QorMisc::ConnectionRefusedException&) {
      // Unreachable again, or stopping: the rest waits for the next look.
      for (size_t rest = i; rest < holds.size(); ++rest) Abandon(holds[rest]);
      return;
    } catch (const std::exception& e) {
      // Refused: the lock server keeps no such hold of this instance.
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Info, e, "%s",
                        "The QOR Resource Lock Service holds no lock of an abandoned call");
    }
    // A send of the lock call may still be granted after this release: the
    // next look releases that grant. Mostly it finds nothing, which the lock
    // server warns of unless told it is a repeat.
    if (Clock::now() < hold.RepeatUntil) {
      UnreleasedHold again = hold;
      again.Sent = true;
      Abandon(again);
    }
  }
}

bool QorResourceLockServiceClientImplRemote::ReassertHolds(const SessionId& session) {
  std::vector<UnreleasedHold> holds;
  {
    std::lock_guard lock(_holdsMutex);
    holds.reserve(_holds.size());
    for (const auto& entry : _holds) holds.push_back(entry.second);
  }
  for (const UnreleasedHold& hold : holds) {
    const ResourceLockRequest request(static_cast<int32_t>(hold.Type), static_cast<int32_t>(hold.Lock), hold.Name,
                                      Wire::ClientId(_serviceId, Wire::ClientAddress{}, hold.Requester), 0, hold.Id);
    bool granted = false;
    try {
      const ResourceLockResponse response =
          ExchangeLockRequest(Client(), session, Wire::TryLockResource, _serviceId, 1, request);
      const OperationId echoed = response.OperationId;
      const int64_t errorCode = response.ErrorCode;
      const int32_t status = response.Status;
      granted = echoed == hold.Id && errorCode == 0 && status == Wire::QorResourceLock::ResourceLockDone;
    } catch (const QorRemoteCommon::Remoting::RemotingException&) {
      return false;
    } catch (const std::exception& e) {
      // A failure of the lock server's: the hold is not known to be ours.
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e, "%s",
                        "The QOR Resource Lock Service failed a lock asked for again");
    }
    bool kept = false;
    {
      std::lock_guard lock(_holdsMutex);
      kept = _holds.count(hold.Id) != 0;
    }
    if (granted && !kept) {
      // Its holder began to release it meanwhile, and that release may have
      // arrived first: this grant would outlive it.
      try {
        ExchangeLockRequest(Client(), session, Wire::UnlockResource, _serviceId, 1, request);
      } catch (const QorRemoteCommon::Remoting::RemotingException&) {
        Abandon(hold);
        return false;
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "%s",
                          "The QOR Resource Lock Service failed to release a lock asked for again");
      }
    } else if (!granted && kept && !_fenced.exchange(true)) {
      // A holder of this instance worked, and would go on working, under a
      // lock that another holds or held meanwhile: its ref-count logs may be
      // another instance's take-over, its datastore another's compaction.
      QOR_LOG(LogService::Unspecified, LogSeverity::Fatal,
              "A lock of this instance (resource type %d) was given to another while the instance could not reach "
              "the QOR Resource Lock Service; no lock is taken any more, the instance must be restarted",
              static_cast<int>(hold.Type));
    }
  }
  FenceWhenTakenOver();
  return true;
}

bool QorResourceLockServiceClientImplRemote::RepeatRecentReleases(const SessionId& session) {
  std::vector<UnreleasedHold> releases;
  {
    std::lock_guard lock(_releasedMutex);
    const Clock::time_point now = Clock::now();
    for (const auto& [at, hold] : _released) {
      if (now - at < _options.LeaseGrace) releases.push_back(hold);
    }
  }
  for (const UnreleasedHold& hold : releases) {
    const ResourceLockRequest request(static_cast<int32_t>(hold.Type), static_cast<int32_t>(hold.Lock), hold.Name,
                                      Wire::ClientId(_serviceId, Wire::ClientAddress{}, hold.Requester), 0, hold.Id);
    try {
      ExchangeLockRequest(Client(), session, Wire::UnlockResource, _serviceId, 1, request);
    } catch (const QorRemoteCommon::Remoting::RemotingException&) {
      return false;
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "%s",
                        "The QOR Resource Lock Service failed a release sent again");
    }
  }
  return true;
}

bool QorResourceLockServiceClientImplRemote::HoldsOwnLogs() {
  const std::u16string ownLogs = ::QorResourceLock::DecimalResourceName(_serviceId);
  std::lock_guard lock(_holdsMutex);
  return std::any_of(_holds.begin(), _holds.end(), [&ownLogs](const auto& entry) {
    return entry.second.Type == ResourceType::RefCountLogs && entry.second.Name == ownLogs;
  });
}

void QorResourceLockServiceClientImplRemote::FenceWhenTakenOver() {
  if (_fenced || !_ownRecordSeen || !HoldsOwnLogs()) {
    _takeOverLookOwed = false;
    return;
  }
  bool stored = true;
  try {
    stored = _instanceInfoProvider->IsServiceConfigStored();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "%s",
                      "Failed to read whether this instance's record is stored after a reconnect");
    // A take-over is not ruled out: the lease stays ended until a look
    // succeeds, and no reconnect may come to make it.
    _takeOverLookOwed = true;
    return;
  }
  // Looked at again after the read: a stop releases the lock before it
  // removes the record, so a record gone while the lock is still held was
  // removed by a peer's take-over. Fenced before the owed look is cleared:
  // the lease never shows valid in between.
  if (!stored && HoldsOwnLogs() && !_fenced.exchange(true)) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Fatal, "%s",
            "Another instance took this instance's ref-count logs over while it could not reach the QOR Resource "
            "Lock Service; no lock is taken any more, the instance must be restarted");
  }
  _takeOverLookOwed = false;
}

QorResourceLockServiceClientImplRemote::~QorResourceLockServiceClientImplRemote() { Stop(); }

std::vector<UnreleasedHold> QorResourceLockServiceClientImplRemote::Retire() {
  // Stopped first: the keep-alive puts back whatever its last round of
  // releases did not make.
  Stop();
  std::lock_guard lock(_abandonedMutex);
  return std::move(_abandoned);
}

std::vector<UnreleasedHold> QorResourceLockServiceClientImplRemote::AdoptOwedReleases(
    std::vector<UnreleasedHold> holds) {
  for (const UnreleasedHold& hold : holds) Abandon(hold);
  return {};
}

void QorResourceLockServiceClientImplRemote::Stop() {
  if (_stopped) return;
  _stopped = true;
  _stopping = true;
  {
    // Taken so that no waiter can test _stopping and then miss the wake-up.
    std::lock_guard lock(_waitMutex);
  }
  _waitCondition.notify_all();
  // Borrowers waiting for a socket fail at once; exchanges in flight finish.
  const SessionId session = CurrentSession();
  if (!session.is_nil()) Client().CloseConnectionInternal(session);
  {
    std::unique_lock lock(_waitMutex);
    _callsLeft.wait(lock, [this] { return _callsInside == 0; });
  }
  if (_keeper.joinable()) _keeper.join();
  if (_registryWatcher.joinable()) _registryWatcher.join();
  // A connection loop may have filed a session after the first close.
  const SessionId last = CurrentSession();
  if (!last.is_nil() && last != session) Client().CloseConnectionInternal(last);
}

bool QorResourceLockServiceClientImplRemote::IsLeaseValid() {
  // Read in the reverse of the order they are written: a reconnect owes its
  // look before it renews the lease, and a look fences before it stops
  // owing. So a renewal read here comes with the owed look that preceded it,
  // and an owed look read as cleared with the fence set before the clearing.
  const std::optional<Clock::time_point> last = LastAnsweredSend();
  QOR_SYNC_POINT("QorResourceLockServiceClientImplRemote::LeaseLooked");
  if (_takeOverLookOwed || _fenced) return false;
  return last && Clock::now() < *last + _options.LeaseGrace - _options.LeaseMargin;
}

std::optional<QorResourceLockServiceClientImplRemote::Clock::time_point>
QorResourceLockServiceClientImplRemote::LastAnsweredSend() const {
  const Clock::rep last = _lastAnsweredSend.load();
  if (last == std::numeric_limits<Clock::rep>::min()) return std::nullopt;
  return Clock::time_point(Clock::duration(last));
}

void QorResourceLockServiceClientImplRemote::OwnRecordStored() { _ownRecordSeen = true; }

void QorResourceLockServiceClientImplRemote::RenewLease(Clock::time_point sent) {
  const Clock::rep at = sent.time_since_epoch().count();
  Clock::rep last = _lastAnsweredSend.load();
  // Answers arrive out of order on several sockets: the latest send counts.
  while (last < at && !_lastAnsweredSend.compare_exchange_weak(last, at)) {
  }
}

void QorResourceLockServiceClientImplRemote::ProbeWhenIdle(const SessionId& session) {
  if (const std::optional<Clock::time_point> last = LastAnsweredSend();
      last && Clock::now() - *last < _options.KeepAlivePeriod) {
    return;
  }
  std::shared_ptr<QorRemoteCommon::Remoting::RemoteContext> context;
  try {
    context = Client().GetRemoteContextInternal(session);
  } catch (const QorRemoteCommon::Remoting::RemotingException&) {
    return;  // closed on this side meanwhile: the next look reconnects
  }
  const Clock::time_point sent = Clock::now();
  try {
    // No payload, no hold looked at: a lock server of any version refuses it
    // at once (51, an unknown operation) and keeps the connection.
    const Wire::RequestHeaderCommon header(session, Wire::GetServiceVersion, _serviceId, 0, 0);
    Wire::NonOwningDataBuffer request;
    request.PushDataBlock(&header);
    context->SendRequest(request);
    // A lock server whose machine went silent never answers, and the
    // keep-alive must go on looking at the registry meanwhile.
    pollfd answer{context->GetSocket(), POLLIN, 0};
    if (::poll(&answer, 1, static_cast<int>(ProbeWait.count())) <= 0) {
      context->MarkUnusable();
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%s",
              "The QOR Resource Lock Service did not answer the keep-alive's request in time");
      return;
    }
    Wire::ResponseHeaderCommon reply;
    context->ReadReponseHeader(reply);
    std::vector<uint8_t> ignored;
    context->ReadResponsePayload(reply, ignored, ProbeReplyLimit);
    RenewLease(sent);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "%s",
                      "The keep-alive's request to the QOR Resource Lock Service failed");
  }
}

QorRemoteCommon::Remoting::RemoteClient& QorResourceLockServiceClientImplRemote::Client() {
  return _options.Client != nullptr ? *_options.Client : QorRemoteCommon::Remoting::RemoteClient::Instance();
}

QorResourceLockServiceClientImplRemote::SessionId QorResourceLockServiceClientImplRemote::CurrentSession() {
  std::lock_guard lock(_sessionMutex);
  return _sessionId;
}

uint32_t QorResourceLockServiceClientImplRemote::NextBackoff(uint32_t previousMs) {
  if (previousMs == 0 || previousMs >= LongestPauseMs || previousMs * 2 >= LongestPauseMs) return 1;
  return previousMs * 2;
}

bool QorResourceLockServiceClientImplRemote::PauseUnlessStopping(std::chrono::milliseconds pause) {
  std::unique_lock lock(_waitMutex);
  return !_waitCondition.wait_for(lock, pause, [this] { return _stopping.load(); });
}

void QorResourceLockServiceClientImplRemote::EstablishConnection(const SessionId& seen) {
  std::lock_guard connectLock(_connectMutex);
  const SessionId current = CurrentSession();
  if (seen == current) {
    // The caller's session is the current one and has failed.
    _connected = false;
  } else if (_connected) {
    return;  // another thread has reconnected meanwhile
  }
  if (!current.is_nil()) {
    {
      std::lock_guard lock(_sessionMutex);
      _sessionId = SessionId{};
    }
    Client().CloseConnectionInternal(current);
  }
  std::chrono::milliseconds pause = std::min(_options.FirstConnectPause, _options.LongestConnectPause);
  for (uint32_t attempt = 1;; ++attempt) {
    if (_stopping) throw QorMisc::ConnectionRefusedException();
    QorMisc::ResourceLockServiceConfig config;
    try {
      _instanceInfoProvider->ReloadResourceLockServiceConfig();
      config = _instanceInfoProvider->GetResourceLockServiceConfig();
      // The lock server had the connection once it was made.
      const Clock::time_point connecting = Clock::now();
      const SessionId session =
          Client().Connect(config.Address.c_str(), static_cast<int>(config.Port), _socketsCount, _serviceId);
      // Published only once the holds are asked for again: a call answered on
      // it before could be granted a lock a dropped hold of this instance
      // should have kept from it.
      bool elsewhere = false;
      {
        std::lock_guard lock(_sessionMutex);
        elsewhere = config.Address != _endpoint.Address || config.Port != _endpoint.Port;
      }
      if (_everConnected && (!ReassertHolds(session) || (elsewhere && !RepeatRecentReleases(session)))) {
        Client().CloseConnectionInternal(session);
        QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                "The connection to QOR Resource Lock Service address %s port %d failed while its locks were asked "
                "for again",
                config.Address, static_cast<int>(config.Port));
      } else {
        {
          std::lock_guard lock(_sessionMutex);
          _sessionId = session;
          _endpoint = config;
        }
        QOR_LOG(LogService::Unspecified, LogSeverity::Info,
                "Successfully connected to QOR Resource Lock Service address %s port %d", config.Address,
                static_cast<int>(config.Port));
        _connected = true;
        _everConnected = true;
        // Every hold asked for again is the instance's: they stay from here
        // for the grace period at least.
        RenewLease(connecting);
        return;
      }
    } catch (const QorRemoteCommon::Remoting::RemotingException& e) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                        "Failed to connect to QOR Resource Lock Service address %s port %d", config.Address,
                        static_cast<int>(config.Port));
    } catch (const QorMisc::ArgumentException& e) {
      // No lock server registered yet, or a name that does not resolve now:
      // as unreachable as a refused connection.
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e,
                        "Failed to connect to QOR Resource Lock Service address %s port %d", config.Address,
                        static_cast<int>(config.Port));
    }
    if (attempt >= _options.ConnectAttempts || !PauseUnlessStopping(pause)) {
      throw QorMisc::ConnectionRefusedException();
    }
    pause = std::min(pause * 2, _options.LongestConnectPause);
  }
}

bool QorResourceLockServiceClientImplRemote::DoWithResourceInternal(const std::u16string& name, ResourceType type,
                                                                    LockType lockType, Action action,
                                                                    OperationId& operationId, uint32_t requester,
                                                                    uint32_t timeoutMs, bool repeated) {
  const int32_t operation = action == Action::Unlock    ? Wire::UnlockResource
                            : action == Action::TryLock ? Wire::TryLockResource
                                                        : Wire::LockResourceWTimeout;
  if (action == Action::Unlock) {
    QOR_ASSERT(!operationId.is_nil());
  } else {
    QOR_ASSERT(operationId.is_nil());
  }
  const OperationId requestId = action == Action::Unlock ? operationId : NewOperationId();
  if (action == Action::Unlock) {
    // From here on its holder does not count on it: a reconnect no longer
    // asks for it again.
    std::lock_guard lock(_holdsMutex);
    _holds.erase(requestId);
  }
  const int32_t waitMs = timeoutMs == 0
                             ? Wire::QorResourceLock::DefaultLockWaitMs
                             : static_cast<int32_t>(std::min<uint32_t>(timeoutMs, std::numeric_limits<int32_t>::max()));
  // Built first: a name that does not fit fails before anything is sent.
  const ResourceLockRequest request(static_cast<int32_t>(type), static_cast<int32_t>(lockType), name,
                                    Wire::ClientId(_serviceId, Wire::ClientAddress{}, requester), waitMs, requestId);
  if (action != Action::Unlock) operationId = requestId;

  CallGuard guard(*this);
  // A caller's own timeout bounds the whole call, not only each server wait:
  // a lock "with timeout" that is still not granted then returns false.
  const bool bounded = action == Action::Lock && timeoutMs != 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint32_t pauseMs = 0;
  uint8_t isRetry = repeated ? 1 : 0;
  // An exchange failed on a session: its request may have been carried out.
  bool sentOnSession = false;
  // The latest send: the lock server may carry a lock out until its wait
  // after it has passed, and later still when it reads the send late.
  Clock::time_point lastSent{};
  // The release of what this call may hold at the lock server.
  const auto owed = [&] {
    UnreleasedHold hold{name, type, lockType, requestId, requester, {}};
    if (action != Action::Unlock) hold.RepeatUntil = lastSent + std::chrono::milliseconds(waitMs) + _options.LeaseGrace;
    return hold;
  };
  // A lock call that ends holding nothing after such an exchange: the lock
  // server may have granted that send, or carry it out later, its answer
  // lost. The possible hold is released once connected.
  const auto abandonEarlierSend = [&] {
    if (action != Action::Unlock && sentOnSession && !_stopping) Abandon(owed());
  };
  for (;;) {
    if (action != Action::Unlock && _fenced) {
      abandonEarlierSend();
      throw QorMisc::ConnectionRefusedException();
    }
    const SessionId session = CurrentSession();
    ResourceLockResponse response;
    const Clock::time_point sent = Clock::now();
    lastSent = sent;
    bool answered = false;
    bool refused = false;
    try {
      response = ExchangeLockRequest(Client(), session, operation, _serviceId, isRetry, request, &answered, &refused);
    } catch (const QorRemoteCommon::Remoting::RemotingException&) {
      if (_stopping) throw QorMisc::ConnectionRefusedException();
      sentOnSession = sentOnSession || !session.is_nil();
      try {
        EstablishConnection(session);
      } catch (const QorMisc::ConnectionRefusedException&) {
        // The lock may have been granted and only its answer lost, or the
        // unlock may never have arrived (nor been sent, on no session): the
        // hold would stay at the lock server for as long as this instance is
        // connected, locking everybody out (this instance too once it asks
        // again), while the caller holds it for gone. It is released once
        // connected again; a hold taken again meanwhile has another operation
        // id and stays. A lock never sent on a session, nor granted on one, made no hold.
        if ((action == Action::Unlock || sentOnSession) && !_stopping) {
          Abandon(owed());
        }
        throw;
      }
      isRetry = 1;
      continue;
    } catch (...) {
      // A refusal is an answer too.
      if (answered) RenewLease(sent);
      // An answer that cannot be read leaves the request's outcome unknown,
      // and the refusal of a repeat does not undo a grant of an earlier send
      // whose answer was lost: the caller holds nothing, so the possible hold
      // is released, as that of a call that gave up unanswered.
      if (!_stopping && (!refused || (action != Action::Unlock && sentOnSession))) {
        Abandon(owed());
      }
      throw;
    }
    QOR_SYNC_POINT("QorResourceLockServiceClientImplRemote::Answered");
    const OperationId echoed = response.OperationId;
    if (echoed != requestId) {
      // Another request's answer, which says nothing of this one: its own
      // answer is lost, and it may have been carried out.
      if (!_stopping) Abandon(owed());
      QOR_ASSERT(std::memcmp(&requestId, &echoed, sizeof(requestId)) == 0);
    }
    RenewLease(sent);
    const int64_t errorCode = response.ErrorCode;
    if (errorCode != 0) {
      abandonEarlierSend();
      throw QorMisc::QorResourceLockServiceException(static_cast<uint64_t>(errorCode));
    }
    const int32_t status = response.Status;
    if (status == Wire::QorResourceLock::ResourceLockNotGrantedYet) {
      QOR_ASSERT(operation == QorRemoteCommon::OverNetworkStructures::LockResourceWTimeout);
      if (bounded && std::chrono::steady_clock::now() >= deadline) {
        // The lock server may still have been waiting on an earlier send
        // whose answer was lost, which takes the lock as this one gives up.
        abandonEarlierSend();
        return false;
      }
      pauseMs = NextBackoff(pauseMs);
      // Never return from a wait as if granted: the lock is not held.
      if (!PauseUnlessStopping(std::chrono::milliseconds(pauseMs))) throw QorMisc::ConnectionRefusedException();
      continue;
    }
    if (status == Wire::QorResourceLock::ResourceLockNotGranted) {
      QOR_ASSERT(operation == QorRemoteCommon::OverNetworkStructures::TryLockResource);
      // The refusal of a repeat says nothing of an earlier send whose answer
      // was lost: the lock server may carry that out after it.
      abandonEarlierSend();
      return false;
    }
    if (action != Action::Unlock) {
      std::lock_guard lock(_holdsMutex);
      // A reconnect drops the session before it asks for the filed holds
      // again, under this mutex: a grant that came over a session replaced
      // meanwhile (the registry may now name another lock server) was not
      // among them, and is asked for again on the current session.
      if (CurrentSession() != session) {
        // Granted there: should it not be asked again, it is released.
        sentOnSession = true;
        isRetry = 1;
        continue;
      }
      _holds.emplace(requestId, UnreleasedHold{name, type, lockType, requestId, requester, {}});
    } else {
      std::lock_guard lock(_releasedMutex);
      // As for a grant: a reconnect that took the releases to repeat before
      // this one was filed would miss it.
      if (CurrentSession() != session) {
        isRetry = 1;
        continue;
      }
      const Clock::time_point now = Clock::now();
      while (!_released.empty() && now - _released.front().first >= _options.LeaseGrace) _released.pop_front();
      _released.emplace_back(now, UnreleasedHold{name, type, lockType, requestId, requester, {}});
    }
    return true;
  }
}

OperationId QorResourceLockServiceClientImplRemote::LockDatastoreRead(const uint64_t& datastoreId, uint32_t requester) {
  OperationId operationId{};
  DoWithResourceInternal(::QorResourceLock::DecimalResourceName(datastoreId), ResourceType::Datastore, LockType::Read,
                         Action::Lock, operationId, requester, 0);
  return operationId;
}

void QorResourceLockServiceClientImplRemote::UnlockDatastoreRead(const uint64_t& datastoreId,
                                                                 const OperationId& operationId, uint32_t requester) {
  OperationId id = operationId;
  DoWithResourceInternal(::QorResourceLock::DecimalResourceName(datastoreId), ResourceType::Datastore, LockType::Read,
                         Action::Unlock, id, requester, 0);
}

OperationId QorResourceLockServiceClientImplRemote::LockDatastoreWrite(const uint64_t& datastoreId,
                                                                       uint32_t requester) {
  OperationId operationId{};
  DoWithResourceInternal(::QorResourceLock::DecimalResourceName(datastoreId), ResourceType::Datastore, LockType::Write,
                         Action::Lock, operationId, requester, 0);
  return operationId;
}

bool QorResourceLockServiceClientImplRemote::LockDatastoreWriteWithTimeout(const uint64_t& datastoreId,
                                                                           uint32_t requester, uint32_t timeoutMs,
                                                                           OperationId& operationId) {
  return DoWithResourceInternal(::QorResourceLock::DecimalResourceName(datastoreId), ResourceType::Datastore,
                                LockType::Write, Action::Lock, operationId, requester, timeoutMs);
}

void QorResourceLockServiceClientImplRemote::UnlockDatastoreWrite(const uint64_t& datastoreId,
                                                                  const OperationId& operationId, uint32_t requester) {
  OperationId id = operationId;
  DoWithResourceInternal(::QorResourceLock::DecimalResourceName(datastoreId), ResourceType::Datastore, LockType::Write,
                         Action::Unlock, id, requester, 0);
}

OperationId QorResourceLockServiceClientImplRemote::LockDatastoreNotifyCompaction(const uint64_t& datastoreId,
                                                                                  uint32_t requester) {
  OperationId operationId{};
  DoWithResourceInternal(::QorResourceLock::DecimalResourceName(datastoreId), ResourceType::DatastoreNotifyCompaction,
                         LockType::Write, Action::Lock, operationId, requester, 0);
  return operationId;
}

void QorResourceLockServiceClientImplRemote::UnlockDatastoreNotifyCompaction(const uint64_t& datastoreId,
                                                                             const OperationId& operationId,
                                                                             uint32_t requester) {
  OperationId id = operationId;
  DoWithResourceInternal(::QorResourceLock::DecimalResourceName(datastoreId), ResourceType::DatastoreNotifyCompaction,
                         LockType::Write, Action::Unlock, id, requester, 0);
}

OperationId QorResourceLockServiceClientImplRemote::LockRefCountLogs(uint8_t serviceId) {
  OperationId operationId{};
  DoWithResourceInternal(::QorResourceLock::DecimalResourceName(serviceId), ResourceType::RefCountLogs, LockType::Write,
                         Action::Lock, operationId, Requester::RefCountLogs, 0);
  return operationId;
}

bool QorResourceLockServiceClientImplRemote::TryLockRefCountLogs(uint8_t serviceId, OperationId& operationId) {
  return DoWithResourceInternal(::QorResourceLock::DecimalResourceName(serviceId), ResourceType::RefCountLogs,
                                LockType::Write, Action::TryLock, operationId, Requester::RefCountLogs, 0);
}

void QorResourceLockServiceClientImplRemote::UnlockRefCountLogs(const OperationId& operationId, uint8_t serviceId) {
  OperationId id = operationId;
  DoWithResourceInternal(::QorResourceLock::DecimalResourceName(serviceId), ResourceType::RefCountLogs, LockType::Write,
                         Action::Unlock, id, Requester::RefCountLogs, 0);
}

OperationId QorResourceLockServiceClientImplRemote::LockAzureTable(const std::u16string& tableName,
                                                                   uint32_t requester) {
  OperationId operationId{};
  DoWithResourceInternal(tableName, ResourceType::AzureTable, LockType::Write, Action::Lock, operationId, requester, 0);
  return operationId;
}

void QorResourceLockServiceClientImplRemote::UnlockAzureTable(const std::u16string& tableName,
                                                              const OperationId& operationId, uint32_t requester) {
  OperationId id = operationId;
  DoWithResourceInternal(tableName, ResourceType::AzureTable, LockType::Write, Action::Unlock, id, requester, 0);
}

void QorResourceLockServiceClientImplRemote::ExplicitlyConnect() {
  CallGuard guard(*this);
  EstablishConnection(SessionId{});
}

void QorResourceLockServiceClientImplRemote::StopLockServiceInstance() {
  CallGuard guard(*this);
  EstablishConnection(SessionId{});
  const SessionId session = CurrentSession();
  std::vector<uint8_t> request;
  QorRemoteCommon::OverNetworkBufferConstructors::ConstructBufferForStopInstanceRequest(session, request);
  const auto context = Client().GetRemoteContextInternal(session);
  context->SendRequest(request);
  Wire::ResponseHeaderCommon header;
  context->ReadReponseHeader(header);
  std::vector<uint8_t> payload;
  // The answer carries nothing the caller needs; a large one is not read.
  context->ReadResponsePayload(header, payload, 0);
}

}  // namespace QorCore::QorResourceLock
