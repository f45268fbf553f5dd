#pragma once
// This instance's inter-instance services for a test, owned in the assembly's
// order: the local communication client, the inter-instance client, the
// service (bound to the local client's edge), and the listener once Listen
// starts it. The ref-count log service the test gives, when it gives one, is
// bound to the service's edge.
//
// They end in reverse order, each before what it uses: the listener first (its
// io threads reach the service and the client), then both edges are unbound,
// then the service, the client and the local client. What the rig uses (Uses)
// belongs to the test and must outlive the rig. Not thread-safe: a test builds
// and ends the rig while none of its services runs.

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/coordination/interinstance/InterInstanceCommunicationClient.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/foundation/util/LateBound.h"
#include "server/interinstance/InterInstanceCommunicationServer.h"
#include "server/interinstance/InterInstanceCommunicationService.h"
#include "server/interinstance/LocalCommunicationClient.h"
#include "server/refcount/IRefCountLogService.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QorTest {

class InterInstanceRig {
 public:
  struct Uses {
    QorMisc::IInstanceInfoProvider& Instances;
    QorCore::QorResourceLock::IQorResourceLockServiceClient& Locks;
    ::QorResourceLock::ResourceLockContainer& CompactionLocks;
    QorCore::IDatastoreMetadataCache& MetadataCache;
    // Null: a server without ref-count logs (the edge stays unbound).
    QorCore::IRefCountLogService* RefCountLogs = nullptr;
  };

  InterInstanceRig(uint8_t serviceId, const Uses& uses,
                   QorCore::InterInstanceCommunication::InterInstanceClientOptions options = {})
      : Local(QorCore::InterInstanceCommunication::LocalCommunicationClientServices{ServiceEdge}),
        Client(serviceId, 16,
               QorCore::InterInstanceCommunication::InterInstanceCommunicationClientServices{uses.Instances, uses.Locks,
                                                                                             Local},
               options),
        Service(QorCore::InterInstanceCommunication::InterInstanceCommunicationServices{
            uses.CompactionLocks, uses.MetadataCache, Client, RefCountLogEdge}),
        instances_(uses.Instances) {
    if (uses.RefCountLogs != nullptr) RefCountLogEdge.Bind(*uses.RefCountLogs);
    ServiceEdge.Bind(Service);
  }

  ~InterInstanceRig() {
    Listener.reset();
    RefCountLogEdge.Unbind();
    ServiceEdge.Unbind();
  }

  InterInstanceRig(const InterInstanceRig&) = delete;
  InterInstanceRig& operator=(const InterInstanceRig&) = delete;

  // The listener's services over this rig.
  QorCore::InterInstanceCommunication::InterInstanceCommunicationServerServices ListenerServices() {
    return {Service, instances_, Client};
  }

  // Starts the listener on `port`; the rig ends it first. A test may end it
  // earlier by resetting Listener.
  QorCore::InterInstanceCommunication::InterInstanceCommunicationServer& Listen(
      int port, const std::string& listenAddress = "127.0.0.1", QorRemoteServer::Remoting::ListenerLimits limits = {}) {
    Listener = std::make_unique<QorCore::InterInstanceCommunication::InterInstanceCommunicationServer>(
        port, ListenerServices(), listenAddress, limits);
    return *Listener;
  }

  // The edges, declared first so that they outlive the services holding them.
  QorMisc::LateBound<QorCore::IRefCountLogService> RefCountLogEdge;
  QorMisc::LateBound<QorCore::InterInstanceCommunication::InterInstanceCommunicationService> ServiceEdge;
  QorCore::InterInstanceCommunication::LocalCommunicationClient Local;
  QorCore::InterInstanceCommunication::InterInstanceCommunicationClient Client;
  QorCore::InterInstanceCommunication::InterInstanceCommunicationService Service;
  std::unique_ptr<QorCore::InterInstanceCommunication::InterInstanceCommunicationServer> Listener;

 private:
  QorMisc::IInstanceInfoProvider& instances_;
};

}  // namespace QorTest
