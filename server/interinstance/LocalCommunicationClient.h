#pragma once
// Makes this instance's own compaction notices of its inter-instance service,
// without the network, as the client identity {252, this host, Kind 3}.
//
// Thread safety: any thread; the service guards its own state.

#include "server/coordination/interinstance/ILocalCommunicationClient.h"
#include "server/coordination/messages/ClientId.h"
#include "server/interinstance/LocalCommunicationClientServices.h"

#include <string>

namespace QorCore::InterInstanceCommunication {

class LocalCommunicationClient : public ILocalCommunicationClient {
 public:
  // The edge to the inter-instance service must outlive the client.
  explicit LocalCommunicationClient(const LocalCommunicationClientServices& services);

  // Waits without limit for the datastore's compaction lock; any result but
  // WenkOk is an assertion failure.
  void NotifyDatastoreIsGoingToBeCompacted(const uint64_t& datastoreId,
                                           ::QorResourceLock::OperationId operationId) override;
  void NotifyDatastoreCompactionFinished(const uint64_t& datastoreId, ::QorResourceLock::OperationId operationId,
                                         int32_t reason) override;

 private:
  QorRemoteCommon::OverNetworkStructures::ClientId LocalClientId() const;

  const LocalCommunicationClientServices _services;
  std::string _localAddress;
};

}  // namespace QorCore::InterInstanceCommunication
