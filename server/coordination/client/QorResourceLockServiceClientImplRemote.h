#pragma once
// The back-end of multi-instance mode: every lock, try-lock and unlock goes as
// one request to the lock server that all instances sharing the storage use,
// whose address the instance registry holds.
//
// It owns one session of `socketsCount` sockets to the lock server, made on
// the first request (or ExplicitlyConnect). A request whose exchange fails
// reconnects and is sent again with IsRetry 1 and the same operation id, so
// the server can tell it from a new one. A lock that is "not granted yet"
// (Status 3) is asked again after pauses of 1, 2, 4 ... 4096 ms, then 1 ms
// again: a lock call returns only once the lock is held. A connection is
// tried ConnectAttempts times (28) with pauses that start at FirstConnectPause
// (1 s) and double up to LongestConnectPause (5 s), 127 s in all; then
// ConnectionRefusedException (74). The pauses stay short because a restarted
// lock server keeps an instance's holds only for its grace period (30 s by
// default) from the restart: an instance that tried again only after that
// would find its holds given away.
//
// Once connected, the back-end looks at its session every KeepAlivePeriod
// (5 s) and reconnects at once when the lock server has closed it (a lock
// server that restarted), even when no lock call comes: the lock server
// keeps an instance's holds only while the instance has a connection or made
// a request within its grace period, so an instance holding a lock without
// asking for another must come back by itself. For the same reason it
// reconnects when the registry names another lock server than the one it is
// connected to (one started elsewhere over the stored holds, while the old
// one's machine went silent): a thread of its own reads the registry every
// KeepAlivePeriod, for the keep-alive's looks at the session wait while
// every socket is lent to calls that wait on the silent server, which may
// take minutes to fail. It keeps coming back: when a whole connection loop
// fails (a lock server away longer than the loop), the next look starts
// another one.
//
// A call that gives up unanswered (74 after its exchange failed) leaves its
// hold unknown: a lock or try-lock may have been granted, an unlock may never
// have arrived (nor been sent, when no session stood). The back-end remembers
// the hold, and the keep-alive releases it once a session stands again, so
// that no hold outlives its call for as long as the instance stays
// connected; its caller holds nothing and, to hold the lock, takes it again
// (under a new operation id, which that release does not touch). The same
// goes for a call whose answer cannot be read (not a lock reply: a bad
// signature, a payload of another size), and for a lock whose repeat after a
// lost answer is refused, or gives up once its timeout has passed, and for a
// try-lock whose repeat after a lost answer is not granted: the first send
// may have been granted. The lock server may carry such a
// send out after the release has arrived (it waited for the lock, or had not
// read the send yet), and then that release found nothing to release: so the
// release of a lock call is sent again at every look, answered or not, until
// LeaseGrace past the call's wait after its last send. A mode
// switch that retires the back-end takes the releases it still owes
// (Retire), and the next multi-instance back-end makes them (AdoptOwedReleases).
//
// A reconnect may follow a cut-off that lasted longer than the lock server's
// grace period, which dropped every hold of this instance while its holders
// went on under them (the instance's own ref-count-logs lock among them, which
// a peer that cannot reach the instance takes in order to take its logs over).
// So every new session after the first first asks again, under its operation
// id and marked as repeated, for each hold the back-end's callers were granted
// and have not begun to release; the session serves no call before that is
// done. The lock server answers a repeat of a hold it keeps as granted and
// grants a dropped one again. A grant answered over a session that a
// reconnect replaced meanwhile, too late to be among those repeats, is asked
// for again in the same way on the new session before its call returns: the
// lock server that answered may no longer be the registered one. A release
// has the same gap the other way: the lock server the registry names now may
// have restored the hold from storage before the old one, still answering
// this instance, stored its release. So a new session to another address
// than the last one's is sent again, marked as repeated, every release
// answered within LeaseGrace before it (the lock server started elsewhere
// keeps the holds it restored only for its grace period unless the instance
// comes), and a release answered over a session a reconnect replaced
// meanwhile is sent again on the current session before its call returns.
// A hold found taken by another means the
// instance's holders worked without their lock: the back-end is then fenced
// for good (a fatal record says why), every later lock and try-lock throwing
// ConnectionRefusedException, releases still going through. It cannot tell a
// hold that was dropped, taken by another and released again before it came
// back (the lease below keeps holders from acknowledging work meanwhile, not
// from having begun it). For the instance's own ref-count-logs lock the
// registry tells it: a peer that took the instance's logs over removed the
// instance's record, which the instance writes only at its start. So once the
// record is known stored (the start says so once it wrote it,
// OwnRecordStored; the keep-alive also looks at every round until then), a
// reconnect whose repeats still include that lock also looks whether the
// record is stored, and fences the back-end in the same way when it is not.
// A stop removes the record only after releasing that lock, so a stopping
// instance is never fenced; a start takes the lock before it writes the
// record, which must be known stored first. A failed look fences nothing, but
// it leaves the take-over unknown: the lease (below) stays ended, and the
// keep-alive looks again at every round (as does the next reconnect) until a
// look succeeds.
//
// The lease (IsLeaseValid): a lock server that answered a request had this
// instance's connection when the request arrived, after it was sent, and
// drops the instance's holds only once it has had no connection and no
// request for its grace period. So they stay at least until that send time
// plus the grace period; the lease ends LeaseMargin earlier, for the drift
// between the two machines' steady clocks. Every answer renews it, a refusal
// too: lock calls, releases, and a new session once its holds are asked for
// again and none was found given away (the repeats themselves renew nothing:
// they may be granted again after a drop). When
// nothing was answered in a KeepAlivePeriod, the keep-alive sends a request
// that changes nothing (GetServiceVersion, which the lock server refuses
// with 51 without looking at any hold) and waits at most ProbeWait for its
// answer; a socket whose answer is late is given back as unusable, and a
// session left with none is connected again like one the lock server closed.
// LeaseGrace
// must not exceed the lock server's grace period. A fenced back-end's lease
// never comes back.
//
// Errors: ConnectionRefusedException (74) when the lock server stays
// unreachable, and for every call that is waiting or connecting while the
// back-end is destroyed (such a call holds no lock); a reply with a non-zero
// ErrorCode throws QorResourceLockServiceException with that code; a reply
// that echoes another operation id or a Status that does not fit the
// operation fails an assertion (a reply of another request also costs its
// socket, which is out of step, and leaves the request's hold unknown, to be
// released like that of a call that gave up unanswered); a resource name of
// more than 31 characters fails an assertion before anything is sent. Other
// transport failures than RemotingException pass unchanged.
//
// Thread safety: any number of threads may call at once; each call borrows
// its own socket. Reconnection is serialised: threads whose sends failed on
// one session reconnect once. Destruction wakes every waiting call and
// returns once no call is inside the back-end.
//
// Sync points (tests): "QorResourceLockServiceClientImplRemote::ReconnectFailed"
// after the keep-alive's connection loop failed;
// "QorResourceLockServiceClientImplRemote::OwnRecordSeen" once the keep-alive
// has seen the instance's record stored;
// "QorResourceLockServiceClientImplRemote::LeaseLooked" inside IsLeaseValid,
// once it read the lease's time and before it reads the flags that end it;
// "QorResourceLockServiceClientImplRemote::Answered" once a call's request
// was answered, before the answer is acted on.

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/coordination/client/IQorResourceLockServiceClientImpl.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace QorRemoteCommon::Remoting {
class RemoteClient;
}  // namespace QorRemoteCommon::Remoting

namespace QorCore::QorResourceLock {

class QorResourceLockServiceClientImplRemote : public IQorResourceLockServiceClientImpl {
 public:
  struct Options {
    uint32_t ConnectAttempts = 28;
    std::chrono::milliseconds FirstConnectPause{std::chrono::seconds(1)};
    // The transport; null is the process-wide one. Not owned.
    QorRemoteCommon::Remoting::RemoteClient* Client = nullptr;
    // How often the session is looked at; 0: never.
    std::chrono::milliseconds KeepAlivePeriod{std::chrono::seconds(5)};
    // The longest pause between two connection attempts: well below the lock
    // server's grace period.
    std::chrono::milliseconds LongestConnectPause{std::chrono::seconds(5)};
    // The lock server's grace period, or less: how long it keeps the holds of
    // an instance it has lost.
    std::chrono::milliseconds LeaseGrace{std::chrono::seconds(30)};
    // Taken off the lease, for the two clocks' drift; less than LeaseGrace.
    std::chrono::milliseconds LeaseMargin{std::chrono::seconds(5)};
  };

  // The longest wait for the answer to the keep-alive's request.
  static constexpr std::chrono::milliseconds ProbeWait{std::chrono::seconds(5)};

  // Reads the service id from the registry (not owned; must outlive the
  // back-end). Does not connect.
  QorResourceLockServiceClientImplRemote(uint32_t socketsCount, QorMisc::IInstanceInfoProvider* instanceInfoProvider);
  QorResourceLockServiceClientImplRemote(uint32_t socketsCount, QorMisc::IInstanceInfoProvider* instanceInfoProvider,
                                         Options options);
  ~QorResourceLockServiceClientImplRemote() override;
  QorResourceLockServiceClientImplRemote(const QorResourceLockServiceClientImplRemote&) = delete;
  QorResourceLockServiceClientImplRemote& operator=(const QorResourceLockServiceClientImplRemote&) = delete;

  OperationId LockDatastoreRead(const uint64_t& datastoreId, uint32_t requester) override;
  void UnlockDatastoreRead(const uint64_t& datastoreId, const OperationId& operationId, uint32_t requester) override;
  OperationId LockDatastoreWrite(const uint64_t& datastoreId, uint32_t requester) override;
  bool LockDatastoreWriteWithTimeout(const uint64_t& datastoreId, uint32_t requester, uint32_t timeoutMs,
                                     OperationId& operationId) override;
  void UnlockDatastoreWrite(const uint64_t& datastoreId, const OperationId& operationId, uint32_t requester) override;
  // Connects now unless connected.
  void ExplicitlyConnect() override;
  // Sends StopInstance; the answer is not examined, transport errors pass.
  void StopLockServiceInstance() override;
  OperationId LockDatastoreNotifyCompaction(const uint64_t& datastoreId, uint32_t requester) override;
  void UnlockDatastoreNotifyCompaction(const uint64_t& datastoreId, const OperationId& operationId,
                                       uint32_t requester) override;
  OperationId LockRefCountLogs(uint8_t serviceId) override;
  bool TryLockRefCountLogs(uint8_t serviceId, OperationId& operationId) override;
  void UnlockRefCountLogs(const OperationId& operationId, uint8_t serviceId) override;
  OperationId LockAzureTable(const std::u16string& tableName, uint32_t requester) override;
  void UnlockAzureTable(const std::u16string& tableName, const OperationId& operationId, uint32_t requester) override;
  std::vector<UnreleasedHold> Retire() override;
  // Released by the keep-alive once a session stands, like the back-end's own.
  std::vector<UnreleasedHold> AdoptOwedReleases(std::vector<UnreleasedHold> holds) override;
  // True until LeaseGrace - LeaseMargin after the send of the last answered
  // request, unless fenced or a reconnect's look for a take-over is owed;
  // never valid for a moment that was not (a look changing them meanwhile).
  bool IsLeaseValid() override;
  // The record is stored: the keep-alive need not see it first.
  void OwnRecordStored() override;

  // The pause after `previousMs` of pause: 1 after 0 or once the double would
  // reach 5000, else the double.
  static uint32_t NextBackoff(uint32_t previousMs);

 private:
  using SessionId = QorRemoteCommon::OverNetworkStructures::SessionId;
  using Clock = std::chrono::steady_clock;
  enum class Action { Lock, TryLock, Unlock };

  // Counts a call in while the back-end is not stopping; the destructor waits
  // until every counted call has left.
  class CallGuard;

  // One request, repeated until it has an answer. True when done (granted or
  // released); false for a refused try-lock or an expired wait. `repeated`:
  // the request was sent before, and its first send goes marked so too.
  bool DoWithResourceInternal(const std::u16string& name, ResourceType type, LockType lockType, Action action,
                              OperationId& operationId, uint32_t requester, uint32_t timeoutMs, bool repeated = false);
  // Makes sure a session stands; `seen` is the session the caller last used
  // (nil: none failed).
  void EstablishConnection(const SessionId& seen);
  SessionId CurrentSession();
  // Waits `pause` unless the back-end stops first; false when it stops.
  bool PauseUnlessStopping(std::chrono::milliseconds pause);
  // The keep-alive thread: reconnects a session the lock server closed, then
  // releases the abandoned holds.
  void KeepAlive();
  // The registry's watcher thread: reconnects when the registry names
  // another lock server than the session's.
  void FollowRegistry();
  // What the destructor does; once only (the owner's thread).
  void Stop();
  // Files the release for the keep-alive; one already filed for the same
  // operation id keeps the later RepeatUntil.
  void Abandon(const UnreleasedHold& hold);
  // Sends an unlock for each; those the lock server cannot be reached for,
  // and those answered before their RepeatUntil, stay for the next look.
  void ReleaseAbandonedHolds();
  // Asks on `session`, not yet published, for every hold of _holds again;
  // fences the back-end when one is refused. False when the session failed.
  bool ReassertHolds(const SessionId& session);
  // Sends on `session`, not yet published, the releases answered within
  // LeaseGrace again, marked as repeated. False when the session failed.
  bool RepeatRecentReleases(const SessionId& session);
  // True when the instance's own ref-count-logs lock is among _holds.
  bool HoldsOwnLogs();
  // After the repeats of a reconnect (or for an owed look, from the
  // keep-alive), under _connectMutex: fences the back-end when the instance's
  // record, once seen, is gone while it still holds its own logs lock; a
  // record that cannot be read leaves the look owed.
  void FenceWhenTakenOver();
  // True when the lock server has closed `session` (looked at on one of its
  // idle sockets) or every socket of it failed; false when it stands, or is
  // in use, or is not ours.
  bool ClosedByServer(const SessionId& session);
  // True when the registry names a lock server other than the session's.
  bool MovedElsewhere();
  QorRemoteCommon::Remoting::RemoteClient& Client();
  // The lock server answered a request sent at `sent`.
  void RenewLease(Clock::time_point sent);
  // The send time of the latest answered request; none before the first.
  std::optional<Clock::time_point> LastAnsweredSend() const;
  // The keep-alive's request on `session`, when nothing was answered for a
  // KeepAlivePeriod; renews the lease once answered. Failures are logged.
  void ProbeWhenIdle(const SessionId& session);

  const uint32_t _socketsCount;
  QorMisc::IInstanceInfoProvider* const _instanceInfoProvider;
  const uint8_t _serviceId;
  const Options _options;

  std::atomic<bool> _stopping{false};
  // Pauses between repeated requests and between connection attempts, woken
  // by the destructor.
  std::mutex _waitMutex;
  std::condition_variable _waitCondition;
  // Serialises EstablishConnection; held across a whole connection loop.
  std::mutex _connectMutex;
  bool _connected = false;  // guarded by _connectMutex
  // Set by the first connection: from then on the keep-alive owes the lock
  // server a session.
  std::atomic<bool> _everConnected{false};
  // Guards _sessionId, which requests read while a reconnect replaces it.
  std::mutex _sessionMutex;
  SessionId _sessionId{};
  // Where _sessionId was connected; guarded by _sessionMutex.
  QorMisc::ResourceLockServiceConfig _endpoint;
  // Calls inside the back-end; guarded by _waitMutex.
  uint32_t _callsInside = 0;
  std::condition_variable _callsLeft;
  std::mutex _abandonedMutex;
  std::vector<UnreleasedHold> _abandoned;  // guarded by _abandonedMutex
  // The holds callers were granted and have not begun to release, by
  // operation id.
  std::mutex _holdsMutex;
  std::map<OperationId, UnreleasedHold> _holds;  // guarded by _holdsMutex
  // The releases answered within about LeaseGrace, oldest first, with the
  // time each was answered.
  std::mutex _releasedMutex;
  std::deque<std::pair<Clock::time_point, UnreleasedHold>> _released;  // guarded by _releasedMutex
  // Set once a hold was found taken by another: no lock is granted any more.
  std::atomic<bool> _fenced{false};
  // Set once the keep-alive saw the instance's record stored: from then on
  // its absence means a take-over.
  std::atomic<bool> _ownRecordSeen{false};
  // Set while the look of FenceWhenTakenOver failed: a take-over is not ruled
  // out, and the lease stays ended until a look succeeds.
  std::atomic<bool> _takeOverLookOwed{false};
  // The send time (Clock's count) of the latest answered request; min: none.
  std::atomic<Clock::rep> _lastAnsweredSend{std::numeric_limits<Clock::rep>::min()};
  std::thread _keeper;
  std::thread _registryWatcher;
  bool _stopped = false;  // the owner's thread only
};

}  // namespace QorCore::QorResourceLock
