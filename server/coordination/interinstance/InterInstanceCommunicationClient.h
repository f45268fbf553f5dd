#pragma once
// The sending side of inter-instance communication. The peers are the server
// instances the instance registry lists besides this one.
//
// This build carries the local half: a compaction notice takes the datastore's
// notify-compaction lock and this instance's own compaction lock (through the
// local client); broadcasts and notices reach no other instance. When the
// registry does list other instances, a compaction notice fails with
// InvalidOperationException "Communication with other QOR instances is not
// available" (nothing is compacted behind their backs) and a broadcast logs
// that failure for each of them.
//
// Thread safety: any thread. The notification callback is set during
// start-up, before any notice can arrive.

#include "server/coordination/interinstance/IInterInstanceCommunicationClient.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace QorMisc {
struct ServiceConfig;
}  // namespace QorMisc

namespace QorCore {
struct ServiceContext;
}  // namespace QorCore

namespace QorCore::InterInstanceCommunication {

class InterInstanceCommunicationClient : public IInterInstanceCommunicationClient {
 public:
  // Asks the instance registry to reload its server records; connects to
  // nobody. Uses the services' instance registry, resource lock client and
  // local communication client, which must outlive it.
  InterInstanceCommunicationClient(uint8_t serviceId, uint32_t socketsCount, QorCore::ServiceContext* services);
  ~InterInstanceCommunicationClient() override;

  OperationId NotifyDatastoreIsGoingToBeCompacted(const uint64_t& datastoreId) override;
  // The local notice is released even when telling the peers fails.
  void NotifyDatastoreCompactionFinished(const uint64_t& datastoreId, const OperationId& operationId,
                                         int32_t reason) override;
  // Failures are logged, never thrown.
  void BroadcastThisInstanceStarted() override;
  void BroadcastThisInstanceStopping() override;
  // Switches the lock client to multi-instance mode (ignored for this
  // instance's own id).
  void NotifyOtherInstanceStarted(uint8_t serviceId) override;
  // Switches the lock client back to single-instance mode when the registry
  // lists no other instance any more.
  void NotifyOtherInstanceStopping(uint8_t serviceId) override;
  void SetNotificationCallback(std::function<void(uint8_t)> callback) override;

  const std::string& GetLocalAddress() const { return _localAddress; }

 private:
  // Tells every peer (operation 27 for reason 0, else 28); throws when a peer
  // could not be told.
  void CommunicateDsCompactionInternal(const uint64_t& datastoreId, const OperationId& operationId, int32_t reason);
  // Start (29) and stop (30) announcements to every peer.
  void CommunicateInterInstanceInternal(int32_t operation, bool ignoreErrors);
  std::vector<QorMisc::ServiceConfig> Peers() const;

  uint8_t _serviceId;
  uint32_t _socketsCount;
  QorCore::ServiceContext* _services;
  std::atomic<bool> _stopping{false};
  std::string _localAddress;
  std::function<void(uint8_t)> _notificationCallback;
};

}  // namespace QorCore::InterInstanceCommunication
