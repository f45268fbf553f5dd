/*
 * Hands this instance's compaction notices to the late-bound service as direct calls: the first
 * stops the datastore's ref-count-log work and takes its write lock, the second undoes both. The
 * pair must carry one operation id, because the service finds the hold by client and operation.
 */
#include "server/interinstance/LocalCommunicationClient.h"

#include "server/interinstance/InterInstanceCommunicationService.h"
#include "server/coordination/messages/InstanceAddress.h"
#include "server/foundation/errors/Assert.h"

namespace QorCore::InterInstanceCommunication {

namespace {
constexpr uint32_t CompactionNoticeKind = 3;
}  // namespace

// Picked once, so that a finished notice names the same client as the notice that took the lock.
LocalCommunicationClient::LocalCommunicationClient(const LocalCommunicationClientServices& services)
    : _services(services), _localAddress(PickInstanceAddress()) {}

QorRemoteCommon::OverNetworkStructures::ClientId LocalCommunicationClient::LocalClientId() const {
  return {QorDataStructs::Constants::QorServiceIdLocal,
          QorRemoteCommon::OverNetworkStructures::ParseClientAddress(_localAddress), CompactionNoticeKind};
}

void LocalCommunicationClient::NotifyDatastoreIsGoingToBeCompacted(const uint64_t& datastoreId,
                                                                   ::QorResourceLock::OperationId operationId) {
  InterInstanceCommunicationService* service = _services.InterInstanceService.Get();
  QOR_ASSERT(service != nullptr);
  // Starts as a failure, so the assertion below passes only if the service itself wrote WenkOk.
  InterInstanceResult unused = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
  service->LockDatastoreForCompaction(datastoreId, LocalClientId(), operationId, 0, unused);
  QOR_ASSERT(unused == QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkOk);
}

void LocalCommunicationClient::NotifyDatastoreCompactionFinished(const uint64_t& datastoreId,
                                                                 ::QorResourceLock::OperationId operationId,
                                                                 int32_t reason) {
  InterInstanceCommunicationService* service = _services.InterInstanceService.Get();
  QOR_ASSERT(service != nullptr);
  // Under the local service id the reason drops no cached metadata: 3 would for a peer, not here.
  service->UnlockDatastoreForCompaction(datastoreId, reason, LocalClientId(), operationId);
}

}  // namespace QorCore::InterInstanceCommunication
