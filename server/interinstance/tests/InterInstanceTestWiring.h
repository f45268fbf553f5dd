#pragma once
// This instance's inter-instance services for a test, built into its
// structure in the assembly's order: the local communication client, the
// inter-instance client, then the service, bound to the local client's edge.
// The structure's ref-count log service, when it has one, is bound to the
// service's edge. Needs the structure's instance registry, lock client,
// metadata cache and lock container.

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/coordination/interinstance/InterInstanceCommunicationClient.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/foundation/ServiceContext.h"
#include "server/interinstance/InterInstanceCommunicationServer.h"
#include "server/interinstance/InterInstanceCommunicationService.h"
#include "server/interinstance/LocalCommunicationClient.h"
#include "server/refcount/IRefCountLogService.h"

#include <cstdint>
#include <memory>

namespace QorTest {

inline void InstallInterInstance(QorCore::ServiceContext& services, uint8_t serviceId,
                                 QorCore::InterInstanceCommunication::InterInstanceClientOptions options = {}) {
  using namespace QorCore::InterInstanceCommunication;
  if (services.RefCountLogService) services.LateRefCountLogService.Bind(*services.RefCountLogService);
  services.LocalCommunicationClient =
      std::make_shared<LocalCommunicationClient>(LocalCommunicationClientServices{services.LateInterInstanceService});
  services.InterInstanceCommunicationClient = std::make_shared<InterInstanceCommunicationClient>(
      serviceId, 16,
      InterInstanceCommunicationClientServices{*services.InstanceInfoProvider, *services.ResourceLockClient,
                                               *services.LocalCommunicationClient},
      options);
  auto service = std::make_shared<InterInstanceCommunicationService>(
      InterInstanceCommunicationServices{*services.ResourceLockContainer, *services.DatastoreMetadataCache,
                                         *services.InterInstanceCommunicationClient, services.LateRefCountLogService});
  services.InterInstanceCommunicationService = service;
  services.LateInterInstanceService.Bind(*service);
}

// The listener's services from a structure InstallInterInstance filled.
inline QorCore::InterInstanceCommunication::InterInstanceCommunicationServerServices ListenerServicesOf(
    QorCore::ServiceContext& services) {
  return {*services.InterInstanceCommunicationService, *services.InstanceInfoProvider,
          *services.InterInstanceCommunicationClient};
}

}  // namespace QorTest
