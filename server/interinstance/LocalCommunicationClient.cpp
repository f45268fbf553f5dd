#include "server/interinstance/LocalCommunicationClient.h"

#include "server/interinstance/InterInstanceCommunicationService.h"
#include "server/coordination/messages/InstanceAddress.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/Assert.h"

namespace QorCore::InterInstanceCommunication {

namespace {
constexpr uint32_t CompactionNoticeKind = 3;
}  // namespace

LocalCommunicationClient::LocalCommunicationClient(QorCore::ServiceContext* services)
    : _services(services), _localAddress(PickInstanceAddress()) {
  QOR_ASSERT(_services != nullptr);
}

QorRemoteCommon::OverNetworkStructures::ClientId LocalCommunicationClient::LocalClientId() const {
  return {QorDataStructs::Constants::QorServiceIdLocal,
          QorRemoteCommon::OverNetworkStructures::ParseClientAddress(_localAddress), CompactionNoticeKind};
}

void LocalCommunicationClient::NotifyDatastoreIsGoingToBeCompacted(const uint64_t& datastoreId,
                                                                   ::QorResourceLock::OperationId operationId) {
  QOR_ASSERT(_services->InterInstanceCommunicationService != nullptr);
  InterInstanceResult unused = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
  _services->InterInstanceCommunicationService->LockDatastoreForCompaction(datastoreId, LocalClientId(), operationId,
                                                                           0, unused);
  QOR_ASSERT(unused == QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkOk);
}

void LocalCommunicationClient::NotifyDatastoreCompactionFinished(const uint64_t& datastoreId,
                                                                 ::QorResourceLock::OperationId operationId,
                                                                 int32_t reason) {
  QOR_ASSERT(_services->InterInstanceCommunicationService != nullptr);
  _services->InterInstanceCommunicationService->UnlockDatastoreForCompaction(datastoreId, reason, LocalClientId(),
                                                                             operationId);
}

}  // namespace QorCore::InterInstanceCommunication
