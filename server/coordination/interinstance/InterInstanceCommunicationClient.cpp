#include "server/coordination/interinstance/InterInstanceCommunicationClient.h"

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/handles/DatastoreNotifyCompactionLock.h"
#include "server/coordination/interinstance/ILocalCommunicationClient.h"
#include "server/coordination/messages/InstanceAddress.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/remoting/wire/RemoteOperationType.h"

#include <mutex>

namespace QorCore::InterInstanceCommunication {

using QorLogger::LogService;
using QorLogger::LogSeverity;
namespace Operations = QorRemoteCommon::OverNetworkStructures;

namespace {

const char* const PeersNotAvailable = "Communication with other QOR instances is not available";

}  // namespace

InterInstanceCommunicationClient::InterInstanceCommunicationClient(uint8_t serviceId, uint32_t socketsCount,
                                                                   QorCore::ServiceContext* services)
    : _serviceId(serviceId), _socketsCount(socketsCount), _services(services), _localAddress(PickInstanceAddress()) {
  QOR_ASSERT(_services != nullptr && _services->InstanceInfoProvider != nullptr);
  _services->InstanceInfoProvider->ReloadServiceConfigs();
}

InterInstanceCommunicationClient::~InterInstanceCommunicationClient() { _stopping = true; }

std::vector<QorMisc::ServiceConfig> InterInstanceCommunicationClient::Peers() const {
  return _services->InstanceInfoProvider->GetServiceConfigs();
}

OperationId InterInstanceCommunicationClient::NotifyDatastoreIsGoingToBeCompacted(const uint64_t& datastoreId) {
  const OperationId operationId = ::QorResourceLock::NewOperationId();
  try {
    // Keeps the notices of all instances for one datastore apart.
    QorCore::QorResourceLock::DatastoreNotifyCompactionLock notifyLock(
        *_services->ResourceLockClient, datastoreId,
        QorCore::QorResourceLock::Requester::InterInstanceCompactionNotice);
    std::unique_lock notifyGuard(notifyLock);
    CommunicateDsCompactionInternal(datastoreId, operationId, 0);
    QOR_ASSERT(_services->LocalCommunicationClient != nullptr);
    _services->LocalCommunicationClient->NotifyDatastoreIsGoingToBeCompacted(datastoreId, operationId);
  } catch (const QorMisc::QorException& e) {
    // No peer can have granted anything in this build, so there is nothing
    // to roll back.
    QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e, "%s",
                      "Failed to execute NotifyDatastoreIsGoingToBeCompacted. Rollback will happen now");
    throw;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, e, "%s",
                      "NotifyDatastoreIsGoingToBeCompacted failed with STD exception");
    throw;
  } catch (...) {
    QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Error, "%s",
            "NotifyDatastoreIsGoingToBeCompacted failed with unknown exception");
    throw;
  }
  return operationId;
}

void InterInstanceCommunicationClient::NotifyDatastoreCompactionFinished(const uint64_t& datastoreId,
                                                                         const OperationId& operationId,
                                                                         int32_t reason) {
  QOR_ASSERT(_services->LocalCommunicationClient != nullptr);
  try {
    CommunicateDsCompactionInternal(datastoreId, operationId, reason);
  } catch (...) {
    _services->LocalCommunicationClient->NotifyDatastoreCompactionFinished(datastoreId, operationId, reason);
    throw;
  }
  _services->LocalCommunicationClient->NotifyDatastoreCompactionFinished(datastoreId, operationId, reason);
}

void InterInstanceCommunicationClient::CommunicateDsCompactionInternal(const uint64_t&, const OperationId&, int32_t) {
  if (!Peers().empty()) throw QorMisc::InvalidOperationException(PeersNotAvailable);
}

void InterInstanceCommunicationClient::CommunicateInterInstanceInternal(int32_t operation, bool ignoreErrors) {
  std::vector<std::shared_ptr<QorMisc::QorException>> errors;
  for (const auto& peer : Peers()) {
    const QorMisc::InvalidOperationException failure(PeersNotAvailable);
    QOR_LOG_EXCEPTION(LogService::InterInstanceCommunicationService, LogSeverity::Error, failure,
                      "Communicating operation %d w/ QOR instance IP %s ID %d failed", operation, peer.IpAddress,
                      static_cast<int>(peer.ServiceId));
    errors.push_back(std::make_shared<QorMisc::InvalidOperationException>(failure));
  }
  if (ignoreErrors || errors.empty()) return;
  throw QorMisc::AggregateException(std::move(errors));
}

void InterInstanceCommunicationClient::BroadcastThisInstanceStarted() {
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Broadcasting we id %d have started",
          static_cast<int>(_serviceId));
  _services->InstanceInfoProvider->ReloadServiceConfigs();
  const auto peers = Peers();
  if (!peers.empty()) {
    std::string text = "BroadcastThisInstanceStarted. Will connect to the following QOR instances:\n";
    for (const auto& peer : peers) {
      text += QorMisc::FormatString("Instance id %d, address %s, port %d\n", static_cast<int>(peer.ServiceId),
                                    peer.IpAddress, peer.Port);
    }
    QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "%s", text);
  }
  CommunicateInterInstanceInternal(Operations::NotifyOtherInstanceStarted, true);
}

void InterInstanceCommunicationClient::BroadcastThisInstanceStopping() {
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Broadcasting we id %d are stopping",
          static_cast<int>(_serviceId));
  CommunicateInterInstanceInternal(Operations::NotifyOtherInstanceStopping, true);
}

void InterInstanceCommunicationClient::NotifyOtherInstanceStarted(uint8_t serviceId) {
  if (serviceId == _serviceId) return;
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Received notification QOR instance id %d started",
          static_cast<int>(serviceId));
  _services->ResourceLockClient->SwitchToMultiInstanceMode();
  _services->InstanceInfoProvider->ReloadServiceConfigs();
  for (const auto& peer : Peers()) {
    if (peer.ServiceId == serviceId) return;
  }
  QOR_LOG(LogService::InterInstanceCommunicationService, LogSeverity::Error,
          "QOR instace service id %d has not been found.", static_cast<int>(serviceId));
}

void InterInstanceCommunicationClient::NotifyOtherInstanceStopping(uint8_t serviceId) {
  if (serviceId == _serviceId) return;
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Received notification QOR instance id %d stopping",
          static_cast<int>(serviceId));
  _services->InstanceInfoProvider->ReloadServiceConfigs();
  if (Peers().empty()) _services->ResourceLockClient->SwitchToSingleInstanceMode();
}

void InterInstanceCommunicationClient::SetNotificationCallback(std::function<void(uint8_t)> callback) {
  _notificationCallback = std::move(callback);
}

}  // namespace QorCore::InterInstanceCommunication
