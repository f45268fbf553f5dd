// The lock server with the remote back-ends of two instances on loopback, and
// raw requests where the replies' fields matter: write locks exclude each
// other across instances, holds outlive a reconnect but not the grace period,
// statuses and failures reach the reply, foreign client ids are refused, and
// StopInstance stops the server.

#include "server/lockserver/CloudHoldTable.h"
#include "server/lockserver/LockServer.h"
#include "server/lockserver/LockServerCommandLine.h"
#include "server/lockserver/tests/MemoryHoldStore.h"
#include "plugins/azure/AzureTableHandle.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/TableClient.h"
#include "plugins/azure/storage/tests/support/AzuriteAccount.h"
#include "server/coordination/client/ConnectionRefusedException.h"
#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/client/QorResourceLockServiceClientImplRemote.h"
#include "server/coordination/client/QorResourceLockServiceException.h"
#include "server/coordination/handles/RefCountLogsLock.h"
#include "server/coordination/messages/ResourceLockRequest.h"
#include "server/coordination/messages/ResourceLockResponse.h"
#include "server/coordination/tests/CoordinationFakes.h"
#include "server/foundation/errors/QorException.h"
#include "server/remoting/client/RemoteClient.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/wire/OverNetworkBufferConstructors.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyncPoints.h"
#include "tests/support/TcpOutageProxy.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace LockServerTest {

using namespace std::chrono_literals;
using QorCore::QorResourceLock::OperationId;
using QorCore::QorResourceLock::QorResourceLockServiceClientImplRemote;
using QorRemoteCommon::Remoting::RemoteClient;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
namespace LockWire = QorRemoteCommon::OverNetworkStructures::QorResourceLock;

using QorTest::LockServerAt;

// One instance: its registry, transport and back-end.
struct Instance {
  Instance(uint8_t id, int port, std::chrono::milliseconds keepAlive = 5s, std::chrono::milliseconds leaseGrace = 30s,
           std::chrono::milliseconds leaseMargin = 5s)
      : registry(id, port),
        backEnd(
            4, &registry,
            QorResourceLockServiceClientImplRemote::Options{8, 1ms, &client, keepAlive, 5s, leaseGrace, leaseMargin}) {}
  LockServerAt registry;
  RemoteClient client{5s};
  QorResourceLockServiceClientImplRemote backEnd;
};

// One instance through the lock client that switches modes, its
// multi-instance back-ends reaching the lock server registered at `port`.
struct SwitchingInstance {
  SwitchingInstance(uint8_t id, int port, std::chrono::milliseconds keepAlive)
      : registry(id, port),
        client(QorCore::QorResourceLock::QorResourceLockServiceClientServices{&registry}, 4,
               [this, keepAlive](uint32_t sockets, QorMisc::IInstanceInfoProvider* instances)
                   -> std::unique_ptr<QorCore::QorResourceLock::IQorResourceLockServiceClientImpl> {
                 return std::make_unique<QorResourceLockServiceClientImplRemote>(
                     sockets, instances,
                     QorResourceLockServiceClientImplRemote::Options{8, 1ms, &transport, keepAlive});
               }) {}
  LockServerAt registry;
  RemoteClient transport{5s};
  QorCore::QorResourceLock::QorResourceLockServiceClient client;
};

// Waits for a pass of the sweeper that starts after this call (one may be
// under way already, so two more end).
bool ASweepStartsFromNow(QorTest::SyncPoints& points) {
  return points.WaitUntilReached("LockServer::Swept", points.Hits("LockServer::Swept") + 2);
}

struct Server {
  explicit Server(std::chrono::milliseconds grace = 30s, QorLockServer::IHoldStore* holds = nullptr, int onPort = 0)
      : port(onPort != 0 ? onPort : RemotingTest::FreePort()),
        server(QorLockServer::LockServerOptions{port, grace, 4, nullptr, {}, holds, {}}, [this] { stops++; }) {}
  bool WaitForStops(int count) {
    QorTest::Eventually([&] { return stops.load() >= count; });
    return stops.load() == count;
  }
  int port;
  std::atomic<int> stops{0};
  QorLockServer::LockServer server;
};

// A raw session greeted with `serviceId`, for requests the back-end would
// never send.
struct RawSession {
  RawSession(int port, uint8_t serviceId, uint32_t sockets = 1)
      : serviceId(serviceId), session(client.CreateConnectionInternal("127.0.0.1", port, sockets, serviceId)) {}

  // Sends one lock request and reads the reply; `payloadSize` other than 125
  // sends that many bytes of the request instead; `isRetry` marks it sent
  // again.
  std::pair<Wire::ResponseHeaderCommon, LockWire::ResourceLockResponse> Send(
      int32_t operation, const LockWire::ResourceLockRequest& request, size_t payloadSize = 125, uint8_t isRetry = 0) {
    std::vector<uint8_t> bytes(payloadSize, 0);
    std::memcpy(bytes.data(), &request, std::min(payloadSize, sizeof(request)));
    const Wire::RequestHeaderCommon header(session, operation, serviceId, payloadSize, isRetry);
    Wire::NonOwningDataBuffer out;
    out.PushDataBlock(&header);
    out.PushDataBlock(bytes.data(), bytes.size());
    Wire::ResponseHeaderCommon replyHeader;
    LockWire::ResourceLockResponse reply;
    auto context = client.GetRemoteContextInternal(session);
    context->SendRequest(out);
    context->ReadReponseHeader(replyHeader);
    std::vector<uint8_t> payload;
    context->ReadResponsePayload(replyHeader, payload, sizeof(reply));
    if (payload.size() == sizeof(reply)) std::memcpy(&reply, payload.data(), sizeof(reply));
    return {replyHeader, reply};
  }

  Wire::ResponseHeaderCommon StopInstance() {
    std::vector<uint8_t> request;
    QorRemoteCommon::OverNetworkBufferConstructors::ConstructBufferForStopInstanceRequest(session, request);
    auto context = client.GetRemoteContextInternal(session);
    context->SendRequest(request);
    Wire::ResponseHeaderCommon header;
    context->ReadReponseHeader(header);
    return header;
  }

  uint8_t serviceId;
  RemoteClient client{5s};
  Wire::SessionId session;
};

LockWire::ResourceLockRequest WriteOf(const std::u16string& name, uint8_t serviceId, int32_t timeout,
                                      const OperationId& id) {
  return LockWire::ResourceLockRequest(2, 2, name, Wire::ClientId(serviceId, {}, 4), timeout, id);
}

// Cuts `instance` off from the lock server: its connections end, and the
// registry it reconnects by names a port where nothing listens. Returns once
// a sweep has dropped its holds, as the grace period's end would (the sweep is
// run an hour ahead rather than waited for).
bool CutOffUntilSwept(Instance& instance, Server& server, const QorTest::ClosedPort& nowhere) {
  instance.registry.PointAt(nowhere.Port());
  instance.client.CloseAllConnections();
  auto& calls = server.server.CallsWrapper();
  return QorTest::Eventually([&] {
    return calls.ExpireClients(QorLockServer::LockServerCallsWrapper::Clock::now() + std::chrono::hours(1)) == 1;
  });
}

}  // namespace LockServerTest

using LockServerTest::ASweepStartsFromNow;
using LockServerTest::CutOffUntilSwept;
using LockServerTest::Instance;
using LockServerTest::RawSession;
using LockServerTest::Server;
using LockServerTest::WriteOf;
using QorCore::QorResourceLock::OperationId;
using namespace std::chrono_literals;
namespace LsWire = QorRemoteCommon::OverNetworkStructures;
namespace LsLockWire = QorRemoteCommon::OverNetworkStructures::QorResourceLock;

TEST(LockServerTest, TwoInstancesWriteLocksOnOneDatastoreExcludeEachOther) {
  Server server;
  Instance first(1, server.port), second(2, server.port);
  const OperationId held = first.backEnd.LockDatastoreWrite(7, 4);
  OperationId tried{};
  EXPECT_FALSE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried));
  // Other datastores and shared reads are not held back.
  second.backEnd.LockDatastoreWrite(8, 4);
  first.backEnd.LockDatastoreRead(9, 5);
  second.backEnd.LockDatastoreRead(9, 5);

  // A blocking lock waits until the holder lets go: whether the holder had let
  // go is looked at the moment the lock returns. The exclusion itself is shown
  // above without timing; the pause only gives a wrong grant of the blocking
  // call a loopback round trip and more to arrive before the release, so it
  // can let that fault slip by on a slow machine, never fail a correct build.
  std::atomic<bool> letGo{false};
  auto waiting = std::async(std::launch::async, [&] {
    const OperationId operation = second.backEnd.LockDatastoreWrite(7, 4);
    EXPECT_TRUE(letGo.load()) << "granted while the other instance held it";
    return operation;
  });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  letGo = true;
  first.backEnd.UnlockDatastoreWrite(7, held, 4);
  const OperationId granted = waiting.get();
  tried = {};
  EXPECT_FALSE(first.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried));
  second.backEnd.UnlockDatastoreWrite(7, granted, 4);
  tried = {};
  EXPECT_TRUE(first.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried));

  // The ref-count logs of an instance: a try-lock of the other is refused.
  const OperationId logs = first.backEnd.LockRefCountLogs(1);
  OperationId probe{};
  EXPECT_FALSE(second.backEnd.TryLockRefCountLogs(1, probe));
  first.backEnd.UnlockRefCountLogs(logs, 1);
  probe = {};
  EXPECT_TRUE(second.backEnd.TryLockRefCountLogs(1, probe));
}

// A release of a hold the back-end lost track of comes late, after the
// instance may have taken the same lock again under another operation id: it
// is refused like a release of a hold the instance never had (7), and leaves
// that hold alone, for read and write holds alike. Nothing of it is logged as
// fatal: it is expected whenever an exchange gave up.
TEST(LockServerTest, ALateUnlockLeavesTheHoldTakenAgainSince) {
  QorTest::LogCapture log;
  Server server;
  Instance first(1, server.port, 0ms), second(2, server.port, 0ms);
  struct Case {
    bool read;
  };
  for (const Case& c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.read ? "read" : "write");
    const auto lock = [&] {
      return c.read ? first.backEnd.LockDatastoreRead(7, 5) : first.backEnd.LockDatastoreWrite(7, 4);
    };
    const auto unlock = [&](const OperationId& id) {
      c.read ? first.backEnd.UnlockDatastoreRead(7, id, 5) : first.backEnd.UnlockDatastoreWrite(7, id, 4);
    };
    const OperationId earlier = lock();
    unlock(earlier);
    const OperationId again = lock();
    try {
      unlock(earlier);
      ADD_FAILURE() << "a release of no hold of this operation succeeded";
    } catch (const QorMisc::QorResourceLockServiceException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    }
    OperationId tried{};
    EXPECT_FALSE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried)) << "the hold taken again went";
    unlock(again);
    tried = {};
    EXPECT_TRUE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried));
    second.backEnd.UnlockDatastoreWrite(7, tried, 4);
  }
  for (const auto& record : log.Records()) {
    EXPECT_NE(record.severity, QorLogger::LogSeverity::Fatal) << record.functionName << ": " << record.text;
  }
}

// An unlock sent again after its first exchange failed: the first may have
// released the hold, and the instance taken the lock again under another
// operation id before the repeat arrives. The repeat is answered done, as
// when the instance holds nothing there, and the newer hold stays.
TEST(LockServerTest, ARepeatedUnlockOfAHoldTakenAgainSinceIsDoneAndLeavesIt) {
  Server server;
  RawSession holder(server.port, 1), other(server.port, 2);
  struct Case {
    const char* what;
    int32_t lockType;
  };
  for (const Case& c : {Case{"read", 1}, Case{"write", 2}}) {
    SCOPED_TRACE(c.what);
    const auto request = [&](uint8_t serviceId, const OperationId& id) {
      return LsLockWire::ResourceLockRequest(2, c.lockType, u"7", LsWire::ClientId(serviceId, {}, 4), 10, id);
    };
    const OperationId earlier = QorCore::QorResourceLock::NewOperationId();
    const OperationId again = QorCore::QorResourceLock::NewOperationId();
    ASSERT_EQ(int32_t{holder.Send(LsWire::LockResourceWTimeout, request(1, earlier)).second.Status}, 1);
    ASSERT_EQ(int32_t{holder.Send(LsWire::UnlockResource, request(1, earlier)).second.Status}, 1);
    ASSERT_EQ(int32_t{holder.Send(LsWire::LockResourceWTimeout, request(1, again)).second.Status}, 1);

    const auto [header, reply] = holder.Send(LsWire::UnlockResource, request(1, earlier), 125, 1);
    EXPECT_EQ(int64_t{header.Result}, 0);
    EXPECT_EQ(int64_t{reply.ErrorCode}, 0);
    EXPECT_EQ(int32_t{reply.Status}, 1);
    EXPECT_EQ(OperationId(reply.OperationId), earlier);
    const auto tryWrite = [&] {
      return int32_t{
          other.Send(LsWire::TryLockResource, WriteOf(u"7", 2, 10, QorCore::QorResourceLock::NewOperationId()))
              .second.Status};
    };
    EXPECT_EQ(tryWrite(), 2) << "the hold taken again went";

    EXPECT_EQ(int32_t{holder.Send(LsWire::UnlockResource, request(1, again)).second.Status}, 1);
    const OperationId probe = QorCore::QorResourceLock::NewOperationId();
    ASSERT_EQ(int32_t{other.Send(LsWire::TryLockResource, WriteOf(u"7", 2, 10, probe)).second.Status}, 1);
    ASSERT_EQ(int32_t{other.Send(LsWire::UnlockResource, WriteOf(u"7", 2, 10, probe)).second.Status}, 1);
  }
}

TEST(LockServerTest, AHoldSurvivesItsClientsReconnectAndGoesAfterTheGracePeriod) {
  QorTest::SyncPoints points;
  points.Arm("LockServer::Swept");
  Server server(300ms);
  Instance first(1, server.port), second(2, server.port);
  first.backEnd.LockDatastoreWrite(7, 4);

  // The connection breaks; the next request reconnects. Well beyond the grace
  // period later, and after a sweep at that time, the hold is still there,
  // as the client came back.
  first.client.CloseAllConnections();
  first.backEnd.LockDatastoreRead(99, 5);
  // The grace period runs on the real clock: the time must pass.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(ASweepStartsFromNow(points));
  OperationId tried{};
  EXPECT_FALSE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried));

  // Gone for good: after the grace period the hold is gone too.
  first.client.CloseAllConnections();
  tried = {};
  EXPECT_FALSE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried));
  tried = {};
  EXPECT_TRUE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 3000, tried));
}

// A lock call whose connection breaks while the lock server still waits, on
// its send, for a lock another instance holds gives up holding nothing and
// owes the release of whatever that send is granted later. Once connected
// again, that release reached the lock server before the grant: refused as
// not held, it was dropped, and the grant made a moment later stayed for as
// long as the instance stayed connected, locking every other instance out.
// The release is sent again until that send can no longer be granted.
TEST(LockServerTest, AReleaseOwedForASendTheLockServerStillWaitsOnEndsTheHoldGrantedAfterIt) {
  QorTest::LogCapture log;
  Server server;
  QorTest::TcpOutageProxy proxy("127.0.0.1", static_cast<uint16_t>(server.port));
  Instance holder(4, server.port);
  Instance instance(3, proxy.Port(), 50ms);
  const OperationId held = holder.backEnd.LockDatastoreWrite(7, 4);
  instance.backEnd.ExplicitlyConnect();
  const uint64_t greeted = proxy.ForwardedToServer();
  OperationId waiting{};
  auto call = std::async(std::launch::async,
                         [&] { return instance.backEnd.LockDatastoreWriteWithTimeout(7, 4, 5000, waiting); });
  // The whole request reached the lock server, which waits up to 5 s for the
  // holder's lock.
  ASSERT_TRUE(QorTest::Eventually([&] {
    return proxy.ForwardedToServer() >=
           greeted + sizeof(LsWire::RequestHeaderCommon) + sizeof(LsLockWire::ResourceLockRequest);
  }));
  proxy.Sever();
  EXPECT_THROW(call.get(), QorMisc::ConnectionRefusedException);
  const uint64_t sentBefore = proxy.ForwardedToServer();
  const uint64_t answeredBefore = proxy.ForwardedToClients();
  proxy.Restore();
  // Back, the instance's keep-alive greets the lock server on its four
  // sockets and sends the release, whose answer comes while the holder still
  // holds the lock.
  constexpr uint64_t Greeting = 30;
  constexpr uint64_t GreetingAnswer = 8;
  ASSERT_TRUE(QorTest::Eventually([&] {
    return proxy.ForwardedToServer() >= sentBefore + 4 * Greeting + sizeof(LsWire::RequestHeaderCommon) +
                                            sizeof(LsLockWire::ResourceLockRequest) &&
           proxy.ForwardedToClients() >= answeredBefore + 4 * GreetingAnswer + sizeof(LsWire::ResponseHeaderCommon) +
                                             sizeof(LsLockWire::ResourceLockResponse);
  }));
  holder.backEnd.UnlockDatastoreWrite(7, held, 4);

  EXPECT_TRUE(QorTest::Eventually(
      [&] {
        OperationId again{};
        if (!holder.backEnd.LockDatastoreWriteWithTimeout(7, 4, 100, again)) return false;
        holder.backEnd.UnlockDatastoreWrite(7, again, 4);
        return true;
      },
      20s))
      << "the grant of the send the lock server waited on stays, and nobody else gets the lock";
  EXPECT_FALSE(log.Find("holds no lock of an abandoned call").empty()) << "the release did not come first";
}

// Such a release goes again at every keep-alive look for half a minute and
// more, and nearly all of those repeats find nothing to release: each was
// logged at the lock server as a warning of a release of a lock never taken,
// many per abandoned call, which points an operator at a fault that is not
// there. The repeats say they are repeats.
TEST(LockServerTest, TheRepeatsOfAnOwedReleaseThatFindNothingRaiseNoWarningAtTheLockServer) {
  QorTest::LogCapture log;
  Server server;
  QorTest::TcpOutageProxy proxy("127.0.0.1", static_cast<uint16_t>(server.port));
  Instance holder(4, server.port);
  Instance instance(3, proxy.Port(), 50ms);
  const OperationId held = holder.backEnd.LockDatastoreWrite(7, 4);
  instance.backEnd.ExplicitlyConnect();
  const uint64_t greeted = proxy.ForwardedToServer();
  constexpr uint64_t Release = sizeof(LsWire::RequestHeaderCommon) + sizeof(LsLockWire::ResourceLockRequest);
  OperationId waiting{};
  auto call = std::async(std::launch::async,
                         [&] { return instance.backEnd.LockDatastoreWriteWithTimeout(7, 4, 5000, waiting); });
  ASSERT_TRUE(QorTest::Eventually([&] { return proxy.ForwardedToServer() >= greeted + Release; }));
  proxy.Sever();
  EXPECT_THROW(call.get(), QorMisc::ConnectionRefusedException);
  proxy.Restore();
  // The holder lets go; the waiting send's grant goes with a repeat.
  holder.backEnd.UnlockDatastoreWrite(7, held, 4);
  ASSERT_TRUE(QorTest::Eventually(
      [&] {
        OperationId again{};
        if (!holder.backEnd.LockDatastoreWriteWithTimeout(7, 4, 100, again)) return false;
        holder.backEnd.UnlockDatastoreWrite(7, again, 4);
        return true;
      },
      20s));
  // Several more repeats find the resource free.
  const uint64_t sentAfter = proxy.ForwardedToServer();
  ASSERT_TRUE(QorTest::Eventually([&] { return proxy.ForwardedToServer() >= sentAfter + 4 * Release; }, 20s));

  size_t warned = 0;
  for (const auto& record : log.Find("has not been locked")) {
    if (record.severity >= QorLogger::LogSeverity::Warning) ++warned;
  }
  EXPECT_LE(warned, 1u) << "every repeat of the release warns the operator of a lock never taken";
}

// An instance that crashed and is started again within the lock server's
// grace period (as a service manager restarts it, in seconds) greets the lock
// server with its predecessor's service id. The lock server keeps the holds
// of a service id, not of a process, and keeps them while that id has a
// connection: the new process inherits its predecessor's holds, keeps them
// alive by being connected, and waits for good on its predecessor's hold of
// its own ref-count logs, which its start takes before anything else.
// Disabled: the greeting carries a session id and a service id only, so the
// lock server cannot tell a new process from a reconnect of the old one, and
// no request drops the holds of a service id; a reconnect must keep them (its
// holders go on working under them), so dropping them on a new session would
// break that. What it needs is a way for a starting process to say that it
// holds nothing (a flag or a request of its own).
TEST(LockServerTest, DISABLED_AnInstanceStartedAgainWithinTheGracePeriodIsNotHeldUpByItsPredecessorsHolds) {
  Server server(300ms);
  auto crashed = std::make_unique<Instance>(1, server.port);
  crashed->backEnd.LockRefCountLogs(1);
  crashed->backEnd.LockDatastoreWrite(7, 4);
  // Gone without a release: its connections end as the process dies.
  crashed.reset();

  Instance again(1, server.port);
  again.backEnd.ExplicitlyConnect();
  // Far beyond the grace period and the sweeps that follow it.
  OperationId logs{};
  EXPECT_TRUE(QorTest::Eventually(
      [&] {
        logs = {};
        return again.backEnd.TryLockRefCountLogs(1, logs);
      },
      15s))
      << "the start waits on its own predecessor's hold of its ref-count logs";
  OperationId datastore{};
  EXPECT_TRUE(again.backEnd.LockDatastoreWriteWithTimeout(7, 4, 15000, datastore))
      << "a datastore its predecessor wrote stays locked while the new process is connected";
}

TEST(LockServerTest, AClientKeepsItsHoldsWhileAnySocketOfItsSessionStands) {
  QorTest::SyncPoints points;
  points.Arm("LockServer::Swept");
  Server server(300ms);
  RawSession holder(server.port, 1, 2), other(server.port, 2);
  const auto tryLock = [&] {
    return int32_t{other.Send(LsWire::TryLockResource, WriteOf(u"7", 2, 10, QorCore::QorResourceLock::NewOperationId()))
                       .second.Status};
  };
  const auto held =
      holder.Send(LsWire::LockResourceWTimeout, WriteOf(u"7", 1, 10, QorCore::QorResourceLock::NewOperationId()));
  ASSERT_EQ(int32_t{held.second.Status}, 1);

  // One of the holder's sockets ends at the server (its peer's side shut, as
  // a reset or a missed deadline would end it); the holder has not noticed
  // and makes no request. Well beyond the grace period, and after a sweep at
  // that time, it still holds its lock: it is connected by its other socket.
  {
    auto borrowed = holder.client.GetRemoteContextInternal(holder.session);
    ASSERT_EQ(::shutdown(borrowed->GetSocket(), SHUT_WR), 0);
  }
  // The grace period runs on the real clock: the time must pass.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(ASweepStartsFromNow(points));
  EXPECT_EQ(tryLock(), 2) << "the hold of a connected client was dropped";

  // Its last socket gone, the grace period runs and the hold goes.
  holder.client.CloseAllConnections();
  EXPECT_TRUE(QorTest::Eventually([&] { return tryLock() == 1; }));
}

// A socket may join a session while the end of its last socket is being
// reported, even after its own connection was reported first: the session
// then lives on with it, and the listener reports its end again once it has
// ended. Until then its client is connected, however long it stays idle.
TEST(LockServerTest, ASocketThatJoinedASessionAsItEndedKeepsItsClientConnected) {
  Server server;
  auto& calls = server.server.CallsWrapper();
  const auto socketOf = [](uint8_t socket) {
    auto context = std::make_shared<QorRemoteServer::Remoting::OpenSocketContext>();
    context->SessionId.data[0] = 3;
    context->SocketId.data[0] = socket;
    context->ClientServiceId = 3;
    return context;
  };
  auto ended = socketOf(1), joined = socketOf(2);
  calls.HandleSocketConnected(ended);
  calls.HandleSocketDisconnected(ended);
  calls.HandleSocketConnected(joined);
  calls.HandleSessionEnded(ended);
  ended.reset();
  const auto anHourOn = [] { return QorLockServer::LockServerCallsWrapper::Clock::now() + 1h; };
  EXPECT_EQ(calls.ExpireClients(anHourOn()), 0u) << "the holds of a connected client were dropped";

  // The joined socket's end is reported as the session's: now the grace
  // period runs.
  calls.HandleSessionEnded(joined);
  joined.reset();
  EXPECT_EQ(calls.ExpireClients(anHourOn()), 1u);
}

// Whatever order the listener's reports of a session's sockets come in
// (connections, the first end, the session's end, repeated when a socket
// joined meanwhile) and whenever it lets go of an ended socket: the client
// counts as connected while one of its sockets stands, and once they have
// all ended and been let go its holds go a grace period after the last
// report, never kept for good. Steps: C connected, D first end, E session
// end, G let go by the listener; K checks that the client is kept.
TEST(LockServerTest, AClientIsConnectedExactlyWhileASocketStandsWhateverTheReportsOrder) {
  struct Case {
    const char* name;
    const char* steps;
  };
  const Case cases[] = {
      {"one socket", "C1 K D1 K E1 G1"},
      {"a joined socket connected before the end's report", "C1 D1 C2 E1 G1 K E2 G2"},
      {"a joined socket connected after the end's report", "C1 D1 E1 C2 G1 K E2 G2"},
      {"a joined socket gone before the end's report, reported again", "C1 D1 C2 G2 E1 E1 G1"},
      {"a joined socket still referenced at the repeated report", "C1 D1 C2 E1 E1 G2 G1"},
      {"a joined socket ended after the first report's session was gone", "C1 D1 E1 C2 E1 G2 G1"},
      {"an earlier socket ends first", "C1 C2 K D1 G1 K E2 G2"},
      {"an earlier socket still referenced at the session's end", "C1 C2 D1 E2 G2 G1"},
      {"another session of the client stands", "C1 C3 D1 E1 G1 K D3 E3 G3"},
  };
  using Clock = QorLockServer::LockServerCallsWrapper::Clock;
  constexpr auto grace = 1h;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Server server(grace);
    auto& calls = server.server.CallsWrapper();
    // Sockets 1 and 2 are of one session, socket 3 of another.
    std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext> sockets[4];
    for (uint8_t socket = 1; socket <= 3; ++socket) {
      sockets[socket] = std::make_shared<QorRemoteServer::Remoting::OpenSocketContext>();
      sockets[socket]->SessionId.data[0] = socket == 3 ? 2 : 1;
      sockets[socket]->SocketId.data[0] = socket;
      sockets[socket]->ClientServiceId = 3;
    }
    std::istringstream steps(test.steps);
    std::string done;
    for (std::string step; steps >> step; done += step + " ") {
      if (step == "K") {
        EXPECT_EQ(calls.ExpireClients(Clock::now() + 2 * grace), 0u) << "a connected client was dropped after " << done;
        continue;
      }
      ASSERT_EQ(step.size(), 2u) << step;
      auto& socket = sockets[step[1] - '0'];
      ASSERT_NE(socket, nullptr) << step;
      switch (step[0]) {
        case 'C':
          calls.HandleSocketConnected(socket);
          break;
        case 'D':
          calls.HandleSocketDisconnected(socket);
          break;
        case 'E':
          calls.HandleSessionEnded(socket);
          break;
        case 'G':
          socket.reset();
          break;
        default:
          FAIL() << step;
      }
    }
    EXPECT_EQ(calls.ExpireClients(Clock::now() + grace - 1min), 0u) << "dropped before its grace period ended";
    EXPECT_EQ(calls.ExpireClients(Clock::now() + 2 * grace), 1u) << "a client that is gone was kept";
  }
}

// An instance whose machine loses power sends nothing more, not even the end
// of its connections: without probes of its own the lock server would keep
// those sockets open, and so the instance's holds, for ever, and no peer
// could ever take its logs over. Its sockets are probed, so that such a
// silence ends them within the grace period.
TEST(LockServerTest, AnInstancesSocketsAreProbedSoThatASilentlyDeadPeerEndsThem) {
  // The command line's shortest and longest grace periods among others: the
  // longest is beyond what the system takes for an idle time.
  for (const std::chrono::seconds grace : {30s, 31s, 65535s, 86400s}) {
    SCOPED_TRACE(grace.count());
    QorTest::LogCapture log;
    Server server(grace);
    auto& calls = server.server.CallsWrapper();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto accepted = [&](uint8_t serviceId) {
      boost::asio::ip::tcp::socket peer(io);
      peer.connect(acceptor.local_endpoint());
      auto context = std::make_shared<QorRemoteServer::Remoting::OpenSocketContext>();
      context->Socket = std::make_shared<boost::asio::ip::tcp::socket>(acceptor.accept());
      context->SessionId.data[0] = serviceId;
      context->SocketId.data[0] = 1;
      context->ClientServiceId = serviceId;
      calls.HandleSocketConnected(context);
      return context;
    };
    const auto option = [](int descriptor, int level, int name) {
      int value = -1;
      socklen_t size = sizeof(value);
      EXPECT_EQ(::getsockopt(descriptor, level, name, &value, &size), 0);
      return value;
    };

    const auto instance = accepted(3);
    const int descriptor = instance->Socket->native_handle();
    ASSERT_EQ(option(descriptor, SOL_SOCKET, SO_KEEPALIVE), 1) << "a silently dead instance would keep its holds";
    const int idle = option(descriptor, IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval = option(descriptor, IPPROTO_TCP, TCP_KEEPINTVL);
    const int probes = option(descriptor, IPPROTO_TCP, TCP_KEEPCNT);
    const int64_t unacknowledgedMs = option(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT);
    EXPECT_GE(idle, 1);
    EXPECT_GE(interval, 1);
    EXPECT_GE(probes, 1);
    EXPECT_LE(idle + int64_t{interval} * probes, grace.count())
        << "a dead peer is found out only after " << idle << "+" << interval << "*" << probes << " s";
    EXPECT_GE(unacknowledgedMs, 1);
    EXPECT_LE(unacknowledgedMs, std::chrono::milliseconds(grace).count())
        << "a peer dead with a reply under way is found out only after " << unacknowledgedMs << " ms";
    EXPECT_TRUE(log.Find("cannot be probed").empty());
    calls.HandleSessionEnded(instance);
  }
}

namespace LockServerTest {

// Runs `program` with `args`; its exit status, or -1 when it cannot be run.
int RunQuietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr const char* SilentNetworkVariable = "QOR_LOCKSERVER_SILENT_NETWORK";
constexpr int NoSilentNetwork = 77;

}  // namespace LockServerTest

// A machine that loses power may do so while a reply to it is still
// unacknowledged: the system then retransmits for a quarter of an hour and
// sends no probe, so the instance's socket, and its holds, would outlive the
// grace period by far. Whatever the socket carried last, it ends within the
// grace period once its peer falls silent. The silence is a network of the
// test's own, whose loopback drops every packet; where none can be made, the
// test is skipped.
TEST(LockServerTest, AnInstancesSocketEndsWithinTheGracePeriodOnceItsPeerFallsSilent) {
  if (std::getenv(LockServerTest::SilentNetworkVariable) == nullptr) {
    if (LockServerTest::RunQuietly({"unshare", "-rn", "true"}) != 0) GTEST_SKIP() << "no network of its own";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    ::setenv(LockServerTest::SilentNetworkVariable, "1", 1);
    const int status = LockServerTest::RunQuietly(
        {"unshare", "-rn", self,
         "--gtest_filter=LockServerTest.AnInstancesSocketEndsWithinTheGracePeriodOnceItsPeerFallsSilent"});
    ::unsetenv(LockServerTest::SilentNetworkVariable);
    if (status == LockServerTest::NoSilentNetwork || status == -1) GTEST_SKIP() << "no network of its own";
    ASSERT_EQ(status, 0) << "the run in a silent network failed (its output above)";
    return;
  }
  if (LockServerTest::RunQuietly({"ip", "link", "set", "lo", "up"}) != 0) std::_Exit(LockServerTest::NoSilentNetwork);

  const auto grace = 2s;
  Server server(grace);
  auto& calls = server.server.CallsWrapper();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<boost::asio::ip::tcp::socket> peers;
  std::vector<std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>> sockets;
  for (const uint8_t serviceId : {3, 4}) {
    peers.emplace_back(io).connect(acceptor.local_endpoint());
    auto context = std::make_shared<QorRemoteServer::Remoting::OpenSocketContext>();
    context->Socket = std::make_shared<boost::asio::ip::tcp::socket>(acceptor.accept());
    context->SessionId.data[0] = serviceId;
    context->SocketId.data[0] = 1;
    context->ClientServiceId = serviceId;
    calls.HandleSocketConnected(context);
    sockets.push_back(context);
  }
  if (LockServerTest::RunQuietly({"tc", "qdisc", "add", "dev", "lo", "root", "blackhole"}) != 0) {
    std::_Exit(LockServerTest::NoSilentNetwork);
  }
  // The first peer fell silent on an idle socket, the second while a reply
  // to it was under way.
  const uint8_t reply[] = {1, 2, 3};
  ASSERT_EQ(::send(sockets[1]->Socket->native_handle(), reply, sizeof(reply), 0), static_cast<ssize_t>(sizeof(reply)));
  const auto silentSince = std::chrono::steady_clock::now();
  for (size_t index = 0; index < sockets.size(); ++index) {
    pollfd waited{sockets[index]->Socket->native_handle(), POLLIN, 0};
    // The grace period is 2 s; well past it, the socket is still there.
    const auto deadline = silentSince + 60s;
    int ready = 0;
    while (ready == 0 && std::chrono::steady_clock::now() < deadline) ready = ::poll(&waited, 1, 1000);
    ASSERT_EQ(ready, 1) << "socket " << index << " still stands after 60 s of silence";
    uint8_t byte = 0;
    EXPECT_EQ(::recv(waited.fd, &byte, 1, 0), -1) << "socket " << index;
    EXPECT_EQ(errno, ETIMEDOUT) << "socket " << index;
    calls.HandleSessionEnded(sockets[index]);
  }
}

// A client whose grace period ends as it comes back: what it is granted once
// back is its own, never removed by the sweep that found it gone.
TEST(LockServerTest, AGrantAfterTheSweepFoundItsClientGoneIsKept) {
  Server server;
  // Declared after the server: a sweep still held is let go before the
  // server ends.
  QorTest::SyncPoints points;
  auto& calls = server.server.CallsWrapper();
  const auto now = QorLockServer::LockServerCallsWrapper::Clock::now();
  calls.RestoreClients({1}, now);
  points.Hold("LockServerCallsWrapper::DropsClient");
  // A sweep an hour on: client 1 has been gone for longer than its grace.
  auto sweep = std::async(std::launch::async, [&] { return calls.ExpireClients(now + 1h); });
  ASSERT_TRUE(points.WaitUntilReached("LockServerCallsWrapper::DropsClient"));
  RawSession back(server.port, 1);
  auto granted = std::async(std::launch::async, [&] {
    return int32_t{
        back.Send(LsWire::LockResourceWTimeout, WriteOf(u"9", 1, 10, QorCore::QorResourceLock::NewOperationId()))
            .second.Status};
  });
  // Without the sweep in its way the grant arrives at once; with it, only
  // once the sweep is over.
  static_cast<void>(granted.wait_for(300ms));
  points.Release("LockServerCallsWrapper::DropsClient");
  EXPECT_EQ(sweep.get(), 1u);
  ASSERT_EQ(granted.get(), 1);
  RawSession other(server.port, 2);
  EXPECT_EQ(
      int32_t{other.Send(LsWire::TryLockResource, WriteOf(u"9", 2, 10, QorCore::QorResourceLock::NewOperationId()))
                  .second.Status},
      2)
      << "the grant was dropped with the client's old holds";
}

// Connections greeted as no instance (client libraries, probes, a peer that
// names no id at all) can hold nothing. One that came and went, its grace
// period long over, leaves every instance's holds alone: a sweep must not take
// the holds of the instances whose ids match none of its own.
TEST(LockServerTest, AConnectionOfNoInstanceThatCameAndWentDropsNobodysHolds) {
  Server server;
  RawSession holder(server.port, 1), other(server.port, 2);
  const OperationId held = QorCore::QorResourceLock::NewOperationId();
  ASSERT_EQ(int32_t{holder.Send(LsWire::LockResourceWTimeout, WriteOf(u"7", 1, 10, held)).second.Status}, 1);
  const auto tryWrite = [&] {
    return int32_t{other.Send(LsWire::TryLockResource, WriteOf(u"7", 2, 10, QorCore::QorResourceLock::NewOperationId()))
                       .second.Status};
  };
  auto& calls = server.server.CallsWrapper();
  for (const uint8_t id : {LsWire::RemoteClientServiceId, uint8_t{254}, LsWire::NoServiceId}) {
    SCOPED_TRACE(static_cast<int>(id));
    // Reported as the listener reports a session of one socket that ended.
    auto passing = std::make_shared<QorRemoteServer::Remoting::OpenSocketContext>();
    passing->SessionId.data[0] = id;
    passing->ClientServiceId = id;
    calls.HandleSocketConnected(passing);
    calls.HandleSocketDisconnected(passing);
    calls.HandleSessionEnded(passing);
    calls.ExpireClients(QorLockServer::LockServerCallsWrapper::Clock::now() + 1h);
    EXPECT_EQ(tryWrite(), 2) << "the connected holder's lock was dropped";
  }
  EXPECT_EQ(int32_t{holder.Send(LsWire::UnlockResource, WriteOf(u"7", 1, 10, held)).second.Status}, 1);
  EXPECT_EQ(tryWrite(), 1);
}

// A lock server that restarts over its stored holds: what an instance was told
// it holds stays held for it, and no other instance gets it meanwhile.
void ExpectHoldsSurviveARestart(QorLockServer::IHoldStore& holds) {
  auto server = std::make_unique<Server>(30s, &holds);
  const int port = server->port;
  Instance first(1, port), second(2, port);
  const OperationId written = first.backEnd.LockDatastoreWrite(7, 4);
  const OperationId read = first.backEnd.LockDatastoreRead(9, 5);
  const OperationId logs = first.backEnd.LockRefCountLogs(1);

  server.reset();
  server = std::make_unique<Server>(30s, &holds, port);
  OperationId tried{};
  EXPECT_FALSE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried)) << "the write lock is still held";
  tried = {};
  EXPECT_FALSE(second.backEnd.LockDatastoreWriteWithTimeout(9, 4, 50, tried)) << "so is the read lock";
  tried = {};
  EXPECT_FALSE(second.backEnd.TryLockRefCountLogs(1, tried)) << "and the other instance's logs";
  second.backEnd.LockDatastoreRead(9, 5);
  // Back on the restarted server, the holder asked for its holds again and
  // found them its own: it goes on taking locks.
  const OperationId later = first.backEnd.LockDatastoreRead(11, 5);
  first.backEnd.UnlockDatastoreRead(11, later, 5);

  // The holder's releases reach the new server and free the locks.
  first.backEnd.UnlockDatastoreWrite(7, written, 4);
  first.backEnd.UnlockDatastoreRead(9, read, 5);
  first.backEnd.UnlockRefCountLogs(logs, 1);
  tried = {};
  EXPECT_TRUE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 3000, tried));
  tried = {};
  EXPECT_TRUE(second.backEnd.TryLockRefCountLogs(1, tried));
}

TEST(LockServerTest, ARestartedServerKeepsEveryHoldItsClientsWereToldOf) {
  LockServerTestSupport::MemoryHoldStore holds;
  ExpectHoldsSurviveARestart(holds);
}

TEST(LockServerTest, OverTheCloudTableARestartedServerKeepsEveryHoldItsClientsWereToldOf) {
  const std::string connection = QorTest::AzureConnectionString();
  if (connection.empty()) return;
  const std::string tableName = QorTest::UniqueStorageName("lockholds");
  QorLockServer::CloudHoldTable holds(QorAzure::AzureTableHandle::OpenCloudTable(connection, tableName));
  QorAzureStorage::TableClient tables(
      std::make_shared<const QorAzureStorage::StorageAccount>(QorAzureStorage::StorageAccount::Parse(connection)),
      std::make_shared<QorAzureStorage::CurlHttpTransport>());
  ExpectHoldsSurviveARestart(holds);
  tables.DeleteTable(tableName);
}

// A lock client switched to single-instance mode while its lock server is
// away (the switch machinery, which a start drives): the switch cannot
// release the ref-count logs lock and fails. Once the lock server is back, the instance
// holds its logs again before anything else is granted to it, and no peer
// can take them over; the release that gave up is made up for, so the lock
// taken again is not stuck behind the old hold.
TEST(LockServerTest, AModeSwitchWhoseReleaseGaveUpKeepsTheRefCountLogsLock) {
  LockServerTestSupport::MemoryHoldStore holds;
  auto server = std::make_unique<Server>(30s, &holds);
  const int port = server->port;
  LockServerTest::SwitchingInstance instance(1, port, 10ms);
  auto& client = instance.client;
  client.SwitchToMultiInstanceMode();
  QorCore::QorResourceLock::RefCountLogsLock logs(client, 1);
  logs.lock();

  QorTest::SyncPoints points;
  points.Arm("QorResourceLockServiceClientImplRemote::ReconnectFailed");
  server.reset();
  ASSERT_TRUE(points.WaitUntilReached("QorResourceLockServiceClientImplRemote::ReconnectFailed"));
  EXPECT_THROW(client.SwitchToSingleInstanceMode(), QorMisc::ConnectionRefusedException);
  EXPECT_EQ(client.GetMode(), QorCore::QorResourceLock::QorResourceLockServiceClient::MultiInstance);

  server = std::make_unique<Server>(30s, &holds, port);
  auto write = std::async(std::launch::async, [&] { return client.LockDatastoreWrite(7, 4); });
  if (write.wait_for(60s) != std::future_status::ready) {
    server.reset();  // ends the waiting call
    FAIL() << "the ref-count logs lock taken again waits for ever behind the hold that was not released";
  }
  const OperationId written = write.get();
  Instance peer(2, port, 0ms);
  OperationId probe{};
  EXPECT_FALSE(peer.backEnd.TryLockRefCountLogs(1, probe)) << "the instance's logs are free for a take-over";
  client.UnlockDatastoreWrite(7, written, 4);
  logs.unlock();
  probe = {};
  EXPECT_TRUE(peer.backEnd.TryLockRefCountLogs(1, probe));
}

// An unlock that gave up while the lock server was away leaves a hold the
// instance no longer uses. The instance then switches to single-instance mode
// and back before the restarted server's grace period ends, so the server
// keeps the hold for as long as the instance stays connected: the back-end
// that gave up is gone, and the one after it must make the release, or a peer
// waits for the lock for ever (and so does the instance itself).
TEST(LockServerTest, AnUnlockThatGaveUpIsMadeUpForAfterASwitchToSingleInstanceModeAndBack) {
  LockServerTestSupport::MemoryHoldStore holds;
  auto server = std::make_unique<Server>(30s, &holds);
  const int port = server->port;
  LockServerTest::SwitchingInstance instance(1, port, 10ms);
  auto& client = instance.client;
  client.SwitchToMultiInstanceMode();
  const OperationId written = client.LockDatastoreWrite(7, 4);

  QorTest::SyncPoints points;
  points.Arm("QorResourceLockServiceClientImplRemote::ReconnectFailed");
  server.reset();
  ASSERT_TRUE(points.WaitUntilReached("QorResourceLockServiceClientImplRemote::ReconnectFailed"));
  EXPECT_THROW(client.UnlockDatastoreWrite(7, written, 4), QorMisc::ConnectionRefusedException);
  client.SwitchToSingleInstanceMode();

  server = std::make_unique<Server>(30s, &holds, port);
  client.SwitchToMultiInstanceMode();
  client.ExplicitlyConnect();
  // Well within the grace period: only the instance's release frees the lock.
  Instance peer(2, port, 0ms);
  OperationId taken{};
  ASSERT_TRUE(peer.backEnd.LockDatastoreWriteWithTimeout(7, 4, 15000, taken))
      << "the hold the instance gave up releasing is kept for it for ever";
  peer.backEnd.UnlockDatastoreWrite(7, taken, 4);
  OperationId again{};
  EXPECT_TRUE(client.LockDatastoreWriteWithTimeout(7, 4, 15000, again));
  client.UnlockDatastoreWrite(7, again, 4);
}

// Holds are keyed by the instance alone, so only the operation id keeps two
// take-overs of one dead peer in the SAME instance apart (two notices that
// found the peer gone at once): each takes the peer's logs lock through its
// own handle, and the second must be refused while the first holds it, or
// both would apply the peer's logs and its journal at the same time.
TEST(LockServerTest, ASecondTakeOverOfAPeersLogsInTheSameInstanceIsRefusedWhileTheFirstHoldsThem) {
  Server server;
  LockServerTest::SwitchingInstance instance(2, server.port, 0ms);
  auto& client = instance.client;
  client.SwitchToMultiInstanceMode();
  Instance other(3, server.port, 0ms);

  {
    QorCore::QorResourceLock::RefCountLogsLock first(client, 5);
    ASSERT_TRUE(first.try_lock());
    std::unique_lock held(first, std::adopt_lock);
    QorCore::QorResourceLock::RefCountLogsLock second(client, 5);
    EXPECT_FALSE(second.try_lock()) << "a second take-over in the holder's instance";
    OperationId probe{};
    EXPECT_FALSE(other.backEnd.TryLockRefCountLogs(5, probe)) << "a take-over in another instance";
    // Another peer's logs are another lock.
    QorCore::QorResourceLock::RefCountLogsLock another(client, 6);
    EXPECT_TRUE(another.try_lock());
    another.unlock();
  }
  // Released with the first take-over, the peer's logs are free for the next.
  QorCore::QorResourceLock::RefCountLogsLock next(client, 5);
  EXPECT_TRUE(next.try_lock());
  next.unlock();
}

// The stored holds come from a table that others can write. A hold of no
// instance (ids 250 and above take no lock) is none the lock server wrote:
// restored, nobody could ask for it or release it, and the sweep that drops
// its client after the grace period must not take the holds of the instances
// that came back with it.
TEST(LockServerTest, AStoredHoldOfNoInstanceTakesNoInstancesRestoredHoldsWithIt) {
  LockServerTestSupport::MemoryHoldStore holds;
  const auto writeOf = [](const std::u16string& name, uint8_t serviceId, const OperationId& operation) {
    const QorLockServer::HoldRecord record{{name, 2}, 2, {QorLockServer::StoredHold(serviceId, 4, operation)}};
    return QorLockServer::HoldWrite{*QorLockServer::HoldRecord::KeyOf(record.Resource), record};
  };
  const OperationId held = QorCore::QorResourceLock::NewOperationId();
  holds.Write({writeOf(u"7", 1, held), writeOf(u"8", LsWire::NoServiceId, QorCore::QorResourceLock::NewOperationId())});
  Server server(30s, &holds);
  RawSession holder(server.port, 1), other(server.port, 2);
  // The holder back: it asks again for its hold and finds it its own.
  ASSERT_EQ(int32_t{holder.Send(LsWire::LockResourceWTimeout, WriteOf(u"7", 1, 10, held), 125, 1).second.Status}, 1);
  server.server.CallsWrapper().ExpireClients(QorLockServer::LockServerCallsWrapper::Clock::now() + 1h);
  EXPECT_EQ(
      int32_t{other.Send(LsWire::TryLockResource, WriteOf(u"7", 2, 10, QorCore::QorResourceLock::NewOperationId()))
                  .second.Status},
      2)
      << "the connected holder's restored lock was dropped";
}

// The grace period ends the holds of a client gone for it, whether or not a
// sweep has looked since: a client that connects in between finds them gone,
// as a sweep a moment later would have left them. Its instance counts on that
// bound: releases it made elsewhere meanwhile are repeated only for that long.
TEST(LockServerTest, AClientBackAfterItsGracePeriodBeforeTheNextSweepFindsItsHoldsGone) {
  LockServerTestSupport::MemoryHoldStore holds;
  const QorLockServer::HoldRecord record{
      {u"7", 2}, 2, {QorLockServer::StoredHold(1, 4, QorCore::QorResourceLock::NewOperationId())}};
  holds.Write({{*QorLockServer::HoldRecord::KeyOf(record.Resource), record}});
  Server server(30s, &holds);
  // Declared after the server: the sweeper it holds is let go before the
  // server ends.
  QorTest::SyncPoints points;
  points.Arm("LockServer::Swept");
  points.Hold("LockServer::Swept");
  ASSERT_TRUE(points.WaitUntilReached("LockServer::Swept"));
  // Restored an hour ago: the grace period is long over, and no sweep runs.
  server.server.CallsWrapper().RestoreClients({1}, QorLockServer::LockServerCallsWrapper::Clock::now() - 1h);

  RawSession back(server.port, 1), other(server.port, 2);
  ASSERT_EQ(int32_t{back.Send(LsWire::TryLockResource, WriteOf(u"8", 1, 10, QorCore::QorResourceLock::NewOperationId()))
                        .second.Status},
            1);
  EXPECT_EQ(
      int32_t{other.Send(LsWire::TryLockResource, WriteOf(u"7", 2, 10, QorCore::QorResourceLock::NewOperationId()))
                  .second.Status},
      1)
      << "a hold outlived its client's grace period because the client came back before the sweep";
  points.Release("LockServer::Swept");
}

TEST(LockServerTest, RestoredHoldsOfAnInstanceThatNeverComesBackGoAfterTheGracePeriod) {
  LockServerTestSupport::MemoryHoldStore holds;
  auto server = std::make_unique<Server>(2s, &holds);
  const int port = server->port;
  Instance second(2, port);
  {
    Instance first(1, port);
    first.backEnd.LockDatastoreWrite(7, 4);
  }
  server.reset();
  const auto restarted = std::chrono::steady_clock::now();
  server = std::make_unique<Server>(2s, &holds, port);
  OperationId tried{};
  const bool early = second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried);
  if (std::chrono::steady_clock::now() - restarted < 2s) {
    EXPECT_FALSE(early);
  }
  tried = {};
  EXPECT_TRUE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 20000, tried));
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, 2s);
}

// An instance that holds a lock and asks for nothing else reconnects to the
// restarted server by itself, so its hold outlives the grace period.
TEST(LockServerTest, AnIdleHolderComesBackToARestartedServerByItself) {
  LockServerTestSupport::MemoryHoldStore holds;
  auto server = std::make_unique<Server>(1s, &holds);
  const int port = server->port;
  Instance first(1, port, 50ms), second(2, port, 0ms);
  const OperationId held = first.backEnd.LockDatastoreWrite(7, 4);
  server.reset();
  QorTest::SyncPoints points;
  points.Arm("LockServer::Swept");
  server = std::make_unique<Server>(1s, &holds, port);
  // The grace period, from the restart, runs on the real clock: the time must
  // pass. A sweep that starts after it would have dropped a client that did
  // not come back.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(ASweepStartsFromNow(points));
  OperationId tried{};
  EXPECT_FALSE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried));
  first.backEnd.UnlockDatastoreWrite(7, held, 4);
  tried = {};
  EXPECT_TRUE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 3000, tried));
}

// A lock server away longer than a whole connection loop of the idle holder
// (8 attempts, 127 ms here): the holder starts another loop by itself, so it
// is back before the restarted server's grace period ends and keeps its hold.
TEST(LockServerTest, AnIdleHolderKeepsComingBackAfterAFailedConnectionLoop) {
  LockServerTestSupport::MemoryHoldStore holds;
  auto server = std::make_unique<Server>(1s, &holds);
  const int port = server->port;
  Instance first(1, port, 20ms), second(2, port, 0ms);
  const OperationId held = first.backEnd.LockDatastoreWrite(7, 4);
  QorTest::SyncPoints points;
  points.Arm("QorResourceLockServiceClientImplRemote::ReconnectFailed");
  server.reset();
  ASSERT_TRUE(points.WaitUntilReached("QorResourceLockServiceClientImplRemote::ReconnectFailed"));
  points.Arm("LockServer::Swept");
  server = std::make_unique<Server>(1s, &holds, port);
  // The grace period, from the restart, runs on the real clock: the time must
  // pass. A sweep that starts after it would have dropped a client that did
  // not come back.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(ASweepStartsFromNow(points));
  OperationId tried{};
  EXPECT_FALSE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried))
      << "the idle holder's lock was given away";
  first.backEnd.UnlockDatastoreWrite(7, held, 4);
  tried = {};
  EXPECT_TRUE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 3000, tried));
}

// The lock server's machine goes silent (here: it stays up, but nobody is told)
// and another lock server, started elsewhere over the stored holds, takes its
// place in the registry: the idle holder follows the registry, so its hold
// outlives the new server's grace period.
TEST(LockServerTest, AnIdleHolderFollowsTheRegistryToALockServerStartedElsewhere) {
  LockServerTestSupport::MemoryHoldStore holds;
  Server silent(30s, &holds);
  Instance first(1, silent.port, 20ms);
  const OperationId held = first.backEnd.LockDatastoreWrite(7, 4);
  Server elsewhere(1s, &holds);
  first.registry.PointAt(elsewhere.port);
  Instance second(2, elsewhere.port, 0ms);
  // The grace period, from the start, runs on the real clock: the time must
  // pass. A sweep after it would drop a client that did not come.
  std::this_thread::sleep_for(1s);
  elsewhere.server.CallsWrapper().ExpireClients(QorLockServer::LockServerCallsWrapper::Clock::now());
  OperationId tried{};
  EXPECT_FALSE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried))
      << "the idle holder's lock was given away";
  first.backEnd.UnlockDatastoreWrite(7, held, 4);
  tried = {};
  EXPECT_TRUE(second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 3000, tried));
}

// The old lock server still answers the instance's release after the one
// started elsewhere restored the hold from the store. Once the instance has
// followed the registry there, the restored hold is its own for as long as
// it stays connected: unless the release reaches the new server too, nobody
// gets the lock again.
TEST(LockServerTest, AReleaseAnsweredByTheOldServerAfterTheNewOneRestoredTheHoldReachesTheNewOne) {
  LockServerTestSupport::MemoryHoldStore holds;
  auto old = std::make_unique<Server>(30s, &holds);
  Instance first(1, old->port, 20ms);
  const OperationId held = first.backEnd.LockDatastoreWrite(7, 4);
  Server elsewhere(30s, &holds);
  first.backEnd.UnlockDatastoreWrite(7, held, 4);
  first.registry.PointAt(elsewhere.port);
  old.reset();
  // Granted where the registry now points: the instance is connected there.
  const OperationId other = first.backEnd.LockDatastoreWrite(9, 4);

  Instance second(2, elsewhere.port, 0ms);
  OperationId tried{};
  EXPECT_TRUE(QorTest::Eventually(
      [&] {
        tried = {};
        return second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried);
      },
      20s))
      << "a lock its holder released stays held by it at the lock server now registered";
  if (!tried.is_nil()) second.backEnd.UnlockDatastoreWrite(7, tried, 4);
  first.backEnd.UnlockDatastoreWrite(9, other, 4);
}

// An instance cut off from the lock server (its storage still reachable)
// for longer than the grace period has its holds dropped there while it goes
// on working under them: its own ref-count-logs lock too, which a peer that
// cannot reach it takes in order to take its logs over. Once back, before
// anything is answered on its new connection, it holds again what it held:
// no peer gets one of those locks from then on.
TEST(LockServerTest, HoldsDroppedWhileAnInstanceWasCutOffAreHeldAgainOnceItIsBack) {
  Server server;
  Instance first(1, server.port, 20ms), second(2, server.port, 0ms);
  const OperationId logs = first.backEnd.LockRefCountLogs(1);
  const OperationId written = first.backEnd.LockDatastoreWrite(7, 4);
  const OperationId read = first.backEnd.LockDatastoreRead(9, 5);
  QorTest::ClosedPort nowhere;
  ASSERT_TRUE(CutOffUntilSwept(first, server, nowhere));

  first.registry.PointAt(server.port);
  const OperationId later = first.backEnd.LockDatastoreRead(99, 5);
  struct Case {
    const char* hold;
    std::function<bool()> taken;
  };
  const Case cases[] = {
      {"the instance's ref-count logs",
       [&] {
         OperationId tried{};
         return second.backEnd.TryLockRefCountLogs(1, tried);
       }},
      {"the written datastore",
       [&] {
         OperationId tried{};
         return second.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried);
       }},
      {"the read datastore",
       [&] {
         OperationId tried{};
         return second.backEnd.LockDatastoreWriteWithTimeout(9, 4, 50, tried);
       }},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.taken()) << "a peer took " << c.hold;

  // They are the instance's own still: its releases free them.
  first.backEnd.UnlockRefCountLogs(logs, 1);
  first.backEnd.UnlockDatastoreWrite(7, written, 4);
  first.backEnd.UnlockDatastoreRead(9, read, 5);
  first.backEnd.UnlockDatastoreRead(99, later, 5);
  for (const Case& c : cases) EXPECT_TRUE(c.taken()) << c.hold << " stayed held";
}

// While the instance was cut off, a peer took its ref-count-logs lock (and
// with it the instance's logs). Back, the instance must not go on as if its
// logs were its own: it is granted no lock any more, while its releases still
// go through.
TEST(LockServerTest, AnInstanceWhoseLogsLockAPeerTookWhileItWasCutOffIsGrantedNoLockOnceBack) {
  QorTest::LogCapture log;
  Server server;
  Instance first(1, server.port, 20ms), second(2, server.port, 0ms);
  first.backEnd.LockRefCountLogs(1);
  const OperationId written = first.backEnd.LockDatastoreWrite(8, 4);
  QorTest::ClosedPort nowhere;
  ASSERT_TRUE(CutOffUntilSwept(first, server, nowhere));
  OperationId takeOver{};
  ASSERT_TRUE(second.backEnd.TryLockRefCountLogs(1, takeOver));

  first.registry.PointAt(server.port);
  EXPECT_THROW(first.backEnd.LockDatastoreWrite(7, 4), QorMisc::ConnectionRefusedException);
  OperationId tried{};
  EXPECT_THROW(first.backEnd.LockDatastoreWriteWithTimeout(7, 4, 50, tried), QorMisc::ConnectionRefusedException);
  tried = {};
  EXPECT_THROW(first.backEnd.TryLockRefCountLogs(5, tried), QorMisc::ConnectionRefusedException);
  EXPECT_THROW(first.backEnd.LockDatastoreRead(9, 5), QorMisc::ConnectionRefusedException);
  bool fatal = false;
  for (const auto& record : log.Records()) fatal = fatal || record.severity == QorLogger::LogSeverity::Fatal;
  EXPECT_TRUE(fatal) << "nothing tells the operator why the instance is granted no lock";
  // Connected and answered again, but its holders must acknowledge nothing.
  EXPECT_FALSE(first.backEnd.IsLeaseValid());

  first.backEnd.UnlockDatastoreWrite(8, written, 4);
  tried = {};
  EXPECT_TRUE(second.backEnd.LockDatastoreWriteWithTimeout(8, 4, 3000, tried)) << "a release was held back";
  second.backEnd.UnlockRefCountLogs(takeOver, 1);
}

// While the instance was cut off, a peer took its ref-count-logs lock, took
// its logs over, removed its record and released the lock again: the
// instance's repeat of that lock is simply granted, so only the missing record
// tells the instance that its logs are gone. A record removed by the
// instance's own stop (after its logs lock was released), or one the registry
// could not be asked about, must not keep the instance from its locks.
TEST(LockServerTest, AnInstanceWhoseLogsAPeerTookOverAndReleasedWhileItWasCutOffIsGrantedNoLockOnceBack) {
  struct Case {
    const char* what;
    // Run while the instance is cut off; the instance holds its logs lock
    // under `logs` unless `stopping`.
    std::function<void(Instance& first, Instance& second)> meanwhile;
    bool stopping;
    bool fenced;
    // How the back-end learnt that the record is stored: its keep-alive saw
    // it, the start told it (no keep-alive look yet), or neither.
    enum { Seen, Told, Unknown } known = Seen;
  };
  const QorMisc::ServiceConfig record{6000, "127.0.0.1", 1};
  const auto takeOver = [&](Instance& first, Instance& second) {
    OperationId taken{};
    ASSERT_TRUE(second.backEnd.TryLockRefCountLogs(1, taken));
    first.registry.RemoveServiceConfig(record);
    second.backEnd.UnlockRefCountLogs(taken, 1);
  };
  const Case cases[] = {
      {"a peer took the logs over and removed the record", takeOver, false, true},
      {"the record is still stored", [](Instance&, Instance&) {}, false, false},
      {"the registry cannot be asked",
       [&](Instance& first, Instance& second) {
         takeOver(first, second);
         first.registry.FailStoredQueries(true);
       },
       false, false},
      {"the instance is stopping: its logs released, then its record removed",
       [&](Instance& first, Instance&) { first.registry.RemoveServiceConfig(record); }, true, false},
      {"taken over within the first keep-alive period, the start having told it of the record", takeOver, false, true,
       Case::Told},
      // What the start's word closes: a back-end that knows nothing of the
      // record cannot tell a take-over from a start still to write it.
      {"taken over before anything told it of the record", takeOver, false, false, Case::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QorTest::LogCapture log;
    QorTest::SyncPoints points;
    points.Arm("QorResourceLockServiceClientImplRemote::OwnRecordSeen");
    Server server;
    Instance first(1, server.port, c.known == Case::Seen ? 20ms : 0ms), second(2, server.port, 0ms);
    first.registry.SetStored({record});
    const OperationId logs = first.backEnd.LockRefCountLogs(1);
    if (c.known == Case::Seen) {
      ASSERT_TRUE(points.WaitUntilReached("QorResourceLockServiceClientImplRemote::OwnRecordSeen"));
    } else if (c.known == Case::Told) {
      first.backEnd.OwnRecordStored();
    }
    if (c.stopping) first.backEnd.UnlockRefCountLogs(logs, 1);
    const OperationId written = first.backEnd.LockDatastoreWrite(8, 4);
    QorTest::ClosedPort nowhere;
    ASSERT_TRUE(CutOffUntilSwept(first, server, nowhere));
    c.meanwhile(first, second);

    first.registry.PointAt(server.port);
    OperationId tried{};
    if (c.fenced) {
      EXPECT_THROW(first.backEnd.LockDatastoreWrite(7, 4), QorMisc::ConnectionRefusedException);
      EXPECT_THROW(first.backEnd.TryLockRefCountLogs(5, tried), QorMisc::ConnectionRefusedException);
    } else {
      first.backEnd.UnlockDatastoreWrite(7, first.backEnd.LockDatastoreWrite(7, 4), 4);
      ASSERT_TRUE(first.backEnd.TryLockRefCountLogs(5, tried));
      first.backEnd.UnlockRefCountLogs(tried, 5);
    }
    // Releases go through either way.
    first.backEnd.UnlockDatastoreWrite(8, written, 4);
    tried = {};
    EXPECT_TRUE(second.backEnd.LockDatastoreWriteWithTimeout(8, 4, 3000, tried)) << "a release was held back";
    bool told = false;
    for (const auto& entry : log.Records()) {
      told = told || (entry.severity == QorLogger::LogSeverity::Fatal &&
                      entry.text.find("took this instance's ref-count logs over") != std::string::npos);
    }
    EXPECT_EQ(told, c.fenced);
  }
}

// The lease of an instance's holds: it ends before the lock server, having
// lost the instance, drops them (whether the instance last made a lock call
// or only kept its session alive), and comes back once the instance is back
// and finds every hold still its own. An idle instance keeps it through the
// keep-alive's requests, which the lock server answers without ending the
// connection.
TEST(LockServerTest, TheLeaseEndsBeforeTheHoldsOfAnInstanceCutOffAreDroppedAndComesBackWithIt) {
  struct Case {
    const char* what;
    bool idle;
  };
  for (const Case c : {Case{"a lock call answered last", false}, Case{"idle, kept alive by itself", true}}) {
    SCOPED_TRACE(c.what);
    QorTest::LogCapture log;
    Server server(1s);
    Instance first(1, server.port, 20ms, 1s, 200ms), second(2, server.port, 0ms);
    EXPECT_FALSE(first.backEnd.IsLeaseValid()) << "a lease before any answer";
    const OperationId logs = first.backEnd.LockRefCountLogs(1);
    EXPECT_TRUE(first.backEnd.IsLeaseValid());
    if (c.idle) {
      const size_t before = log.Records().size();
      // Longer than the lease that lock call gave.
      const auto until = std::chrono::steady_clock::now() + 2s;
      QorTest::Eventually([&] { return std::chrono::steady_clock::now() >= until; });
      EXPECT_TRUE(first.backEnd.IsLeaseValid()) << "the keep-alive did not renew the lease";
      const auto records = log.Records();
      for (size_t i = before; i < records.size(); ++i) {
        EXPECT_LT(records[i].severity, QorLogger::LogSeverity::Warning) << records[i].text;
        EXPECT_EQ(records[i].text.find("connecting again"), std::string::npos) << records[i].text;
      }
    } else {
      first.backEnd.UnlockDatastoreWrite(7, first.backEnd.LockDatastoreWrite(7, 4), 4);
    }

    // The lock server's own sweeper, on the real clock: the moment it drops
    // the holds is the latest the lease may end. The hit is counted, and the
    // wait ends, before the callback runs: its look is awaited on its own.
    QorTest::SyncPoints points;
    enum Look : int { NotYet, Valid, Ended };
    std::atomic<int> leaseAtDrop{NotYet};
    points.SetCallback("LockServerCallsWrapper::DropsClient",
                       [&] { leaseAtDrop = first.backEnd.IsLeaseValid() ? Valid : Ended; });
    points.Arm("LockServerCallsWrapper::DropsClient");
    QorTest::ClosedPort nowhere;
    first.registry.PointAt(nowhere.Port());
    first.client.CloseAllConnections();
    ASSERT_TRUE(points.WaitUntilReached("LockServerCallsWrapper::DropsClient"));
    ASSERT_TRUE(QorTest::Eventually([&] { return leaseAtDrop.load() != NotYet; }));
    EXPECT_EQ(leaseAtDrop.load(), Ended) << "the holds went while the instance's holders still counted on them";
    EXPECT_FALSE(first.backEnd.IsLeaseValid());

    first.registry.PointAt(server.port);
    EXPECT_TRUE(QorTest::Eventually([&] { return first.backEnd.IsLeaseValid(); }));
    OperationId tried{};
    EXPECT_FALSE(second.backEnd.TryLockRefCountLogs(1, tried)) << "the instance's logs lock is not its own again";
    first.backEnd.UnlockRefCountLogs(logs, 1);
  }
}

TEST(LockServerTest, AGrantIsAnsweredOnlyOnceItIsStored) {
  LockServerTestSupport::MemoryHoldStore holds;
  Server server(30s, &holds);
  RawSession raw(server.port, 1);
  holds.Refuse(true);
  const OperationId held = QorCore::QorResourceLock::NewOperationId();
  auto reply = std::async(std::launch::async,
                          [&] { return raw.Send(LsWire::LockResourceWTimeout, WriteOf(u"7", 1, 10, held)); });
  // The grant was tried to be stored and, after the journal's pause, tried
  // again: a grant answered before it was stored has had that pause to arrive.
  ASSERT_TRUE(QorTest::Eventually([&] { return holds.Writes() >= 2; })) << "the grant was never tried again";
  EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(holds.HoldsOf(2, u"7").empty());
  holds.Refuse(false);
  EXPECT_EQ(int32_t{reply.get().second.Status}, 1);
  EXPECT_EQ(holds.HoldsOf(2, u"7").size(), 1u);
  EXPECT_EQ(int32_t{raw.Send(LsWire::UnlockResource, WriteOf(u"7", 1, 10, held)).second.Status}, 1);
  EXPECT_TRUE(holds.HoldsOf(2, u"7").empty());
}

TEST(LockServerTest, RepliesCarryTheStatusOrTheFailureOfEachOperation) {
  Server server;
  RawSession one(server.port, 1), two(server.port, 2);
  const OperationId held = QorCore::QorResourceLock::NewOperationId();
  auto [header, reply] = one.Send(LsWire::LockResourceWTimeout, WriteOf(u"7", 1, 10, held));
  EXPECT_EQ(int64_t{header.Result}, 0);
  EXPECT_EQ(uint64_t{header.PayloadSize}, 28u);
  EXPECT_EQ(int32_t{reply.Status}, 1);
  EXPECT_EQ(OperationId(reply.OperationId), held);

  struct Case {
    const char* what;
    int32_t operation;
    int32_t timeout;
    int32_t status;
    int64_t error;
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {
      {"a lock waits its Timeout, then not granted yet", LsWire::LockResourceWTimeout, 150, 3, 0, 150ms},
      {"a try-lock is refused", LsWire::TryLockResource, 10, 2, 0, 0ms},
      // The hold is the other client's: the lock table's failure (7) fills both.
      {"an unlock of another's hold fails", LsWire::UnlockResource, 10, 0, QorDataStructs::QorInvalidOperation, 0ms},
  };
  for (const Case& c : cases) {
    const OperationId id = c.operation == LsWire::UnlockResource ? held : QorCore::QorResourceLock::NewOperationId();
    const auto start = std::chrono::steady_clock::now();
    auto [h, r] = two.Send(c.operation, WriteOf(u"7", 2, c.timeout, id));
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast) << c.what;
    EXPECT_EQ(int64_t{h.Result}, c.error) << c.what;
    EXPECT_EQ(int32_t{r.Status}, c.status) << c.what;
    EXPECT_EQ(int64_t{r.ErrorCode}, c.error) << c.what;
    EXPECT_EQ(OperationId(r.OperationId), id) << c.what;
  }
  const auto unlocked = one.Send(LsWire::UnlockResource, WriteOf(u"7", 1, 10, held));
  EXPECT_EQ(int32_t{unlocked.second.Status}, 1);
}

TEST(LockServerTest, RequestsThatDoNotNameTheirConnectionsClientOrDoNotFitAreRefused) {
  Server server;
  struct Case {
    const char* what;
    uint8_t handshake;
    uint8_t named;
    size_t payloadSize;
    bool terminated;
    int32_t lockType;
  };
  const Case cases[] = {
      {"another instance's id", 1, 2, 125, true, 2},
      {"a connection of no instance", LsWire::RemoteClientServiceId, LsWire::RemoteClientServiceId, 125, true, 2},
      {"a short payload", 1, 1, 124, true, 2},
      {"a long payload", 1, 1, 126, true, 2},
      {"a name without its zero", 1, 1, 125, false, 2},
      {"no lock type", 1, 1, 125, true, 0},
      {"a lock type no request has", 1, 1, 125, true, 3},
      {"a negative lock type", 1, 1, 125, true, -1},
  };
  for (const Case& c : cases) {
    auto request = WriteOf(u"7", c.named, 10, QorCore::QorResourceLock::NewOperationId());
    if (!c.terminated) std::fill(std::begin(request.ResourceName), std::end(request.ResourceName), u'x');
    request.LockType = c.lockType;
    for (const int32_t operation : {LsWire::LockResourceWTimeout, LsWire::TryLockResource}) {
      RawSession raw(server.port, c.handshake);
      auto [header, reply] = raw.Send(operation, request, c.payloadSize);
      EXPECT_EQ(int64_t{header.Result}, QorDataStructs::QorRemotingInvalidRequest) << c.what << " " << operation;
      EXPECT_EQ(uint64_t{header.PayloadSize}, 0u) << c.what;
    }
  }
  // Nothing was locked by any of them.
  RawSession other(server.port, 3);
  auto [header, reply] =
      other.Send(LsWire::TryLockResource, WriteOf(u"7", 3, 10, QorCore::QorResourceLock::NewOperationId()));
  EXPECT_EQ(int32_t{reply.Status}, 1);
}

TEST(LockServerTest, StopInstanceFromLoopbackIsAnsweredAndStopsTheServer) {
  Server server;
  RawSession raw(server.port, LsWire::RemoteClientServiceId);
  const auto header = raw.StopInstance();
  EXPECT_EQ(int64_t{header.Result}, 0);
  EXPECT_EQ(int32_t{header.Operation}, LsWire::StopInstance);
  // The stop runs once the answer is out.
  EXPECT_TRUE(server.WaitForStops(1));

  // The back-end's own stop request reaches it the same way.
  Instance instance(1, server.port);
  instance.backEnd.StopLockServiceInstance();
  EXPECT_TRUE(server.WaitForStops(2));
}

TEST(LockServerTest, CommandLine) {
  using QorLockServer::LockServerCommandLine;
  struct Accepted {
    std::vector<std::string> arguments;
    int port;
    std::string table;
    uint32_t grace;
  };
  const Accepted accepted[] = {
      {{"--port", "7000", "--instance-table", "QorInstances", "--grace-seconds", "30"}, 7000, "QorInstances", 30},
      {{"--port", "7000", "--grace-seconds", "31"}, 7000, "", 31},
      {{"--port", "1"}, 1, "", 30},
      {{"--grace-seconds", "86400", "--port", "65535"}, 65535, "", 86400},
      {{"--port=7001", "--instance-table=Qor"}, 7001, "Qor", 30},
  };
  for (const Accepted& c : accepted) {
    const auto parsed = LockServerCommandLine::Parse(c.arguments);
    EXPECT_EQ(parsed.Port, c.port) << c.arguments.front();
    EXPECT_EQ(parsed.InstanceTable, c.table) << c.arguments.front();
    EXPECT_EQ(parsed.GraceSeconds, c.grace) << c.arguments.front();
  }

  struct Refused {
    std::vector<std::string> arguments;
    const char* named;  // the option or word the error names
  };
  const Refused refused[] = {
      {{}, "--port"},
      {{"--grace-seconds", "30"}, "--port"},
      {{"--port"}, "--port"},
      {{"--port", "0"}, "--port"},
      {{"--port", "65536"}, "--port"},
      {{"--port", "-1"}, "--port"},
      {{"--port", "12x"}, "--port"},
      {{"--port", "7000", "--port", "7001"}, "--port"},
      {{"--port", "7000", "--grace-seconds", "0"}, "--grace-seconds"},
      // The instances count on their locks for 30 s after the lock server
      // last answered them: a shorter grace gives away locks they still use.
      {{"--port", "7000", "--grace-seconds", "1"}, "--grace-seconds"},
      {{"--port", "7000", "--grace-seconds", "29"}, "--grace-seconds"},
      {{"--port", "7000", "--grace-seconds", "86401"}, "--grace-seconds"},
      {{"--port", "7000", "--instance-table", ""}, "--instance-table"},
      {{"--port", "7000", "--instance-table"}, "--instance-table"},
      {{"--port", "7000", "--verbose"}, "--verbose"},
      // No abbreviations: "--grace" might mean another option one day.
      {{"--por", "7000"}, "--por"},
      {{"--port", "7000", "--grace", "5"}, "--grace"},
      {{"--port", "7000", "QorInstances"}, "QorInstances"},
      {{"--help"}, "--help"},
  };
  for (const Refused& c : refused) {
    try {
      LockServerCommandLine::Parse(c.arguments);
      ADD_FAILURE() << "accepted: " << c.named << " " << c.arguments.size();
    } catch (const QorMisc::ArgumentException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid argument '") + c.named + "'") << c.arguments.size();
    }
  }
  EXPECT_NE(std::string(LockServerCommandLine::Usage()).find("--port <p>"), std::string::npos);
}

// A bad command line stops the program at once with status 2, the error and
// the usage on stderr; a grace period too short for the instances' locks
// shows the range it must be in.
TEST(LockServerTest, TheProgramRefusesABadCommandLineWithStatusTwo) {
  struct Case {
    const char* Option;
    const char* Value;
    const char* Shown;
  };
  for (const Case& c : {Case{"--grace", "5", "usage: qor_lock_server --port <p>"},
                        Case{"--grace-seconds", "10", "--grace-seconds: 30 to 86400"}}) {
    SCOPED_TRACE(c.Option);
    const char* argv[] = {QOR_LOCK_SERVER_PROGRAM, "--port", "7000", c.Option, c.Value, nullptr};
    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    ::posix_spawn_file_actions_addclose(&actions, errors[0]);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, QOR_LOCK_SERVER_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(errors[0], buffer, sizeof(buffer))) > 0;)
      text.append(buffer, static_cast<size_t>(got));
    ::close(errors[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(text.find(std::string("qor_lock_server: Invalid argument '") + c.Option + "'"), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.Shown), std::string::npos) << text;
  }
}

TEST(LockServerTest, TheProgramServesUntilStopInstanceAndExitsCleanly) {
  const int port = RemotingTest::FreePort();
  const std::string portText = std::to_string(port);
  const char* argv[] = {QOR_LOCK_SERVER_PROGRAM, "--port", portText.c_str(), "--grace-seconds", "30", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, QOR_LOCK_SERVER_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::unique_ptr<RawSession> raw;
  QorTest::Eventually([&] {
    try {
      raw = std::make_unique<RawSession>(port, 1);
    } catch (const std::exception&) {
    }
    return raw != nullptr;
  });
  if (!raw) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "qor_lock_server did not listen on port " << port;
  }
  auto [lockHeader, lockReply] =
      raw->Send(LsWire::LockResourceWTimeout, WriteOf(u"7", 1, 10, QorCore::QorResourceLock::NewOperationId()));
  EXPECT_EQ(int32_t{lockReply.Status}, 1);
  EXPECT_EQ(int64_t{raw->StopInstance().Result}, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
