// Which session's end releases which of a peer's compaction locks.

#include "server/interinstance/SessionGrants.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

namespace SessionGrantsTest {

using QorCore::InterInstanceCommunication::SessionGrants;
using QorRemoteServer::Remoting::OpenSocketContext;

std::shared_ptr<OpenSocketContext> SocketOf(uint8_t serviceId,
                                            const QorRemoteCommon::OverNetworkStructures::SessionId& session) {
  auto socket = std::make_shared<OpenSocketContext>();
  socket->SessionId = session;
  socket->ClientServiceId = serviceId;
  return socket;
}

// The datastores a session's end released.
std::set<uint64_t> EndOf(SessionGrants& grants, const std::shared_ptr<OpenSocketContext>& socket) {
  std::set<uint64_t> released;
  grants.SessionEnded(
      *socket, [&](uint64_t datastoreId, const ::QorResourceLock::OperationId&) { released.insert(datastoreId); });
  return released;
}

TEST(SessionGrantsTest, ASessionsEndReleasesWhatWasGrantedOverItAndWhatCameAfterAnEnd) {
  SessionGrants grants;
  const auto older = ::QorResourceLock::NewOperationId();
  const auto newer = ::QorResourceLock::NewOperationId();
  // Instance 5's older session has two sockets; instance 6 shares nothing.
  const auto olderFirst = SocketOf(5, older);
  const auto olderSecond = SocketOf(5, older);
  const auto newerSocket = SocketOf(5, newer);
  const auto otherPeer = SocketOf(6, ::QorResourceLock::NewOperationId());

  const auto finishedElsewhere = ::QorResourceLock::NewOperationId();
  grants.Granted(*olderFirst, 1, ::QorResourceLock::NewOperationId());
  grants.Granted(*olderFirst, 4, finishedElsewhere);
  grants.Granted(*newerSocket, 2, ::QorResourceLock::NewOperationId());
  grants.Granted(*otherPeer, 3, ::QorResourceLock::NewOperationId());
  // The finished notice releases whatever session it comes over.
  bool unlocked = false;
  grants.Finished(5, 4, finishedElsewhere, [&] { unlocked = true; });
  EXPECT_TRUE(unlocked);

  EXPECT_EQ(EndOf(grants, olderFirst), std::set<uint64_t>({1}));
  // Served on the older session's other socket after its end was handled:
  // the peer's next session to end takes it, before that socket has ended.
  grants.Granted(*olderSecond, 5, ::QorResourceLock::NewOperationId());
  EXPECT_EQ(EndOf(grants, newerSocket), std::set<uint64_t>({2, 5}));
  EXPECT_EQ(EndOf(grants, otherPeer), std::set<uint64_t>({3}));
}

// What a session was granted after its first end was handled goes once its
// last socket has ended, unless an end of another session of the peer took
// it first; so does what a socket that joined the session afterwards was
// granted, at that socket's end.
TEST(SessionGrantsTest, ASessionsLastSocketReleasesWhatItWasGrantedAfterItsEnd) {
  SessionGrants grants;
  const auto session = ::QorResourceLock::NewOperationId();
  const auto first = SocketOf(5, session);
  const auto last = SocketOf(5, session);
  const auto other = SocketOf(5, ::QorResourceLock::NewOperationId());
  const auto forget = [&](const std::shared_ptr<OpenSocketContext>& socket) {
    std::set<uint64_t> released;
    grants.SessionForgotten(
        *socket, [&](uint64_t datastoreId, const ::QorResourceLock::OperationId&) { released.insert(datastoreId); });
    return released;
  };

  grants.Granted(*first, 1, ::QorResourceLock::NewOperationId());
  grants.Granted(*other, 2, ::QorResourceLock::NewOperationId());
  EXPECT_EQ(EndOf(grants, first), std::set<uint64_t>({1}));
  grants.Granted(*last, 3, ::QorResourceLock::NewOperationId());
  EXPECT_EQ(forget(last), std::set<uint64_t>({3}));
  // A socket that joined the session while its end was reported.
  const auto joined = SocketOf(5, session);
  grants.Granted(*joined, 4, ::QorResourceLock::NewOperationId());
  EXPECT_EQ(forget(joined), std::set<uint64_t>({4}));
  EXPECT_EQ(EndOf(grants, other), std::set<uint64_t>({2}));
}

// A socket that joins a session after its end was handled may be there still
// when the end of the session's last socket is handled (it joined during that
// handling): that end leaves what the socket was granted, unless the socket is
// the last one itself. The session's next last-socket end, which the listener
// reports once the joined socket has ended, releases it.
TEST(SessionGrantsTest, TheLastSocketsEndLeavesWhatASocketThatJoinedAfterTheEndHolds) {
  SessionGrants grants;
  const auto session = ::QorResourceLock::NewOperationId();
  const auto socketOf = [&] {
    auto socket = SocketOf(5, session);
    socket->SocketId = ::QorResourceLock::NewOperationId();
    return socket;
  };
  const auto forget = [&](const std::shared_ptr<OpenSocketContext>& socket) {
    std::set<uint64_t> released;
    grants.SessionForgotten(
        *socket, [&](uint64_t datastoreId, const ::QorResourceLock::OperationId&) { released.insert(datastoreId); });
    return released;
  };
  const auto first = socketOf(), last = socketOf(), joined = socketOf(), joinedLast = socketOf();
  grants.SocketConnected(first);  // before the end: nothing to tell apart
  grants.Granted(*first, 1, ::QorResourceLock::NewOperationId());
  EXPECT_EQ(EndOf(grants, first), std::set<uint64_t>({1}));
  grants.Granted(*last, 2, ::QorResourceLock::NewOperationId());
  grants.SocketConnected(joined);
  grants.Granted(*joined, 3, ::QorResourceLock::NewOperationId());
  EXPECT_EQ(forget(last), std::set<uint64_t>({2}));
  // The joined socket ended while that end was handled: it is reported again.
  EXPECT_EQ(forget(last), std::set<uint64_t>({3}));

  // A socket that joined after the end and is the last one itself.
  EXPECT_EQ(EndOf(grants, first), std::set<uint64_t>());
  grants.SocketConnected(joinedLast);
  grants.Granted(*joinedLast, 4, ::QorResourceLock::NewOperationId());
  EXPECT_EQ(forget(joinedLast), std::set<uint64_t>({4}));
}

// A socket that joined a session after its end, was granted a lock and ended
// before the session's last socket: the listener reports no end after the
// last socket's, and a peer that died with the session never ends another
// one, so the last socket's end must release that grant too, else the
// datastore stays locked here for good. The listener files a socket's context
// while it is there: one that is gone can no longer be in use.
TEST(SessionGrantsTest, TheLastSocketsEndReleasesWhatAJoinedSocketThatIsGoneHolds) {
  SessionGrants grants;
  const auto session = ::QorResourceLock::NewOperationId();
  const auto socketOf = [&] {
    auto socket = SocketOf(5, session);
    socket->SocketId = ::QorResourceLock::NewOperationId();
    return socket;
  };
  const auto first = socketOf(), last = socketOf();
  auto gone = socketOf();
  const auto stays = socketOf();
  EXPECT_EQ(EndOf(grants, first), std::set<uint64_t>());
  grants.SocketConnected(gone);
  grants.Granted(*gone, 3, ::QorResourceLock::NewOperationId());
  grants.SocketConnected(stays);
  grants.Granted(*stays, 4, ::QorResourceLock::NewOperationId());
  gone.reset();

  std::set<uint64_t> released;
  grants.SessionForgotten(
      *last, [&](uint64_t datastoreId, const ::QorResourceLock::OperationId&) { released.insert(datastoreId); });
  EXPECT_EQ(released, std::set<uint64_t>({3}));
}

// A notice asked again over a newer session takes its grant along only when
// the grant is known and its hold stands; the older session's end then
// leaves it, the newer one's releases it.
TEST(SessionGrantsTest, ANoticeAskedAgainMovesItsGrantToTheNewerSession) {
  SessionGrants grants;
  const auto older = SocketOf(5, ::QorResourceLock::NewOperationId());
  const auto newer = SocketOf(5, ::QorResourceLock::NewOperationId());
  const auto operation = ::QorResourceLock::NewOperationId();
  EXPECT_FALSE(grants.Repeated(*newer, 7, operation, [] { return true; }));  // never granted
  grants.Granted(*older, 7, operation);
  grants.Granted(*older, 8, operation);
  EXPECT_FALSE(grants.Repeated(*newer, 8, operation, [] { return false; }));  // the hold is gone
  EXPECT_TRUE(grants.Repeated(*newer, 7, operation, [] { return true; }));

  EXPECT_EQ(EndOf(grants, older), std::set<uint64_t>({8}));
  EXPECT_EQ(EndOf(grants, newer), std::set<uint64_t>({7}));
}

// A failed finish keeps the grant for its session's end; a failed release at
// an end does not stop the others.
TEST(SessionGrantsTest, FailuresLeaveAfterTheRest) {
  SessionGrants grants;
  const auto socket = SocketOf(5, ::QorResourceLock::NewOperationId());
  const auto operation = ::QorResourceLock::NewOperationId();
  grants.Granted(*socket, 1, operation);
  grants.Granted(*socket, 2, ::QorResourceLock::NewOperationId());
  EXPECT_THROW(grants.Finished(5, 1, operation, [] { throw std::runtime_error("unlock failed"); }), std::runtime_error);

  std::set<uint64_t> tried;
  EXPECT_THROW(grants.SessionEnded(*socket,
                                   [&](uint64_t datastoreId, const ::QorResourceLock::OperationId&) {
                                     tried.insert(datastoreId);
                                     if (datastoreId == 1) throw std::runtime_error("release failed");
                                   }),
               std::runtime_error);
  EXPECT_EQ(tried, std::set<uint64_t>({1, 2}));
}

}  // namespace SessionGrantsTest
