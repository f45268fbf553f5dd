#pragma once
// Which session of a peer instance each compaction lock held here was granted
// over, so that the end of one session releases only what was granted over it.
//
// A peer that reconnects files its new session and uses it before its old one
// is closed, and the listener may report the old one's end later still; a
// grant made over the new session must outlive that end. A restarted peer's
// old sessions end while its new one lives: what they were granted goes with
// them.
//
// A grant made over a session whose end has already been handled (a request
// served on another socket of that session after its first socket ended)
// goes when the session's last socket has ended (SessionForgotten), or at the
// end of the peer's next session to end, whichever comes first: a peer that
// died with that session never ends another one.
//
// A socket may join a session after its end was handled, even while the end
// of its last socket is being handled: the session then lives on with it,
// and the listener reports that end again once the joined socket has ended.
// So the end of a last socket leaves what was granted over a socket that
// joined after the session's end, unless that socket is the last one itself
// or its context is gone (the listener keeps it while the socket is there):
// no later end is reported for a socket that ended before the last one. Such
// a grant then goes at the session's next last-socket end or at the peer's
// next session end.
//
// A peer's finished notice, and its stopping notice, release whatever the
// peer holds whatever the session; the grants are then forgotten here.
//
// The releases run under the table's mutex, so that a session's end, a
// finished notice, a repeated grant and a grant being recorded never
// interleave: a release never meets a hold the table does not know of any
// more, and the ref-count-log work one release resumes is never the work a
// newer grant stopped. The callbacks must not wait for a peer or for this
// table.
//
// Thread safety: any thread; SocketConnected never waits for a release.
// Memory: one entry per hold of a peer and per session whose end was reported
// and whose last socket has not ended yet (SessionForgotten, at the
// listener's report of that), with the ids of the sockets that joined it
// meanwhile.

#include "server/coordination/locks/OperationId.h"
#include "server/remoting/listener/OpenSocketContext.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace QorCore::InterInstanceCommunication {

class SessionGrants {
 public:
  // Releases the peer's hold (datastore, operation) if it still holds it.
  using Release = std::function<void(uint64_t datastoreId, const ::QorResourceLock::OperationId& operationId)>;

  // The listener filed a socket under its session, before its first request;
  // it keeps `socket` while the socket is there.
  void SocketConnected(const std::shared_ptr<const QorRemoteServer::Remoting::OpenSocketContext>& socket);

  // The peer was granted the datastore's lock for the operation over the
  // socket's session.
  void Granted(const QorRemoteServer::Remoting::OpenSocketContext& socket, uint64_t datastoreId,
               const ::QorResourceLock::OperationId& operationId);

  // The peer asks again for a hold it was granted (its reply was lost, or
  // its session ended before the grant was recorded): when the grant is
  // recorded and `held` (run under the mutex) confirms the hold, the grant
  // now belongs to the socket's session, and true is returned. The hold is
  // then answered as granted without being taken again: the ref-count-log
  // work it stopped stays stopped for it.
  bool Repeated(const QorRemoteServer::Remoting::OpenSocketContext& socket, uint64_t datastoreId,
                const ::QorResourceLock::OperationId& operationId, const std::function<bool()>& held);

  // Runs `unlock` (the peer's finished notice) under the mutex; once it
  // succeeded the grant is forgotten. Its failure leaves.
  void Finished(uint8_t serviceId, uint64_t datastoreId, const ::QorResourceLock::OperationId& operationId,
                const std::function<void()>& unlock);

  // The peer is stopping and has lost every lock it held here.
  void ForgetAllOf(uint8_t serviceId);

  // The listener reported the end of the socket's session: `release` runs for
  // every grant made over it and every grant of that peer made over a session
  // already ended; they are forgotten. Every release is tried; the first
  // failure leaves afterwards.
  void SessionEnded(const QorRemoteServer::Remoting::OpenSocketContext& socket, const Release& release);

  // The session's last socket has ended too (every call over it has
  // returned): `release` runs for every grant still made over it, which
  // came after its end was handled, but one over a socket that joined the
  // session after its end, is not `socket` and is still there (see above);
  // they are forgotten. A later socket under its id begins a new session.
  // Failures leave as in SessionEnded.
  void SessionForgotten(const QorRemoteServer::Remoting::OpenSocketContext& socket, const Release& release);

 private:
  using SessionId = QorRemoteCommon::OverNetworkStructures::SessionId;
  using GrantKey = std::tuple<uint8_t, uint64_t, ::QorResourceLock::OperationId>;
  struct Owner {
    SessionId Session;
    // Granted after the session's end was handled.
    bool AfterEnd = false;
    // The socket it was granted over, and whether that socket joined the
    // session after its end was handled (and may outlive its last socket).
    boost::uuids::uuid Socket{};
    bool OverJoinedSocket = false;
  };

  // The owner of a grant over `socket`. With _mutex held.
  Owner OwnerLocked(const QorRemoteServer::Remoting::OpenSocketContext& socket);
  // Runs `release` for, and forgets, every grant of the service id that
  // `owned` picks; rethrows the first failure after trying all. With _mutex
  // held.
  template <typename Owned>
  void ReleaseLocked(uint8_t serviceId, const Owned& owned, const Release& release);

  std::mutex _mutex;
  // Guards _ended; taken under _mutex or alone (SocketConnected, on an io
  // thread, so that it never waits for a release under _mutex).
  std::mutex _endedMutex;
  // Sessions whose end was handled and whose last socket is still there,
  // with the sockets that joined them since: the listener keeps a socket's
  // context while the socket is there.
  std::map<SessionId, std::map<boost::uuids::uuid, std::weak_ptr<const QorRemoteServer::Remoting::OpenSocketContext>>>
      _ended;
  // The session each hold was granted over.
  std::map<GrantKey, Owner> _grants;
};

}  // namespace QorCore::InterInstanceCommunication
