#pragma once
// The dispatcher of the inter-instance listener: compaction notices (27
// lock, 28 release) and instance announcements (29 started, 30 stopping) of
// other server instances, handed to this instance's inter-instance service.
//
// Whom it serves: a socket is admitted only when its handshake names a
// service id below 250 that the instance registry lists and it comes from
// that instance's recorded address; anything else is refused with 51. A
// handshake the cached records refuse starts a reload of the registry, at
// most once per reload interval (1 s) for all of them, so that strangers
// cannot make the server query the registry's table at will. The reload runs
// on a thread of its own, never on the io thread that judged the handshake:
// that handshake is refused, and the peer, which tries again a few seconds
// later, is judged by the reloaded records then. While a reload runs,
// handshakes are judged by the records as they were when it started, without
// touching the registry (a shared registry holds its records while it
// queries its table). A request's ClientId and header must name
// the handshake's service id, else 51: a peer cannot act for another. The
// ClientId's address is always replaced by the connection's own.
//
// Replies: 27 and 28 {operation id, error code, result} (28 bytes), 29 and
// 30 {ClientId as read, error code} (41 bytes); a failure of the service
// becomes the reply's error code and the header's Result (27: WenkFailed).
// A payload of the wrong size, an unknown operation or a foreign service id
// is RemotingException 51, which the listener answers header-only.
//
// A compaction notice's wait comes from the peer; 0 would mean "without
// limit" to the service (what the local client asks for). The listener cuts
// 0, a negative wait and one beyond LongestNoticeWait to LongestNoticeWait,
// for the ref-count-log work and again for the lock, so that no peer's
// request holds an io thread until a lock that may never be released frees
// up: past it the peer is answered WenkNotGrantedYet and asks again.
//
// A compaction notice the peer asks again for (the same operation, its reply
// lost) while it holds the lock for it is answered WenkOk at once, and the
// grant then belongs to the session it came over.
//
// The end of a peer's session releases the locks granted over that session
// (see SessionGrants), not those granted over the peer's other sessions: a
// reconnecting peer uses its new session before the old one's end is
// handled. A lock granted over the session after its end was handled goes
// once the session's last socket has ended, but one granted over a socket
// that joined the session after its end goes with a later end (see
// SessionGrants). The finished notice (28) and the stopping notice (30) release
// whatever the session. The end never throws and ignores sessions of
// non-instance ids (250, 251, 252, 255).
// Sync points (tests): "InterInstanceCommunication::CallsWrapper::SessionEnded"
// once the end of any session has been handled; "...::LastSocketEnding" and
// "...::LastSocketEnded" before and after the end of a session's last socket
// is handled.
//
// Thread safety: calls on many io threads at once; its state, the reload's,
// has its own mutex, never held while the registry reloads. The destructor
// waits for a reload in progress. The service and the registry (not owned)
// must outlive the dispatcher.

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/coordination/messages/ClientId.h"
#include "server/coordination/messages/CompactionNotificationRequest.h"
#include "server/interinstance/SessionGrants.h"
#include "server/remoting/listener/CallsWrapperBase.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace QorCore::InterInstanceCommunication {

class IInterInstanceCommunicationService;

class CallsWrapper : public QorRemoteServer::CallsWrapper::CallsWrapperBase {
 public:
  static constexpr std::chrono::milliseconds DefaultReloadInterval{1000};
  // Peers ask for 10 ms; see the header comment.
  static constexpr std::chrono::milliseconds LongestNoticeWait{5000};

  CallsWrapper(IInterInstanceCommunicationService* service, QorMisc::IInstanceInfoProvider* registry,
               std::chrono::milliseconds reloadInterval = DefaultReloadInterval);
  ~CallsWrapper() override;
  CallsWrapper(const CallsWrapper&) = delete;
  CallsWrapper& operator=(const CallsWrapper&) = delete;

  uint64_t AdmitConnection(uint8_t serviceId, const boost::asio::ip::tcp::endpoint& remote) override;
  void HandleSocketConnected(
      const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& socketContext) override;
  void HandleRemoteCall(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& socketContext) override;
  void HandleSocketDisconnected(
      const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& socketContext) override;
  void HandleSessionEnded(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& socketContext) override;

  // The request with the ClientId's address replaced by the connection's.
  static QorRemoteCommon::OverNetworkStructures::CompactionNotificationRequest ReadCompactionNotificationRequest(
      const QorRemoteServer::Remoting::OpenSocketContext& socketContext);
  static QorRemoteCommon::OverNetworkStructures::ClientId ReadClientId(
      const QorRemoteServer::Remoting::OpenSocketContext& socketContext);
  // IPv4: type 0 and its four bytes; otherwise type 1, sixteen bytes and the
  // scope id.
  static QorRemoteCommon::OverNetworkStructures::ClientAddress AddressOf(const boost::asio::ip::tcp::endpoint& remote);

 private:
  void HandleCompactionNotice(QorRemoteServer::Remoting::OpenSocketContext& socketContext);
  void HandleInstanceNotice(QorRemoteServer::Remoting::OpenSocketContext& socketContext);
  static void SendCompactionNotificationResponse(QorRemoteServer::Remoting::OpenSocketContext& socketContext,
                                                 const boost::uuids::uuid& operationId, int64_t errorCode,
                                                 int32_t result);
  static void SendInstanceNotificationResponse(QorRemoteServer::Remoting::OpenSocketContext& socketContext,
                                               const QorRemoteCommon::OverNetworkStructures::ClientId& clientId,
                                               int64_t errorCode);
  // At the first end of a session (SessionEnded) or at its last socket's
  // (SessionForgotten: what was granted over it after its first end).
  void ReleaseGrantsOfEndedSession(const QorRemoteServer::Remoting::OpenSocketContext& socketContext, bool lastSocket);
  static bool IsListedAt(const std::vector<QorMisc::ServiceConfig>& records, uint8_t serviceId,
                         const boost::asio::ip::address& address);

  // The records to judge a handshake by: the registry's, or while a reload
  // runs the ones it started from.
  std::vector<QorMisc::ServiceConfig> CurrentRecords();
  // After a refusal by `records`: starts a reload on its own thread unless
  // one runs or the last one started within the reload interval.
  void MaybeStartReload(std::vector<QorMisc::ServiceConfig> records);
  void Reload();

  IInterInstanceCommunicationService* _service;
  SessionGrants _grants;
  QorMisc::IInstanceInfoProvider* _registry;
  const std::chrono::milliseconds _reloadInterval;
  std::mutex _reloadMutex;
  std::optional<std::chrono::steady_clock::time_point> _lastReload;
  bool _reloading = false;
  // The records a running reload started from.
  std::vector<QorMisc::ServiceConfig> _recordsDuringReload;
  // The last reload's thread; joined before the next one starts and by the
  // destructor.
  std::thread _reloader;
};

}  // namespace QorCore::InterInstanceCommunication
