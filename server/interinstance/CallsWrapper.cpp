/*
 * Judges which peer instances may connect, and turns their notices into calls on the local
 * inter-instance service, answering each handled notice with a header and a reply record. A
 * handshake is checked against the registry's records, and a refusal may start a background reload
 * that shares its flag and snapshot with the io threads under one mutex. An admitted request has
 * its payload size and service id verified before the service is called; from then on a service
 * failure travels back as an error code instead of an exception. Granted compaction locks are
 * recorded per session in _grants, so that the end of a session can release what its peer left
 * locked.
 */
#include "server/interinstance/CallsWrapper.h"

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/coordination/messages/CompactionNotificationResponse.h"
#include "server/coordination/messages/InstanceNotificationResponse.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"
#include "server/interinstance/IInterInstanceCommunicationService.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <cstring>

namespace QorCore::InterInstanceCommunication {

using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorRemoteServer::CallsWrapper::PayloadRule;
using QorRemoteServer::Remoting::OpenSocketContext;
namespace WireRecords = QorRemoteCommon::OverNetworkStructures;
namespace NoticeResults = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication;

namespace {

constexpr const char* SizeMismatch = "Pointer should be incremented correctly";
constexpr const char* ForeignServiceId = "The request names another service id than its connection";
// Service ids from 250 up name the storage clients, this instance itself and
// "unknown"; none of them is a server instance.
constexpr uint8_t FirstNonInstanceServiceId = 250;
// What AdmitConnection returns to turn a handshake away; 0 admits it.
constexpr uint64_t Refused = 51;

// Copies the payload into a Record by value. Both the size the header announces and the number of
// bytes actually held must equal sizeof(Record), since the copy below reads exactly that many. The
// memcpy avoids reading the record in place, where the buffer need not be aligned for it.
template <typename Record>
Record PayloadAs(const OpenSocketContext& socketContext) {
  QorRemoteServer::CallsWrapper::CallsWrapperBase::VerifyRequest(
      socketContext.RequestHeader.PayloadSize == sizeof(Record) && socketContext.Payload.size() == sizeof(Record),
      SizeMismatch);
  Record record;
  std::memcpy(&record, socketContext.Payload.data(), sizeof(Record));
  return record;
}

// A peer acts only for itself: the header and the ClientId must both carry
// the id its handshake gave.
void VerifyOwnServiceId(const OpenSocketContext& socketContext, const WireRecords::ClientId& clientId) {
  // With a handshake that gave id 3, a request passes only if its header and its ClientId both say
  // 3; a ClientId of 5 under a header of 3 fails.
  QorRemoteServer::CallsWrapper::CallsWrapperBase::VerifyRequest(
      clientId.ServiceId == socketContext.ClientServiceId &&
          socketContext.RequestHeader.ServiceId == socketContext.ClientServiceId,
      ForeignServiceId);
}

// The wait a peer's notice gets: never 0, which the service reads as
// without limit, nor more than the listener lends an io thread for.
uint32_t NoticeWaitMs(int32_t requested) {
  // With the limit of 5000 ms, a request for 10 stays 10, while 0, -1 and 6000 each become 5000.
  // The comparison is made on signed values, so a negative wait is caught before the cast could
  // turn it into a huge unsigned one.
  constexpr auto longest = static_cast<int32_t>(CallsWrapper::LongestNoticeWait.count());
  return static_cast<uint32_t>(requested <= 0 || requested > longest ? longest : requested);
}

boost::asio::ip::address Unmapped(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

CallsWrapper::CallsWrapper(IInterInstanceCommunicationService* service, QorMisc::IInstanceInfoProvider* registry,
                           std::chrono::milliseconds reloadInterval)
    : _service(service), _registry(registry), _reloadInterval(reloadInterval) {
  // Neither pointer is checked again where it is used.
  QOR_ASSERT(_service != nullptr && _registry != nullptr);
}

CallsWrapper::~CallsWrapper() {
  // Destroying a std::thread that is still joinable terminates the process, and a running reload
  // still uses this object's members.
  if (_reloader.joinable()) _reloader.join();
}

std::vector<QorMisc::ServiceConfig> CallsWrapper::CurrentRecords() {
  // Under the mutex, so that no reload starts while the registry is read:
  // the registry is never read here while a reload of ours holds it.
  std::lock_guard lock(_reloadMutex);
  // The snapshot is what the registry gave before the reload began, so handshakes go on being
  // judged without waiting for the registry's own work.
  if (_reloading) return _recordsDuringReload;
  return _registry->GetServiceConfigs();
}

// Called with the records that just refused a peer; they become the snapshot for the time of the
// reload. With an interval of 1000 ms, a refusal at 0 ms starts a reload, one at 400 ms does
// nothing, and one at 1000 ms starts the next if the first has finished.
void CallsWrapper::MaybeStartReload(std::vector<QorMisc::ServiceConfig> records) {
  const auto now = std::chrono::steady_clock::now();
  // Held over the checks and the start, so that two io threads refusing peers at once cannot both
  // start a reload. Joining the old thread under it cannot deadlock: _reloading is false here only
  // after that thread's last locked section, so it needs the mutex no more.
  std::lock_guard lock(_reloadMutex);
  if (_reloading) return;
  if (_lastReload && now - *_lastReload < _reloadInterval) return;
  // Set before the thread exists, so a failed start also counts against the interval and is not
  // retried at each refusal.
  _lastReload = now;
  _reloading = true;
  _recordsDuringReload = std::move(records);
  // The previous reload has finished its work: it cleared _reloading last.
  if (_reloader.joinable()) _reloader.join();
  try {
    _reloader = std::thread([this] { Reload(); });
  } catch (const std::exception& e) {
    // No thread will run Reload to clear the flag. Left set, it would bar later reloads and keep
    // handshakes judged by this snapshot for good.
    _reloading = false;
    QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e,
                      "%s", "Failed to start reloading the instance registry");
  }
}

// Body of the reload thread. An exception leaving it would terminate the process, so failures are
// logged and swallowed, and the flag is cleared after a failure too, letting a later refusal try
// again.
void CallsWrapper::Reload() {
  try {
    _registry->ReloadServiceConfigs();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e, "%s",
                      "Failed to reload the instance registry");
  } catch (...) {
    QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Error, "%s",
            "Failed to reload the instance registry");
  }
  // Taken only after the registry is done: CurrentRecords needs this mutex on the io threads,
  // which would otherwise wait out the whole reload. Flag and snapshot change together, so no
  // reader sees the flag set with an emptied snapshot.
  std::lock_guard lock(_reloadMutex);
  _reloading = false;
  _recordsDuringReload.clear();
}

WireRecords::ClientAddress CallsWrapper::AddressOf(const boost::asio::ip::tcp::endpoint& remote) {
  WireRecords::ClientAddress address;
  const auto ip = remote.address();
  if (ip.is_v4()) {
    address.AddressType = WireRecords::ClientAddressIpv4;
    const auto bytes = ip.to_v4().to_bytes();
    std::memcpy(address.Ipv4, bytes.data(), bytes.size());
  } else {
    address.AddressType = WireRecords::ClientAddressIpv6;
    const auto bytes = ip.to_v6().to_bytes();
    std::memcpy(address.Ipv6, bytes.data(), bytes.size());
    // A link-local IPv6 address is unambiguous only together with its scope id.
    address.ScopeId = ip.to_v6().scope_id();
  }
  return address;
}

bool CallsWrapper::IsListedAt(const std::vector<QorMisc::ServiceConfig>& records, uint8_t serviceId,
                              const boost::asio::ip::address& address) {
  for (const auto& record : records) {
    if (record.ServiceId != serviceId) continue;
    boost::system::error_code error;
    // The overload with an error code makes an unparsable recorded address a plain refusal instead
    // of an exception.
    const auto recorded = boost::asio::ip::make_address(record.IpAddress, error);
    return !error && Unmapped(recorded) == Unmapped(address);
  }
  return false;
}

// Returns 0 to admit and Refused otherwise. A failure while judging, such as the registry
// throwing, also ends in Refused, so a peer gets in only on a positive match.
uint64_t CallsWrapper::AdmitConnection(uint8_t serviceId, const boost::asio::ip::tcp::endpoint& remote) {
  try {
    // Checked before the registry is touched, so these ids cost no read of the records and cannot
    // start a reload.
    if (serviceId >= FirstNonInstanceServiceId) return Refused;
    auto records = CurrentRecords();
    if (IsListedAt(records, serviceId, remote.address())) return 0;
    // A peer that has just started announces itself right after writing its
    // record, which this instance may not have loaded yet: the reload runs
    // off this io thread, and the peer's next attempt finds the record.
    MaybeStartReload(std::move(records));
    QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Warning,
            "Refused a connection of service id %d from %s: no such instance at that address",
            static_cast<int>(serviceId), remote.address().to_string());
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e,
                      "Refused a connection of service id %d: the instance registry failed", static_cast<int>(serviceId));
  } catch (...) {
  }
  return Refused;
}

WireRecords::CompactionNotificationRequest CallsWrapper::ReadCompactionNotificationRequest(
    const OpenSocketContext& socketContext) {
  auto request = PayloadAs<WireRecords::CompactionNotificationRequest>(socketContext);
  request.ClientId.Address = AddressOf(socketContext.RemoteEndpoint);
  return request;
}

// The returned ClientId carries the connection's address, and since HandleInstanceNotice echoes it
// in the reply, the peer gets back the address it was seen at, not the one it sent.
WireRecords::ClientId CallsWrapper::ReadClientId(const OpenSocketContext& socketContext) {
  auto clientId = PayloadAs<WireRecords::ClientId>(socketContext);
  clientId.Address = AddressOf(socketContext.RemoteEndpoint);
  return clientId;
}

void CallsWrapper::HandleSocketConnected(const std::shared_ptr<OpenSocketContext>& socketContext) {
  // Told apart from the session's older sockets when its last one ends.
  _grants.SocketConnected(socketContext);
}

void CallsWrapper::HandleRemoteCall(const std::shared_ptr<OpenSocketContext>& socketContext) {
  OpenSocketContext& context = *socketContext;
  // Lives until this function is left, by return or by exception, so its destructor runs after the
  // handlers have read the payload.
  LargePayloadRelease release(context);
  const int32_t operation = context.RequestHeader.Operation;
  switch (operation) {
    case WireRecords::LockDatastoreForCompaction:
    case WireRecords::UnlockDatastoreForCompaction:
      // The base class deals with the payload first, under the rule for the expected size; the
      // handler then copies the record out of the context.
      CallsWrapperBase::HandleRemoteCall(context,
                                         PayloadRule::Kept(sizeof(WireRecords::CompactionNotificationRequest), SizeMismatch));
      HandleCompactionNotice(context);
      return;
    case WireRecords::NotifyOtherInstanceStarted:
    case WireRecords::NotifyOtherInstanceStopping:
      CallsWrapperBase::HandleRemoteCall(context, PayloadRule::Kept(sizeof(WireRecords::ClientId), SizeMismatch));
      HandleInstanceNotice(context);
      return;
    default:
      // Read and thrown away first, so that the socket stays in step.
      CallsWrapperBase::HandleRemoteCall(context, PayloadRule::Ignored());
      QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Error,
              "Got unknown operation for processing. Operation code is: %i", operation);
      VerifyRequest(false, "Unknown operation");
  }
}

// Answers a lock or release notice. What is verified before the try block throws to the caller and
// sends no reply record; what fails inside it is reported in the reply.
void CallsWrapper::HandleCompactionNotice(OpenSocketContext& context) {
  const auto request = ReadCompactionNotificationRequest(context);
  VerifyOwnServiceId(context, request.ClientId);
  const bool lock = context.RequestHeader.Operation == WireRecords::LockDatastoreForCompaction;
  // A copy: the service takes the id by reference, and the packed
  // request's field is not aligned for one.
  const uint64_t datastoreId = request.DatastoreId;
  // A repeated lock notice skips the service call and is answered with this initial value.
  NoticeResults::InterInstanceResult result = NoticeResults::WenkOk;
  int64_t errorCode = 0;
  try {
    if (lock) {
      // A notice asked again after its reply was lost holds the lock already:
      // taking it again would wait for that very hold.
      const bool repeated = _grants.Repeated(context, datastoreId, request.OperationId, [&] {
        // Asks the service whether the hold still exists, so that a recorded grant alone need not
        // be relied on for the answer.
        return _service->HoldsCompactionLock(datastoreId, request.ClientId, request.OperationId);
      });
      // When the wait runs out, the service sets another result than WenkOk: nothing is recorded,
      // and the peer's next request goes through the lock call again.
      if (!repeated) {
        _service->LockDatastoreForCompaction(datastoreId, request.ClientId, request.OperationId,
                                             NoticeWaitMs(request.WaitMs), result);
        // Recorded before the reply leaves: the peer's finished notice, which
        // follows the reply, finds it.
        if (result == NoticeResults::WenkOk) _grants.Granted(context, datastoreId, request.OperationId);
      }
    } else {
      // Identified by service id, datastore and operation but not by session, so a peer that
      // reconnected can finish a compaction whose lock it got over an earlier session.
      _grants.Finished(context.ClientServiceId, datastoreId, request.OperationId, [&] {
        _service->UnlockDatastoreForCompaction(datastoreId, request.Reason, request.ClientId, request.OperationId);
      });
      result = NoticeResults::WenkOk;
    }
  } catch (...) {
    errorCode = static_cast<int64_t>(QorMisc::CurrentExceptionToErrorCode());
    // A failed release keeps WenkOk as its result; there only the error code tells the peer of the
    // failure.
    if (lock) result = NoticeResults::WenkFailed;
  }
  SendCompactionNotificationResponse(context, request.OperationId, errorCode, result);
}

void CallsWrapper::HandleInstanceNotice(OpenSocketContext& context) {
  const auto clientId = ReadClientId(context);
  VerifyOwnServiceId(context, clientId);
  int64_t errorCode = 0;
  try {
    if (context.RequestHeader.Operation == WireRecords::NotifyOtherInstanceStarted) {
      _service->NotifyOtherInstanceStarted(clientId);
    } else {
      _service->NotifyOtherInstanceStopping(clientId);
      // Reached only if the service accepted the stopping notice. If that call throws, the grants
      // stay recorded and the end of their session can still release them.
      _grants.ForgetAllOf(clientId.ServiceId);
    }
  } catch (...) {
    errorCode = static_cast<int64_t>(QorMisc::CurrentExceptionToErrorCode());
  }
  SendInstanceNotificationResponse(context, clientId, errorCode);
}

// Sends the header and then the record whose size the header announces. The error code goes into
// both.
void CallsWrapper::SendCompactionNotificationResponse(OpenSocketContext& context, const boost::uuids::uuid& operationId,
                                                      int64_t errorCode, int32_t result) {
  const WireRecords::ResponseHeaderCommon header(context.RequestHeader.SessionId, context.RequestHeader.Operation, errorCode,
                                          sizeof(WireRecords::CompactionNotificationResponse));
  WireRecords::CompactionNotificationResponse reply;
  reply.OperationId = operationId;
  reply.ErrorCode = errorCode;
  reply.Result = result;
  WireRecords::NonOwningDataBuffer buffer;
  // The buffer is given the addresses of the two locals, so both must stay alive and unchanged
  // until WriteResponse returns.
  buffer.PushDataBlock(&header);
  buffer.PushDataBlock(&reply);
  WriteResponse(context, buffer);
}

void CallsWrapper::SendInstanceNotificationResponse(OpenSocketContext& context, const WireRecords::ClientId& clientId,
                                                    int64_t errorCode) {
  const WireRecords::ResponseHeaderCommon header(context.RequestHeader.SessionId, context.RequestHeader.Operation, errorCode,
                                          sizeof(WireRecords::InstanceNotificationResponse));
  WireRecords::InstanceNotificationResponse reply;
  reply.ClientId = clientId;
  reply.ErrorCode = errorCode;
  WireRecords::NonOwningDataBuffer buffer;
  buffer.PushDataBlock(&header);
  buffer.PushDataBlock(&reply);
  WriteResponse(context, buffer);
}

// Handles the first end of a session; its last socket's end comes through HandleSessionEnded.
void CallsWrapper::HandleSocketDisconnected(const std::shared_ptr<OpenSocketContext>& socketContext) {
  ReleaseGrantsOfEndedSession(*socketContext, false);
  QOR_SYNC_POINT("InterInstanceCommunication::CallsWrapper::SessionEnded");
}

void CallsWrapper::HandleSessionEnded(const std::shared_ptr<OpenSocketContext>& socketContext) {
  QOR_SYNC_POINT("InterInstanceCommunication::CallsWrapper::LastSocketEnding");
  ReleaseGrantsOfEndedSession(*socketContext, true);
  QOR_SYNC_POINT("InterInstanceCommunication::CallsWrapper::LastSocketEnded");
}

// Hands _grants a callback that gives one lock back to the service, and leaves it to _grants to
// pick the grants concerned. Exceptions stop here and are logged, because the end of a connection
// has no peer left to report them to.
void CallsWrapper::ReleaseGrantsOfEndedSession(const OpenSocketContext& socketContext, bool lastSocket) {
  const uint8_t serviceId = socketContext.ClientServiceId;
  try {
    // The peer is rebuilt from the connection, as no request with a ClientId is at hand when a
    // session ends.
    const WireRecords::ClientId peer(serviceId, AddressOf(socketContext.RemoteEndpoint), 0);
    const SessionGrants::Release release = [&](uint64_t datastoreId,
                                               const ::QorResourceLock::OperationId& operationId) {
      _service->ReleaseCompactionLock(datastoreId, peer, operationId);
    };
    // Taken for any service id, just as HandleSocketConnected registers sockets without looking at
    // the id.
    if (lastSocket) {
      _grants.SessionForgotten(socketContext, release);
    } else if (serviceId < FirstNonInstanceServiceId) {
      // Storage clients, this instance and unknown peers hold no locks here;
      // 252 would also fail the service's assertion.
      _grants.SessionEnded(socketContext, release);
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e,
                      "Failed to release the locks of QOR instance id %d", static_cast<int>(serviceId));
  } catch (...) {
    QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Error,
            "Failed to release the locks of QOR instance id %d", static_cast<int>(serviceId));
  }
}

}  // namespace QorCore::InterInstanceCommunication
