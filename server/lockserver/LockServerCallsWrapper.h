#pragma once
// What the lock server's listener hands every socket to: lock requests
// (TryLockResource 17, LockResourceWTimeout 18, UnlockResource 19) carried out
// in a lock service, and StopInstance (31). Any other operation is refused
// with 51 and the connection kept; GetServiceVersion (1), which instances
// send to keep their lease, is refused so without a log record.
//
// A client is the instance that greeted the connection: its handshake's
// service id. A request whose payload names another service id, or that
// comes from a connection greeted as no instance (ids 250 and above), is
// refused with 51, like a payload that is not 125 bytes, a name without its
// zero character or a lock type other than 1 (read) or 2 (write). Replies:
//  - 18 waits up to the request's Timeout (at most MaxLockWaitMs; 0 or less
//    is DefaultLockWaitMs), then Status 1 (granted) or 3 (not granted yet,
//    nothing left of the request);
//  - 17 gives Status 1 or 2; 19 gives 1;
//  - a failure of the lock service puts its code in ErrorCode and Result.
// IsRetry is passed on as "repeated".
//
// Holds belong to the client, not to a connection: they survive reconnects
// and go (HandleClientDroppedConnection) once the client has had no
// connection and sent no request for the grace period. A client has a
// connection while any socket of any of its sessions is open: a session
// counts until the listener reports its last socket ended
// (HandleSessionEnded), not at the first socket's end, and a socket that
// joined the session while that end was being reported keeps it until the
// listener reports the session's end again after it. ExpireClients does
// that sweep; the owner calls it periodically, and a client connecting again
// after its grace period finds its holds gone whether or not a sweep has run
// since. Clients whose holds a restart
// restored (RestoreClients) count as seen at that moment. An instance's
// sockets are probed by the system once idle for half the grace period, so
// that a peer whose machine went silent loses them within the grace period
// and its holds within two. A connection
// greeted as no instance makes no client: it holds nothing, and its end drops
// nothing.
//
// With a hold journal, a reply that grants or releases a lock is sent only
// once the change is stored (HoldJournal::WaitDurable); a journal that stops
// first ends the socket without a reply (RemotingException 50), and the
// client asks again, the next lock server answering from what was stored.
//
// StopInstance is accepted from 127.0.0.1 only: answered with Result 0, then
// `onStop` runs on the call thread. From elsewhere it is refused with 7.
//
// Thread safety: the listener's concurrent calls; ExpireClients from any
// thread. The lock service must outlive the wrapper.
//
// Sync point (tests): "LockServerCallsWrapper::DropsClient" as ExpireClients
// drops one client, under the clients' mutex.

#include "server/lockserver/HoldJournal.h"
#include "server/coordination/locks/IQorResourceLockService.h"
#include "server/remoting/listener/CallsWrapperBase.h"

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace QorLockServer {

class LockServerCallsWrapper : public QorRemoteServer::CallsWrapper::CallsWrapperBase {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int32_t MaxLockWaitMs = 5000;

  // `journal` (null: holds in memory only) must outlive the wrapper.
  LockServerCallsWrapper(::QorResourceLock::IQorResourceLockService& lockService, std::chrono::milliseconds grace,
                         std::function<void()> onStop, HoldJournal* journal = nullptr);

  void HandleSocketConnected(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override;
  void HandleRemoteCall(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override;
  void HandleSocketDisconnected(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override;
  void HandleSessionEnded(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override;

  // Drops the holds of every client without a connection for the grace
  // period as of `now`. Never throws; returns how many clients were dropped.
  // A dropped client's new connections and requests wait until its holds are
  // gone: what it is granted once back stays.
  size_t ExpireClients(Clock::time_point now);
  // The clients of restored holds, without a connection as of `now`.
  void RestoreClients(const std::set<uint8_t>& serviceIds, Clock::time_point now);

 private:
  // The sockets filed under one session of a client, by socket id. The
  // listener keeps a socket's context while the socket is there, so an
  // expired one has ended.
  struct SessionSockets {
    std::map<boost::uuids::uuid, std::weak_ptr<const QorRemoteServer::Remoting::OpenSocketContext>> Sockets;
    // Its end was reported while other sockets were still filed: those that
    // expire since have ended before it.
    bool EndReported = false;
  };
  struct ClientState {
    std::map<QorRemoteCommon::OverNetworkStructures::SessionId, SessionSockets> Sessions;
    Clock::time_point LastSeen;
  };

  // Has the system probe an idle socket of an instance, so that a peer gone
  // without a word ends it within the grace period; a failure is logged.
  void ProbeForSilence(QorRemoteServer::Remoting::OpenSocketContext& context) const;
  void LockRequest(QorRemoteServer::Remoting::OpenSocketContext& context);
  void StopInstance(QorRemoteServer::Remoting::OpenSocketContext& context);
  void Seen(uint8_t serviceId);
  // Drops the client's holds when it has had no connection for the grace
  // period as of `now`, and forgets it; moves `client` past it either way.
  // True when dropped. With the clients' mutex held.
  bool ExpireLocked(std::map<uint8_t, ClientState>::iterator& client, Clock::time_point now);

  ::QorResourceLock::IQorResourceLockService& _lockService;
  const std::chrono::milliseconds _grace;
  std::function<void()> _onStop;
  HoldJournal* _journal;
  std::mutex _clientsMutex;
  std::map<uint8_t, ClientState> _clients;
};

}  // namespace QorLockServer
