#pragma once
// The sending side of inter-instance communication. The peers are the server
// instances the instance registry lists besides this one; each peer reached
// gets one remoting session of `socketsCount` sockets, opened when first
// needed, replaced inside the same peer context when it breaks, dropped when
// the peer leaves the registry.
//
// Compaction notices: NotifyDatastoreIsGoingToBeCompacted takes the
// datastore's notify-compaction lock, asks every peer in parallel (operation
// 27; WenkNotGranted / WenkNotGrantedYet answers are asked again after 1, 2,
// 4 ... 1024 ms, then 1 ms again, without limit) and then this instance's own
// service. Any failure, whatever its kind, withdraws the notice from the peers
// that granted it (operation 28, reason 6) before it is rethrown; a failure of
// that withdrawal replaces it (AggregateException). The finished notice is
// operation 28 for every reason (0 included); it goes to every connected peer
// even when a listed peer cannot be connected (that failure is thrown after;
// a peer not connected yet gets one attempt, not waited for when another
// caller is connecting it), and the local lock is released even when the
// peers could not be told.
//
// A peer that stays unreachable (ConnectAttempts connections failed) during a
// notice, whether its session broke or it was never reached, is presumed
// crashed: when its ref-count-logs lock can be taken, the
// notification callback processes its logs, its record leaves the registry and
// the notice goes on without it; when the lock cannot be taken the peer is
// presumed alive: a compaction notice asks it again (or fails before any peer
// is asked, when it was never reached), a release ends with the failure to
// reach it (what the peer granted went with the broken session). A peer is
// first looked for in the registry read again: one no longer listed (another
// instance took it over) is left out without a take-over. One whose session
// broke while its id came to be listed under another address (the peer
// started again there) is asked there by a compaction notice, and left out
// by a release: the new process granted nothing.
//
// Connecting: one peer is connected by one caller at a time (ConnectAttempts
// attempts, ConnectPause apart); a caller that needs the same peer meanwhile
// waits for that attempt's outcome (its failure included) instead of making
// attempts of its own, or, for a start notice, does not wait at all. No
// client-wide mutex is held across a connection attempt, a pause or a
// registry reload, so calls about other peers, and a listener's other
// requests, go on meanwhile. The stop broadcast makes one attempt per peer not
// connected yet.
//
// Errors: AggregateException of the collected failures (transport failures
// first, then QorInterInstanceCommunicationException for each error reply and
// the failures of taken-over peers). Broadcasts log failures, never throw.
//
// Thread safety: any thread. The peers mutex and the connect mutex are held
// only briefly, never together with a wait. The notification callback is set
// during start-up, before any notice can arrive. Stop (and destruction) wakes
// every retry wait and pause and waits for the connection attempts under way;
// exchanges still running end without an error, except that a compaction
// notice the stop kept from a listed peer fails, then and after the stop.
// A release (a withdrawn or finished notice) is still sent, then and after
// the stop, once over the session each peer has; a peer that cannot be told
// so is not connected again (a broken session has already released there
// what was granted over it). Destruction does not wait for calls still
// running: the owner ends the client only once none of its callers (the
// compactions, the listener) can call it any more.

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/coordination/interinstance/IInterInstanceCommunicationClient.h"
#include "server/coordination/interinstance/InterInstanceCommunicationClientServices.h"
#include "server/foundation/errors/QorException.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QorRemoteCommon::Remoting {
class RemoteClient;
}  // namespace QorRemoteCommon::Remoting

namespace QorCore::InterInstanceCommunication {

struct InterInstanceClientOptions {
  // Null: the process-wide transport. Must outlive the client.
  QorRemoteCommon::Remoting::RemoteClient* Transport = nullptr;
  // Connection attempts to a peer and the pause between two of them.
  uint32_t ConnectAttempts = 5;
  std::chrono::milliseconds ConnectPause{2000};
};

class InterInstanceCommunicationClient : public IInterInstanceCommunicationClient {
 public:
  using Options = InterInstanceClientOptions;

  // One peer. Its session closes when the last holder lets the context go.
  struct QorInstanceConnectionContext {
    QorInstanceConnectionContext(QorRemoteCommon::Remoting::RemoteClient& transport,
                                 const QorRemoteCommon::OverNetworkStructures::SessionId& sessionId,
                                 QorMisc::ServiceConfig instance)
        : Transport(transport), SessionId(sessionId), Instance(std::move(instance)) {}
    ~QorInstanceConnectionContext();
    QorInstanceConnectionContext(const QorInstanceConnectionContext&) = delete;
    QorInstanceConnectionContext& operator=(const QorInstanceConnectionContext&) = delete;

    QorRemoteCommon::Remoting::RemoteClient& Transport;
    // Guarded by the client's peers mutex: a reconnection replaces it.
    QorRemoteCommon::OverNetworkStructures::SessionId SessionId;
    const QorMisc::ServiceConfig Instance;
  };
  using Context = std::shared_ptr<QorInstanceConnectionContext>;

  // Asks the instance registry to reload its server records; connects to
  // nobody. The services (see InterInstanceCommunicationClientServices) must
  // outlive it.
  InterInstanceCommunicationClient(uint8_t serviceId, uint32_t socketsCount,
                                   const InterInstanceCommunicationClientServices& services, Options options = {});
  ~InterInstanceCommunicationClient() override;

  OperationId NotifyDatastoreIsGoingToBeCompacted(const uint64_t& datastoreId) override;
  void NotifyDatastoreCompactionFinished(const uint64_t& datastoreId, const OperationId& operationId,
                                         int32_t reason) override;
  // Failures are logged, never thrown.
  void BroadcastThisInstanceStarted() override;
  void BroadcastThisInstanceStopping() override;
  // Connects to the peer (ignored for this instance's own id) unless a
  // connection to it is being made already; a peer that cannot be connected
  // throws the last RemotingException. Neither notice changes the lock
  // client's mode: it stays what the configuration chose at start.
  void NotifyOtherInstanceStarted(uint8_t serviceId) override;
  // Drops the peer.
  void NotifyOtherInstanceStopping(uint8_t serviceId) override;
  void SetNotificationCallback(std::function<void(uint8_t)> callback) override;
  void Stop() override;

  const std::string& GetLocalAddress() const { return _localAddress; }
  // The peers with a session, in the order they were reached.
  std::vector<Context> GetPeers();
  // The peer's current session (a reconnection replaces it).
  QorRemoteCommon::OverNetworkStructures::SessionId SessionOf(const Context& context);

  // The pause before asking a peer again: doubles below 2000 ms, else 1.
  static uint32_t NextRetryDelay(uint32_t milliseconds);
  // A peer that stayed unreachable: 0 presumed alive, 1 its logs failed
  // (`failure` holds why; the peer stays listed and its logs lock free, for
  // a later take-over), 2 taken over (its row and contexts removed).
  int32_t OnQorInstanceCrashed(const QorMisc::ServiceConfig& peer, std::shared_ptr<QorMisc::QorException>& failure);

 private:
  // The context listed now for `peer`, or `held` when none is: one dropped
  // and made anew (the peer stopped and started again) since an exchange
  // took it is replaced.
  Context CurrentContextOf(const Context& held, const QorMisc::ServiceConfig& peer);
  // The registry's record of the service id as last loaded, if any.
  std::optional<QorMisc::ServiceConfig> ListedRecordOf(uint8_t serviceId);
  // How a caller connects a peer.
  struct ConnectMode {
    // Return at once when another caller is connecting the same peer, rather
    // than wait for (and take) that attempt's outcome.
    bool SkipIfConnecting;
    // Attempts; 0: the options'.
    uint32_t Attempts;
  };
  // The outcome of one caller's attempts at a peer, for those who wait on it.
  struct PendingConnection {
    bool Done = false;
    std::exception_ptr Failure;
  };

  // Without any of the client's mutexes held. Throws
  // InvalidQorInstanceException when `verify` finds the peer gone from the
  // registry, the last RemotingException when it cannot be connected.
  void EstablishConnection(const QorMisc::ServiceConfig& peer, bool verify,
                           const QorRemoteCommon::OverNetworkStructures::SessionId& sessionToReplace,
                           ConnectMode mode = ConnectMode{false, 0});
  // The attempts of EstablishConnection; a new session goes into the peer's
  // context (made when it has none).
  void ConnectPeer(const QorMisc::ServiceConfig& peer, uint32_t attempts);
  // A listed peer that could not be connected, and why.
  using Unreached = std::vector<std::pair<QorMisc::ServiceConfig, std::shared_ptr<QorMisc::QorException>>>;
  // Without any of the client's mutexes held. With `unreached`, the peers
  // that could not be connected go there instead of being thrown.
  void RefreshPeerConnections(bool ignoreErrors, ConnectMode mode = ConnectMode{false, 0},
                              Unreached* unreached = nullptr);
  void CommunicateDsCompactionInternal(const uint64_t& datastoreId, const OperationId& operationId, int32_t operation,
                                       int32_t reason, std::vector<Context>& granted, bool rollback);
  void CommunicateInterInstanceInternal(int32_t operation, bool ignoreErrors);
  // Withdraws a notice from the peers that granted it, then rethrows the
  // exception in flight (or the withdrawal's own failure).
  [[noreturn]] void RollBackAndRethrow(const uint64_t& datastoreId, const OperationId& operationId,
                                       std::vector<Context>& granted);
  void RemovePeersWithServiceId(uint8_t serviceId);

  std::list<Context> _peers;
  std::mutex _peersMutex;
  uint8_t _serviceId;
  uint32_t _socketsCount;
  const InterInstanceCommunicationClientServices _services;
  QorRemoteCommon::Remoting::RemoteClient& _transport;
  const Options _options;
  std::atomic<bool> _stopping{false};
  // Guards _connecting; the mutex of every pause and retry wait.
  std::mutex _connectMutex;
  std::condition_variable _retryCondition;
  // The peers a caller is connecting, by PeerKey.
  std::map<std::string, std::shared_ptr<PendingConnection>> _connecting;
  std::string _localAddress;
  std::function<void(uint8_t)> _notificationCallback;
};

}  // namespace QorCore::InterInstanceCommunication
