#include "server/coordination/interinstance/InterInstanceCommunicationClient.h"

#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/coordination/handles/DatastoreNotifyCompactionLock.h"
#include "server/coordination/handles/RefCountLogsLock.h"
#include "server/coordination/interinstance/ILocalCommunicationClient.h"
#include "server/coordination/interinstance/InvalidQorInstanceException.h"
#include "server/coordination/interinstance/QorInterInstanceCommunicationException.h"
#include "server/coordination/messages/ClientId.h"
#include "server/coordination/messages/CompactionNotificationRequest.h"
#include "server/coordination/messages/CompactionNotificationResponse.h"
#include "server/coordination/messages/InstanceAddress.h"
#include "server/coordination/messages/InstanceNotificationResponse.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/remoting/client/RemoteClient.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <algorithm>
#include <cstring>

namespace QorCore::InterInstanceCommunication {

using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorRemoteCommon::Remoting::RemotingException;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
namespace Results = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication;
using Errors = std::vector<std::shared_ptr<QorMisc::QorException>>;

namespace {

constexpr uint32_t CompactionNoticeKind = 3;
constexpr uint32_t InstanceNoticeKind = 7;
constexpr int32_t WithdrawnNoticeReason = 6;
constexpr uint32_t LongestRetryDelayMs = 2000;

QorRemoteCommon::Remoting::RemoteClient& TransportOf(const InterInstanceCommunicationClient::Options& options) {
  return options.Transport != nullptr ? *options.Transport : QorRemoteCommon::Remoting::RemoteClient::Instance();
}

// One request and its reply over a socket borrowed from the session. A reply
// that is not a response at all leaves the stream out of step: the socket is
// dropped and the assertion fails.
void Exchange(QorRemoteCommon::Remoting::RemoteClient& transport, const Wire::SessionId& session,
              const Wire::NonOwningDataBuffer& request, Wire::NonOwningDataBuffer& reply,
              const Wire::ResponseHeaderCommon& replyHeader) {
  auto remote = transport.GetRemoteContextInternal(session);
  remote->SendRequest(request);
  remote->ReadResponse(reply);
  if (!replyHeader.ResponseHeader.IsCorrect()) {
    remote->MarkUnusable();
    QOR_ASSERT(replyHeader.ResponseHeader.IsCorrect());
  }
}

// Tells peers apart for the connections under way.
std::string InterInstancePeerKey(const QorMisc::ServiceConfig& peer) {
  return std::to_string(peer.ServiceId) + "@" + peer.IpAddress + ":" + std::to_string(peer.Port);
}

void Add(std::mutex& mutex, Errors& errors, std::shared_ptr<QorMisc::QorException> error) {
  std::lock_guard lock(mutex);
  errors.push_back(std::move(error));
}

}  // namespace

InterInstanceCommunicationClient::QorInstanceConnectionContext::~QorInstanceConnectionContext() {
  if (SessionId.is_nil()) return;
  try {
    Transport.CloseConnectionInternal(SessionId);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Warning, e,
                      "Failed to close the session to QOR instance address %s port %d", Instance.IpAddress,
                      Instance.Port);
  }
}

InterInstanceCommunicationClient::InterInstanceCommunicationClient(
    uint8_t serviceId, uint32_t socketsCount, const InterInstanceCommunicationClientServices& services, Options options)
    : _serviceId(serviceId),
      _socketsCount(socketsCount),
      _services(services),
      _transport(TransportOf(options)),
      _options(options),
      _localAddress(PickInstanceAddress()) {
  QOR_ASSERT(_options.ConnectAttempts > 0);
  _services.Instances.ReloadServiceConfigs();
}

InterInstanceCommunicationClient::~InterInstanceCommunicationClient() {
  Stop();
  std::list<Context> peers;
  {
    std::lock_guard lock(_peersMutex);
    peers.swap(_peers);
  }
  // Sessions close here, outside the mutexes, unless a running exchange still
  // holds its context.
}

void InterInstanceCommunicationClient::Stop() {
  std::unique_lock connect(_connectMutex);
  _stopping = true;
  _retryCondition.notify_all();
  // An attempt under way sees the flag at its next step; a connect itself is
  // not interrupted.
  _retryCondition.wait(connect, [this] { return _connecting.empty(); });
}

uint32_t InterInstanceCommunicationClient::NextRetryDelay(uint32_t milliseconds) {
  if (milliseconds != 0 && milliseconds < LongestRetryDelayMs && 2 * milliseconds < LongestRetryDelayMs) {
    return 2 * milliseconds;
  }
  return 1;
}

std::vector<InterInstanceCommunicationClient::Context> InterInstanceCommunicationClient::GetPeers() {
  std::lock_guard lock(_peersMutex);
  return {_peers.begin(), _peers.end()};
}

Wire::SessionId InterInstanceCommunicationClient::SessionOf(const Context& context) {
  std::lock_guard lock(_peersMutex);
  return context->SessionId;
}

InterInstanceCommunicationClient::Context InterInstanceCommunicationClient::CurrentContextOf(
    const Context& held, const QorMisc::ServiceConfig& peer) {
  std::lock_guard lock(_peersMutex);
  const auto found =
      std::find_if(_peers.begin(), _peers.end(), [&peer](const Context& context) { return context->Instance == peer; });
  return found != _peers.end() ? *found : held;
}

std::optional<QorMisc::ServiceConfig> InterInstanceCommunicationClient::ListedRecordOf(uint8_t serviceId) {
  for (const auto& record : _services.Instances.GetServiceConfigs()) {
    if (record.ServiceId == serviceId) return record;
  }
  return std::nullopt;
}

void InterInstanceCommunicationClient::RemovePeersWithServiceId(uint8_t serviceId) {
  _peers.remove_if([serviceId](const Context& context) { return context->Instance.ServiceId == serviceId; });
}

void InterInstanceCommunicationClient::EstablishConnection(const QorMisc::ServiceConfig& peer, bool verify,
                                                           const Wire::SessionId& sessionToReplace, ConnectMode mode) {
  const bool replace = !sessionToReplace.is_nil();
  if (verify) {
    _services.Instances.ReloadServiceConfigs();
    const auto records = _services.Instances.GetServiceConfigs();
    if (std::find(records.begin(), records.end(), peer) == records.end()) {
      std::lock_guard lock(_peersMutex);
      _peers.remove_if([&peer](const Context& context) { return context->Instance == peer; });
      throw InvalidQorInstanceException();
    }
  }
  const std::string key = InterInstancePeerKey(peer);
  for (;;) {
    {
      std::lock_guard lock(_peersMutex);
      const auto found = std::find_if(_peers.begin(), _peers.end(),
                                      [&peer](const Context& context) { return context->Instance == peer; });
      // Connected, or the broken session was replaced already.
      if (found != _peers.end() && (!replace || (*found)->SessionId != sessionToReplace)) return;
    }
    std::shared_ptr<PendingConnection> pending;
    {
      std::unique_lock connect(_connectMutex);
      if (_stopping) return;
      const auto other = _connecting.find(key);
      if (other == _connecting.end()) {
        pending = std::make_shared<PendingConnection>();
        _connecting.emplace(key, pending);
      } else {
        if (mode.SkipIfConnecting) return;
        const auto theirs = other->second;
        _retryCondition.wait(connect, [&] { return theirs->Done || _stopping.load(); });
        if (!theirs->Done) return;
        if (theirs->Failure) std::rethrow_exception(theirs->Failure);
        // Connected by the other caller: look again.
        continue;
      }
    }
    std::exception_ptr failure;
    try {
      ConnectPeer(peer, mode.Attempts != 0 ? mode.Attempts : _options.ConnectAttempts);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard connect(_connectMutex);
      pending->Done = true;
      pending->Failure = failure;
      _connecting.erase(key);
    }
    _retryCondition.notify_all();
    if (failure) std::rethrow_exception(failure);
    return;
  }
}

void InterInstanceCommunicationClient::ConnectPeer(const QorMisc::ServiceConfig& peer, uint32_t attempts) {
  for (uint32_t attempt = 1;; ++attempt) {
    if (_stopping) return;
    try {
      const auto session =
          _transport.Connect(peer.IpAddress.c_str(), static_cast<int>(peer.Port), _socketsCount, _serviceId);
      QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Successfully connected to QOR Service instance address %s port %d",
              peer.IpAddress, peer.Port);
      Wire::SessionId replaced{};
      {
        std::lock_guard lock(_peersMutex);
        const auto found = std::find_if(_peers.begin(), _peers.end(),
                                        [&peer](const Context& context) { return context->Instance == peer; });
        if (found != _peers.end()) {
          replaced = std::exchange((*found)->SessionId, session);
        } else {
          _peers.push_back(std::make_shared<QorInstanceConnectionContext>(_transport, session, peer));
        }
      }
      if (!replaced.is_nil()) _transport.CloseConnectionInternal(replaced);
      return;
    } catch (const RemotingException&) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
              "Failed to connect to QOR Service instance address %s port %d attempt %d", peer.IpAddress, peer.Port,
              attempt);
      if (_stopping || attempt >= attempts) throw;
    }
    // A stop wakes the pause instead of sitting it out.
    std::unique_lock connect(_connectMutex);
    _retryCondition.wait_for(connect, _options.ConnectPause, [this] { return _stopping.load(); });
  }
}

void InterInstanceCommunicationClient::RefreshPeerConnections(bool ignoreErrors, ConnectMode mode,
                                                              Unreached* unreached) {
  const auto records = _services.Instances.GetServiceConfigs();
  {
    std::lock_guard lock(_peersMutex);
    _peers.remove_if([&records](const Context& context) {
      return std::find(records.begin(), records.end(), context->Instance) == records.end();
    });
  }
  Errors errors;
  for (const auto& record : records) {
    try {
      EstablishConnection(record, false, Wire::SessionId{}, mode);
    } catch (const QorMisc::QorException&) {
      // An address that does not resolve is as unreachable as a closed port.
      errors.push_back(QorMisc::ToQorException(std::current_exception()));
      if (unreached != nullptr) unreached->emplace_back(record, errors.back());
    }
  }
  if (unreached != nullptr) return;
  if (ignoreErrors || errors.empty()) return;
  throw QorMisc::AggregateException(std::move(errors));
}

OperationId InterInstanceCommunicationClient::NotifyDatastoreIsGoingToBeCompacted(const uint64_t& datastoreId) {
  const OperationId operationId = ::QorResourceLock::NewOperationId();
  std::vector<Context> granted;
  // Keeps the notices of all instances for one datastore apart, the
  // withdrawal of a failed one included.
  QorCore::QorResourceLock::DatastoreNotifyCompactionLock notifyLock(
      _services.Locks, datastoreId, QorCore::QorResourceLock::Requester::InterInstanceCompactionNotice);
  std::unique_lock notifyGuard(notifyLock, std::defer_lock);
  try {
    notifyGuard.lock();
    CommunicateDsCompactionInternal(datastoreId, operationId, Wire::LockDatastoreForCompaction, 0, granted, false);
    _services.Local.NotifyDatastoreIsGoingToBeCompacted(datastoreId, operationId);
  } catch (const QorMisc::QorException& e) {
    QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e, "%s",
                      "Failed to execute NotifyDatastoreIsGoingToBeCompacted. Rollback will happen now");
    RollBackAndRethrow(datastoreId, operationId, granted);
  } catch (const std::exception& e) {
    // Peers that granted the lock would otherwise keep it until this
    // instance's connection ends.
    QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e, "%s",
                      "NotifyDatastoreIsGoingToBeCompacted failed with STD exception");
    RollBackAndRethrow(datastoreId, operationId, granted);
  } catch (...) {
    QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Error, "%s",
            "NotifyDatastoreIsGoingToBeCompacted failed with unknown exception");
    RollBackAndRethrow(datastoreId, operationId, granted);
  }
  return operationId;
}

void InterInstanceCommunicationClient::RollBackAndRethrow(const uint64_t& datastoreId, const OperationId& operationId,
                                                          std::vector<Context>& granted) {
  CommunicateDsCompactionInternal(datastoreId, operationId, Wire::UnlockDatastoreForCompaction,
                                  WithdrawnNoticeReason, granted, true);
  throw;
}

void InterInstanceCommunicationClient::NotifyDatastoreCompactionFinished(const uint64_t& datastoreId,
                                                                         const OperationId& operationId,
                                                                         int32_t reason) {
  // Always a release: a reason of 0 (nothing done) must not lock the peers
  // again.
  std::vector<Context> unused;
  try {
    CommunicateDsCompactionInternal(datastoreId, operationId, Wire::UnlockDatastoreForCompaction, reason, unused,
                                    false);
  } catch (...) {
    _services.Local.NotifyDatastoreCompactionFinished(datastoreId, operationId, reason);
    throw;
  }
  _services.Local.NotifyDatastoreCompactionFinished(datastoreId, operationId, reason);
}

void InterInstanceCommunicationClient::CommunicateDsCompactionInternal(const uint64_t& datastoreId,
                                                                       const OperationId& operationId,
                                                                       int32_t operation, int32_t reason,
                                                                       std::vector<Context>& granted, bool rollback) {
  std::vector<Context> targets;
  // Listed peers that could not be connected, reported after the others.
  Errors unreached;
  if (!rollback) {
    // A peer without a session of this instance holds no grant of it, so
    // a finished notice tries such a peer once, only to report it, and
    // does not wait for another caller connecting it: a full round of
    // attempts would hold up the release, here and locally, each time.
    const bool finished = operation == Wire::UnlockDatastoreForCompaction;
    Unreached unreachedPeers;
    RefreshPeerConnections(false, finished ? ConnectMode{true, 1} : ConnectMode{false, 0}, &unreachedPeers);
    // The records were read before: another instance may have taken such a
    // peer over since, and removed its record, whose removal would then fail
    // here on every notice for as long as that copy lasted. A record of the
    // same id under another address is a peer started again: still listed.
    std::vector<QorMisc::ServiceConfig> listed;
    if (!finished && !_stopping && !unreachedPeers.empty()) {
      _services.Instances.ReloadServiceConfigs();
      listed = _services.Instances.GetServiceConfigs();
    }
    const auto stillListed = [&listed](uint8_t serviceId) {
      return std::any_of(listed.begin(), listed.end(),
                         [serviceId](const QorMisc::ServiceConfig& record) { return record.ServiceId == serviceId; });
    };
    for (auto& [peer, failure] : unreachedPeers) {
      if (!finished && !_stopping && !stillListed(peer.ServiceId)) {
        QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                "QOR instance id %d is no longer listed; the compaction notice goes on without it",
                static_cast<int>(peer.ServiceId));
        continue;
      }
      // A finished notice is still owed to the connected peers, which would
      // otherwise hold back their work on the datastore, and refuse every
      // later notice for it, for as long as their session lives; a peer
      // without a session of this instance holds no grant of it. A notice
      // treats a listed peer it cannot reach as one lost mid-session: taken
      // over when its logs lock is free, as a peer that crashed before this
      // instance ever reached it (one started after the crash) would
      // otherwise fail every notice, and keep its logs unapplied, for as
      // long as its record stays. One presumed alive, or whose logs failed,
      // fails the notice before any peer is asked.
      if (!finished && !_stopping && OnQorInstanceCrashed(peer, failure) == 2) continue;
      unreached.push_back(std::move(failure));
    }
    if (!finished && !unreached.empty()) throw QorMisc::AggregateException(std::move(unreached));
    std::lock_guard lock(_peersMutex);
    targets.assign(_peers.begin(), _peers.end());
  } else {
    targets = granted;
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "Rolling back operation %d", 1);
  }

  // A notice holds only once every listed peer granted it: one that the stop
  // kept from a peer (not connected, not asked, or not asked again) fails,
  // or the compaction would go on while that peer may still change the
  // datastore's counts. A release the stop keeps from a peer ends without
  // an error.
  const bool notice = !rollback && operation == Wire::LockDatastoreForCompaction;
  std::atomic<bool> cutShort{notice && _stopping && !_services.Instances.GetServiceConfigs().empty()};
  // A peer that granted the notice holds its compaction lock, and holds back
  // its ref-count-log work on the datastore, until it is released or this
  // client's session to it ends, which may be long after the stop: a release
  // is still sent once over the session the peer has, though nothing is
  // connected or asked again after the stop.
  const bool release = operation == Wire::UnlockDatastoreForCompaction;
  std::mutex transportMutex, repliesMutex, grantedMutex;
  Errors transportErrors = std::move(unreached), replyErrors;
  std::vector<Context> grantedNow;
  auto exchange = [&](const Context& target) {
    Context context = target;
    // Becomes the peer's new record when it started again elsewhere.
    QorMisc::ServiceConfig peer = target->Instance;
    uint32_t delay = 0;
    bool sent = false;
    for (;;) {
      if (_stopping && !(release && !sent)) {
        if (notice) cutShort = true;
        return;
      }
      sent = true;
      const Wire::SessionId session = SessionOf(context);
      try {
        Wire::RequestHeaderCommon header(session, operation, _serviceId, sizeof(Wire::CompactionNotificationRequest));
        Wire::CompactionNotificationRequest request;
        request.OperationNumber = 1;
        request.ClientId = Wire::ClientId(_serviceId, Wire::ClientAddress{}, CompactionNoticeKind);
        request.OperationId = operationId;
        request.DatastoreId = datastoreId;
        request.Reason = reason;
        request.WaitMs = 10;
        Wire::NonOwningDataBuffer out;
        out.PushDataBlock(&header);
        out.PushDataBlock(&request);
        Wire::ResponseHeaderCommon replyHeader;
        Wire::CompactionNotificationResponse reply;
        Wire::NonOwningDataBuffer in;
        in.PushDataBlock(&replyHeader);
        in.PushDataBlock(&reply);
        Exchange(_transport, session, out, in, replyHeader);
        // An error reply of the listener carries no payload; only a full
        // reply can be matched to this request.
        if (replyHeader.Result == 0) {
          QOR_ASSERT(replyHeader.PayloadSize == sizeof(reply));
          QOR_ASSERT(std::memcmp(&operationId, &reply.OperationId, sizeof(operationId)) == 0);
          if (reply.Result == Results::WenkNotGranted || reply.Result == Results::WenkNotGrantedYet) {
            delay = NextRetryDelay(delay);
            std::unique_lock wait(_connectMutex);
            _retryCondition.wait_for(wait, std::chrono::milliseconds(delay), [this] { return _stopping.load(); });
            continue;
          }
        }
        if (replyHeader.Result != 0) {
          QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Error,
                  "Executing operation %d on QOR instance IP %s ID %d failed w/ error %d", 1, peer.IpAddress,
                  static_cast<int>(peer.ServiceId), replyHeader.Result);
          Add(repliesMutex, replyErrors,
              std::make_shared<QorMisc::QorInterInstanceCommunicationException>(
                  static_cast<uint64_t>(replyHeader.Result)));
        } else {
          std::lock_guard lock(grantedMutex);
          grantedNow.push_back(context);
        }
        if (rollback) {
          QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "Rolled back operation %d for QOR instance IP %s ID %d",
                  1, peer.IpAddress, static_cast<int>(peer.ServiceId));
        }
        return;
      } catch (const RemotingException&) {
        if (_stopping) {
          if (notice) cutShort = true;
          return;
        }
        try {
          try {
            EstablishConnection(peer, true, session);
          } catch (const InvalidQorInstanceException&) {
            // Its id listed under another address is the peer started again
            // there, whose work on the datastore a notice must hold back as
            // well; a release owes the new process nothing.
            const auto relisted = notice ? ListedRecordOf(peer.ServiceId) : std::nullopt;
            if (!relisted) throw;
            QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Warning,
                    "QOR instance id %d is listed at %s port %d now; the compaction notice asks it there",
                    static_cast<int>(peer.ServiceId), relisted->IpAddress, relisted->Port);
            peer = *relisted;
            EstablishConnection(peer, false, Wire::SessionId{});
          }
          // A context dropped meanwhile (its peer stopped and started again)
          // keeps its broken session, which nothing replaces any more.
          context = CurrentContextOf(context, peer);
        } catch (const InvalidQorInstanceException&) {
          QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                  "QOR Service instance %d is not valid anymore. Address %s port %d", static_cast<int>(peer.ServiceId),
                  peer.IpAddress, peer.Port);
          return;
        } catch (const QorMisc::QorException& e) {
          QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e,
                            "Communicating operation %d w/ QOR instance IP %s ID %d failed", 1, peer.IpAddress,
                            static_cast<int>(peer.ServiceId));
          auto failure = QorMisc::ToQorException(std::current_exception());
          if (rollback) {
            Add(transportMutex, transportErrors, std::move(failure));
            return;
          }
          const int32_t outcome = OnQorInstanceCrashed(peer, failure);
          if (outcome == 0) {
            // Alive, but not reachable: a notice must have it grant, but a
            // release is owed nothing more, since what the peer granted went
            // with the session that broke. Asked again, it would keep the
            // compaction, and the stop waiting for it, for as long as the
            // peer stays away.
            if (release) {
              Add(transportMutex, transportErrors, std::move(failure));
              return;
            }
            continue;
          }
          if (outcome == 1) Add(repliesMutex, replyErrors, std::move(failure));
          QOR_ASSERT(outcome == 1 || outcome == 2);
          return;
        }
      } catch (const QorMisc::QorException& e) {
        QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e,
                          "Communicating operation %d w/ QOR instance IP %s ID %d failed", 1, peer.IpAddress,
                          static_cast<int>(peer.ServiceId));
        Add(transportMutex, transportErrors, QorMisc::ToQorException(std::current_exception()));
        return;
      }
    }
  };
  try {
    // A lone instance needs no thread pool.
    if (!targets.empty()) QorMisc::Concurrency::ParallelForEach(targets.begin(), targets.end(), exchange);
  } catch (...) {
    // A failure that left one peer's exchange (a take-over that could not be
    // tried) leaves the others' grants to withdraw.
    if (!rollback) granted.insert(granted.end(), grantedNow.begin(), grantedNow.end());
    throw;
  }
  if (!rollback) granted.insert(granted.end(), grantedNow.begin(), grantedNow.end());
  if (cutShort) {
    transportErrors.push_back(std::make_shared<QorMisc::InvalidOperationException>(
        "The inter-instance client stopped before every instance granted the compaction notice"));
  }

  if (transportErrors.empty() && replyErrors.empty()) return;
  Errors all = std::move(transportErrors);
  all.insert(all.end(), replyErrors.begin(), replyErrors.end());
  throw QorMisc::AggregateException(std::move(all));
}

int32_t InterInstanceCommunicationClient::OnQorInstanceCrashed(const QorMisc::ServiceConfig& peer,
                                                               std::shared_ptr<QorMisc::QorException>& failure) {
  const int serviceId = static_cast<int>(peer.ServiceId);
  QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
          "Detected QOR instance id %d abnormally went offline. Will process it's ref-count logs and remove it from "
          "table",
          serviceId);
  QorCore::QorResourceLock::RefCountLogsLock logsLock(_services.Locks, peer.ServiceId);
  if (!logsLock.try_lock()) {
    QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Error,
            "Failed to lock ref-count logs of service %d. Probably it's still alive", serviceId);
    return 0;
  }
  std::unique_lock held(logsLock, std::adopt_lock);
  int32_t result = 2;
  if (_notificationCallback) {
    try {
      _notificationCallback(peer.ServiceId);
    } catch (const QorMisc::QorException& e) {
      QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e,
                        "Failed to process ref-count logs of service %d", serviceId);
      failure = QorMisc::ToQorException(std::current_exception());
      result = 1;
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e,
                        "Failed to process ref-count logs of service %d", serviceId);
      failure = std::make_shared<QorMisc::InvalidOperationException>(e.what(), QorMisc::StdExceptionToErrorCode(e));
      result = 1;
    } catch (...) {
      QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Error,
              "Failed to process ref-count logs of service %d", serviceId);
      failure = std::make_shared<QorMisc::InvalidOperationException>("Unknown exception", 9);
      result = 1;
    }
  }
  // Logs that could not be processed stay the peer's: its row stays listed
  // and its logs lock is released, so that a later notice of this or another
  // instance takes it over again instead of the logs being forgotten.
  if (result == 1) return result;
  {
    std::lock_guard lock(_peersMutex);
    RemovePeersWithServiceId(peer.ServiceId);
  }
  _services.Instances.RemoveServiceConfig(peer);
  QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "QOR instance id %d removed from table", serviceId);
  return result;
}

void InterInstanceCommunicationClient::CommunicateInterInstanceInternal(int32_t operation, bool ignoreErrors) {
  const Wire::ClientId self(_serviceId, Wire::ParseClientAddress(_localAddress), InstanceNoticeKind);
  std::vector<Context> targets;
  // Stopping, a peer not reached yet gets one attempt, and one being
  // connected by another caller is not waited for.
  const ConnectMode mode =
      operation == Wire::NotifyOtherInstanceStopping ? ConnectMode{true, 1} : ConnectMode{false, 0};
  RefreshPeerConnections(ignoreErrors, mode);
  {
    std::lock_guard lock(_peersMutex);
    targets.assign(_peers.begin(), _peers.end());
  }
  Errors errors;
  for (const auto& target : targets) {
    Context context = target;
    const QorMisc::ServiceConfig& peer = target->Instance;
    for (;;) {
      if (_stopping) break;
      const Wire::SessionId session = SessionOf(context);
      try {
        Wire::RequestHeaderCommon header(session, operation, _serviceId, sizeof(Wire::ClientId));
        Wire::NonOwningDataBuffer out;
        out.PushDataBlock(&header);
        out.PushDataBlock(&self);
        Wire::ResponseHeaderCommon replyHeader;
        Wire::InstanceNotificationResponse reply;
        reply.ClientId.ServiceId = Wire::UnknownServiceId;
        Wire::NonOwningDataBuffer in;
        in.PushDataBlock(&replyHeader);
        in.PushDataBlock(&reply);
        Exchange(_transport, session, out, in, replyHeader);
        if (replyHeader.Result != 0) {
          QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Error,
                  "Executing operation %d on QOR instance IP %s ID %d failed w/ error %d", operation, peer.IpAddress,
                  static_cast<int>(peer.ServiceId), replyHeader.Result);
          errors.push_back(std::make_shared<QorMisc::QorInterInstanceCommunicationException>(
              static_cast<uint64_t>(replyHeader.Result)));
        }
        break;
      } catch (const RemotingException&) {
        if (_stopping) break;
        try {
          // Waits for another caller replacing the same session, so that the
          // request is not sent again on the broken one meanwhile.
          EstablishConnection(peer, true, session, ConnectMode{false, mode.Attempts});
          context = CurrentContextOf(context, peer);
        } catch (const InvalidQorInstanceException&) {
          QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                  "QOR Service instance is not valid anymore. Address %s port %d", peer.IpAddress, peer.Port);
          break;
        } catch (const QorMisc::QorException& e) {
          QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e,
                            "Communicating operation %d w/ QOR instance IP %s ID %d failed", operation,
                            peer.IpAddress, static_cast<int>(peer.ServiceId));
          errors.push_back(QorMisc::ToQorException(std::current_exception()));
          break;
        }
      } catch (const QorMisc::QorException& e) {
        QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e,
                          "Communicating operation %d w/ QOR instance IP %s ID %d failed", operation, peer.IpAddress,
                          static_cast<int>(peer.ServiceId));
        errors.push_back(QorMisc::ToQorException(std::current_exception()));
        break;
      }
    }
  }
  if (ignoreErrors || errors.empty()) return;
  throw QorMisc::AggregateException(std::move(errors));
}

void InterInstanceCommunicationClient::BroadcastThisInstanceStarted() {
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Broadcasting we id %d have started",
          static_cast<int>(_serviceId));
  _services.Instances.ReloadServiceConfigs();
  const auto peers = _services.Instances.GetServiceConfigs();
  if (!peers.empty()) {
    std::string text = "BroadcastThisInstanceStarted. Will connect to the following QOR instances:\n";
    for (const auto& peer : peers) {
      text += QorMisc::FormatString("Instance id %d, address %s, port %d\n", static_cast<int>(peer.ServiceId),
                                    peer.IpAddress, peer.Port);
    }
    QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "%s", text);
  }
  CommunicateInterInstanceInternal(Wire::NotifyOtherInstanceStarted, true);
}

void InterInstanceCommunicationClient::BroadcastThisInstanceStopping() {
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Broadcasting we id %d are stopping",
          static_cast<int>(_serviceId));
  CommunicateInterInstanceInternal(Wire::NotifyOtherInstanceStopping, true);
}

void InterInstanceCommunicationClient::NotifyOtherInstanceStarted(uint8_t serviceId) {
  if (serviceId == _serviceId) return;
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Received notification QOR instance id %d started",
          static_cast<int>(serviceId));
  _services.Instances.ReloadServiceConfigs();
  for (const auto& peer : _services.Instances.GetServiceConfigs()) {
    if (peer.ServiceId != serviceId) continue;
    // A connection to it under way (an earlier notice's) is not waited for.
    EstablishConnection(peer, false, Wire::SessionId{}, ConnectMode{true, 0});
    return;
  }
  QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Error,
          "QOR instace service id %d has not been found.", static_cast<int>(serviceId));
}

void InterInstanceCommunicationClient::NotifyOtherInstanceStopping(uint8_t serviceId) {
  if (serviceId == _serviceId) return;
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Received notification QOR instance id %d stopping",
          static_cast<int>(serviceId));
  // The lock client stays in the mode the configuration chose: on in-process
  // locks this instance would give up its ref-count-logs lock at the lock
  // server, and only a start notice, which may never arrive, would bring it
  // back while a new instance takes the same datastore locks there.
  _services.Instances.ReloadServiceConfigs();
  std::list<Context> leaving;
  {
    std::lock_guard lock(_peersMutex);
    for (auto it = _peers.begin(); it != _peers.end();) {
      auto next = std::next(it);
      if ((*it)->Instance.ServiceId == serviceId) leaving.splice(leaving.end(), _peers, it);
      it = next;
    }
  }
}

void InterInstanceCommunicationClient::SetNotificationCallback(std::function<void(uint8_t)> callback) {
  _notificationCallback = std::move(callback);
}

}  // namespace QorCore::InterInstanceCommunication
