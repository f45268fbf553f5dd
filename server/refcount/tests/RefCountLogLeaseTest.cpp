// The ref-count logs of an instance of a multi-instance deployment, with a
// lock server in this process: an increment is acknowledged only while the
// lock server cannot have given the instance's logs lock to a peer, and a
// lock server that is away for less than its grace period costs no append.

#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/client/QorResourceLockServiceClientImplRemote.h"
#include "server/coordination/handles/RefCountLogsLock.h"
#include "server/coordination/tests/CoordinationFakes.h"
#include "server/lockserver/LockServer.h"
#include "server/lockserver/tests/MemoryHoldStore.h"
#include "server/refcount/tests/RefCountLogTestSupport.h"
#include "server/remoting/client/RemoteClient.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace RefCountLogLeaseTest {

using namespace std::chrono_literals;
using namespace QorRefCountTest;
using QorCore::QorResourceLock::QorResourceLockServiceClient;
using QorCore::QorResourceLock::QorResourceLockServiceClientImplRemote;
using QorCore::QorResourceLock::RefCountLogsLock;
using QorDataStructs::QorNoError;

const boost::uuids::uuid kSession = RefCountSessionId(1);

using QorTest::LockServerAt;

// An instance's lock client in multi-instance mode; its lease is the lock
// server's grace period less `margin`.
struct Instance {
  Instance(uint8_t id, int port, std::chrono::milliseconds grace, std::chrono::milliseconds margin)
      : registry(id, port),
        locks(QorCore::QorResourceLock::QorResourceLockServiceClientServices{&registry}, 4,
              [this, grace, margin](uint32_t sockets, QorMisc::IInstanceInfoProvider* instances)
                  -> std::unique_ptr<QorCore::QorResourceLock::IQorResourceLockServiceClientImpl> {
                return std::make_unique<QorResourceLockServiceClientImplRemote>(
                    sockets, instances,
                    QorResourceLockServiceClientImplRemote::Options{8, 1ms, &transport, 20ms, 5s, grace, margin});
              }) {
    locks.SwitchToMultiInstanceMode();
  }
  LockServerAt registry;
  QorRemoteCommon::Remoting::RemoteClient transport{5s};
  QorResourceLockServiceClient locks;
};

QorLockServer::LockServerOptions OptionsAt(int port, std::chrono::milliseconds grace,
                                           QorLockServer::IHoldStore* holds = nullptr) {
  return QorLockServer::LockServerOptions{port, grace, 4, nullptr, {}, holds, {}};
}

}  // namespace RefCountLogLeaseTest

using namespace RefCountLogLeaseTest;

// Cut off from the lock server, not from its storage, for longer than the
// grace period: the lock server drops the instance's logs lock and a peer
// takes it, to take the logs over (apply and delete them). An increment the
// instance appended after that must not be acknowledged: the peer may have
// read the log before it. It is refused with 74 and leaves the datastore as
// it was, not a zombie.
TEST(RefCountLogLeaseTest, AnIncrementAppendedAfterTheLockServerDroppedTheLogsLockIsNotAcknowledged) {
  const int port = RemotingTest::FreePort();
  QorLockServer::LockServer server(OptionsAt(port, 1s), [] {});
  Instance first(1, port, 1s, 200ms), peer(2, port, 30s, 5s);
  LogServiceEnvironment logs;
  logs.UseLocks(first.locks);
  const auto ten = logs.env.Store(10, {1, 1, 1});
  RefCountLogsLock own(first.locks, 1);
  own.lock();
  ASSERT_EQ(logs.Log(kSession, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});

  QorTest::SyncPoints points;
  points.Arm("LockServerCallsWrapper::DropsClient");
  QorTest::ClosedPort nowhere;
  first.registry.PointAt(nowhere.Port());
  first.transport.CloseAllConnections();
  // The lock server's own sweep, once its grace period has passed.
  ASSERT_TRUE(points.WaitUntilReached("LockServerCallsWrapper::DropsClient"));
  RefCountLogsLock takeOver(peer.locks, 1);
  ASSERT_TRUE(takeOver.try_lock());

  EXPECT_EQ(logs.Log(kSession, {RecordOf(10, 2)}),
            std::vector<QorErrorCodes>{QorDataStructs::QorResourceLockConnectionRefused});
  EXPECT_EQ(logs.ZombieCode(ten), 0u);
  takeOver.unlock();
}

// The lock server restarts (over its stored holds) well within its grace
// period: appends made while it is away and after it is back are all
// acknowledged, and the session's flush, which takes its datastore locks
// there, applies every one of them.
TEST(RefCountLogLeaseTest, AppendsGoOnThroughALockServerAwayForLessThanItsGracePeriod) {
  LockServerTestSupport::MemoryHoldStore holds;
  const int port = RemotingTest::FreePort();
  auto server = std::make_unique<QorLockServer::LockServer>(OptionsAt(port, 30s, &holds), [] {});
  Instance first(1, port, 30s, 5s);
  LogServiceEnvironment logs;
  logs.UseLocks(first.locks);
  logs.env.Store(10, {1, 1, 1});
  RefCountLogsLock own(first.locks, 1);
  own.lock();
  EXPECT_EQ(logs.Log(kSession, {RecordOf(10, 1)}), std::vector<QorErrorCodes>{QorNoError});

  server.reset();
  EXPECT_EQ(logs.Log(kSession, {RecordOf(10, 2)}), std::vector<QorErrorCodes>{QorNoError});
  server = std::make_unique<QorLockServer::LockServer>(OptionsAt(port, 30s, &holds), [] {});
  EXPECT_EQ(logs.Log(kSession, {RecordOf(10, 3)}), std::vector<QorErrorCodes>{QorNoError});

  logs.service->FlushRefCountLogs(kSession, true);
  for (uint16_t index = 1; index <= 3; ++index) EXPECT_EQ(logs.env.StoredCount(RecordOf(10, index)), 2) << index;
  own.unlock();
}
