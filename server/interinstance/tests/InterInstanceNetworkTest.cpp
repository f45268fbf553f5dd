// Instances talking over loopback: real clients, listeners and dispatchers,
// with fakes for the registry, the ref-count logs and the metadata cache.

#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/handles/RefCountLogsLock.h"
#include "server/coordination/interinstance/InterInstanceCommunicationClient.h"
#include "server/coordination/interinstance/QorInterInstanceCommunicationException.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/coordination/locks/ResourceLockReaderWriterEmpty.h"
#include "server/coordination/messages/CompactionNotificationRequest.h"
#include "server/coordination/messages/CompactionNotificationResponse.h"
#include "server/coordination/messages/InstanceNotificationResponse.h"
#include "server/coordination/tests/CoordinationFakes.h"
#include "server/coordination/tests/LockTestSupport.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/interinstance/CallsWrapper.h"
#include "server/interinstance/InterInstanceCommunicationServer.h"
#include "server/interinstance/InterInstanceCommunicationService.h"
#include "server/interinstance/LocalCommunicationClient.h"
#include "server/remoting/client/RemoteClient.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/wire/HandshakeRequestHeader.h"
#include "server/remoting/listener/CallsWrapperBase.h"
#include "server/remoting/listener/RemoteServer.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/interinstance/tests/InterInstanceTestWiring.h"
#include "tests/fakes/FakeMetadataCache.h"
#include "tests/fakes/FakeRefCountLogService.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace InterInstanceNetworkTest {

using namespace QorCore::InterInstanceCommunication;
using QorCore::QorResourceLock::QorResourceLockServiceClient;
using QorRemoteCommon::Remoting::RemoteClient;
using QorRemoteCommon::Remoting::RemotingException;
namespace Net = QorRemoteCommon::OverNetworkStructures;
namespace Answer = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication;
using Clock = std::chrono::steady_clock;

using QorTest::Eventually;

// Two connection attempts a millisecond apart, where production makes five
// two seconds apart.
InterInstanceCommunicationClient::Options FastConnects() {
  InterInstanceCommunicationClient::Options options;
  options.ConnectAttempts = 2;
  options.ConnectPause = std::chrono::milliseconds(1);
  return options;
}

// One server instance: its services, its inter-instance client and, when
// asked, its listener on a free loopback port. Each service is declared after
// what it uses, so that each ends before it; the inter-instance rig ends
// first, its listener before the rest.
struct Instance {
  Instance(uint8_t id, bool listen, RemoteClient& transport,
           InterInstanceCommunicationClient::Options options = FastConnects())
      : Id(id), Registry(std::make_shared<QorTest::FakeInstanceInfoProvider>(id)) {
    auto backEnd = LockBackEnd;
    LockClient = std::make_unique<QorResourceLockServiceClient>(
        QorCore::QorResourceLock::QorResourceLockServiceClientServices{Registry.get()}, 48,
        [backEnd](uint32_t, QorMisc::IInstanceInfoProvider*) {
          return std::make_unique<QorTest::RecordingLockBackEnd>(backEnd);
        });
    LockClient->SwitchToSingleInstanceMode();
    options.Transport = &transport;
    Rig = std::make_unique<QorTest::InterInstanceRig>(
        id, QorTest::InterInstanceRig::Uses{*Registry, *LockClient, LockTable, *Cache, RefCountLogs.get()}, options);
    if (listen) {
      Port = RemotingTest::FreePort();
      Rig->Listen(Port);
    }
  }

  QorMisc::ServiceConfig Record() const { return {static_cast<uint32_t>(Port), "127.0.0.1", Id}; }
  InterInstanceCommunicationClient& Client() { return Rig->Client; }
  // The holder of datastore `id`'s compaction lock, 0 when nobody holds it.
  int WriteHolder(uint64_t id) {
    auto context = QorTest::ContextOf(LockTable, {::QorResourceLock::DecimalResourceName(id), 2});
    if (!context) return 0;
    std::lock_guard lock(context->Mutex());
    for (uint8_t service : {3, 4, 5, 6, 252}) {
      if (context->FindClient(QorTest::MakeClient(service)) != nullptr) return service;
    }
    return -1;
  }

  uint8_t Id;
  int Port = 0;
  std::shared_ptr<QorTest::FakeInstanceInfoProvider> Registry;
  std::shared_ptr<QorTest::FakeRefCountLogService> RefCountLogs = std::make_shared<QorTest::FakeRefCountLogService>();
  std::shared_ptr<QorTest::FakeMetadataCache> Cache = std::make_shared<QorTest::FakeMetadataCache>();
  std::shared_ptr<QorTest::RecordingLockBackEnd::Shared> LockBackEnd =
      std::make_shared<QorTest::RecordingLockBackEnd::Shared>();
  std::unique_ptr<QorResourceLockServiceClient> LockClient;
  ::QorResourceLock::ResourceLockReaderWriterEmpty LockMirror;
  ::QorResourceLock::ResourceLockContainer LockTable{LockMirror, 100};
  std::unique_ptr<QorTest::InterInstanceRig> Rig;
};

// Lists each instance in the other's registry.
void Introduce(Instance& first, Instance& second) {
  auto add = [](Instance& to, const Instance& whom) {
    auto stored = to.Registry->GetServiceConfigs();
    stored.push_back(whom.Record());
    to.Registry->SetStored(stored);
    to.Registry->ReloadServiceConfigs();
  };
  add(first, second);
  add(second, first);
}

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { QorMisc::Concurrency::AcquireGlobalThreadPool(8); }
  void TearDown() override { QorMisc::Concurrency::ReleaseGlobalThreadPool(); }

  // A raw request over its own session; returns the reply header and payload.
  static Net::ResponseHeaderCommon Send(RemoteClient& transport, const Net::SessionId& session, int32_t operation,
                                        uint8_t serviceId, const std::vector<uint8_t>& payload,
                                        std::vector<uint8_t>& replyPayload) {
    Net::RequestHeaderCommon header(session, operation, serviceId, payload.size());
    std::vector<uint8_t> request(sizeof(header));
    std::memcpy(request.data(), &header, sizeof(header));
    request.insert(request.end(), payload.begin(), payload.end());
    auto remote = transport.GetRemoteContextInternal(session);
    remote->SendRequest(request);
    Net::ResponseHeaderCommon reply;
    remote->ReadReponseHeader(reply);
    replyPayload.clear();
    remote->ReadResponsePayload(reply, replyPayload, 1024);
    return reply;
  }
  static std::vector<uint8_t> LockRequest(uint8_t serviceId, uint64_t datastoreId, const Net::SessionId& operationId,
                                          int32_t reason = 0) {
    Net::CompactionNotificationRequest request;
    request.ClientId = Net::ClientId(serviceId, Net::ParseClientAddress("10.9.9.9"), 3);
    request.OperationId = operationId;
    request.DatastoreId = datastoreId;
    request.Reason = reason;
    std::vector<uint8_t> bytes(sizeof(request));
    std::memcpy(bytes.data(), &request, sizeof(request));
    return bytes;
  }

  RemoteClient transport_{std::chrono::milliseconds(2000)};
};

TEST(NextRetryDelayTest, DoublesBelowTwoSecondsThenStartsAgain) {
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {{0, 1}, {1, 2}, {4, 8}, {512, 1024}, {1024, 1}, {999, 1998},
                                                            {1000, 1}, {4096, 1}};
  for (const auto& [given, next] : cases) {
    EXPECT_EQ(InterInstanceCommunicationClient::NextRetryDelay(given), next) << given;
  }
}

TEST_F(NetworkTest, APeersListenerLocksItsDatastoreForAnotherInstance) {
  Instance local(3, false, transport_);
  Instance peer(6, true, transport_);
  Introduce(local, peer);

  const auto notice = local.Client().NotifyDatastoreIsGoingToBeCompacted(7);
  EXPECT_EQ(peer.WriteHolder(7), 3);
  EXPECT_EQ(local.WriteHolder(7), 252);
  ASSERT_EQ(local.Client().GetPeers().size(), 1u);
  EXPECT_EQ(peer.Rig->Listener->SessionsCount(), 1u);

  // A finished notice releases everywhere; a reason of 0 too (it used to lock again).
  local.Client().NotifyDatastoreCompactionFinished(7, notice, 0);
  EXPECT_EQ(peer.WriteHolder(7), 0);
  EXPECT_EQ(local.WriteHolder(7), 0);

  // Reason 1 (records erased) drops the peer's cached metadata, 2 does not.
  for (const auto& [reason, dropped] : std::vector<std::pair<int32_t, bool>>{{2, false}, {1, true}}) {
    const auto again = local.Client().NotifyDatastoreIsGoingToBeCompacted(9);
    local.Client().NotifyDatastoreCompactionFinished(9, again, reason);
    const auto removed = peer.Cache->Removed();
    EXPECT_EQ(std::count(removed.begin(), removed.end(), 9u) == 1, dropped) << reason;
    EXPECT_EQ(peer.WriteHolder(9), 0);
  }
}

TEST_F(NetworkTest, TheDispatcherAnswersOnlyForTheConnectionsOwnInstance) {
  Instance peer(6, true, transport_);
  peer.Registry->SetStored({{1, "127.0.0.1", 3}, {1, "127.0.0.1", 5}, {1, "10.0.0.4", 4}});
  peer.Registry->ReloadServiceConfigs();

  // Handshakes of ids that are not listed instances at their address are refused with 51.
  for (uint8_t refused : {252, 250, 255, 9, 4}) {
    try {
      transport_.CreateConnectionInternal("127.0.0.1", peer.Port, 1, refused);
      ADD_FAILURE() << "admitted " << static_cast<int>(refused);
    } catch (const RemotingException& e) {
      EXPECT_EQ(static_cast<int>(e.GetErrorCode()), 51) << static_cast<int>(refused);
    }
  }

  const auto first = transport_.CreateConnectionInternal("127.0.0.1", peer.Port, 2, 3);
  const auto second = transport_.CreateConnectionInternal("127.0.0.1", peer.Port, 1, 5);
  std::vector<uint8_t> reply;
  const auto operation = ::QorResourceLock::NewOperationId();
  auto header = Send(transport_, first, 27, 3, LockRequest(3, 7, operation), reply);
  EXPECT_EQ(+header.Result, 0);
  ASSERT_EQ(+header.PayloadSize, 28u);
  Net::CompactionNotificationResponse granted;
  std::memcpy(&granted, reply.data(), sizeof(granted));
  EXPECT_EQ(granted.OperationId, operation);
  EXPECT_EQ(+granted.ErrorCode, 0);
  EXPECT_EQ(+granted.Result, Answer::WenkOk);

  // Another instance is told to ask again, and gets nothing.
  header = Send(transport_, second, 27, 5, LockRequest(5, 7, ::QorResourceLock::NewOperationId()), reply);
  Net::CompactionNotificationResponse busy;
  std::memcpy(&busy, reply.data(), sizeof(busy));
  EXPECT_EQ(+busy.Result, Answer::WenkNotGrantedYet);
  EXPECT_EQ(peer.WriteHolder(7), 3);

  // Malformed or foreign requests: 51, and the socket goes on serving.
  struct Case {
    int32_t Operation;
    uint8_t HeaderService;
    std::vector<uint8_t> Payload;
  };
  Net::ClientId foreign(5, Net::ClientAddress{}, 7);
  std::vector<uint8_t> foreignBytes(sizeof(foreign));
  std::memcpy(foreignBytes.data(), &foreign, sizeof(foreign));
  const std::vector<Case> refusals = {{29, 3, std::vector<uint8_t>(32)},
                                      {26, 3, {}},
                                      {27, 3, LockRequest(5, 8, ::QorResourceLock::NewOperationId())},
                                      {28, 5, LockRequest(3, 7, operation)},
                                      {30, 3, foreignBytes}};
  for (const auto& refusal : refusals) {
    header = Send(transport_, first, refusal.Operation, refusal.HeaderService, refusal.Payload, reply);
    EXPECT_EQ(+header.Result, 51) << refusal.Operation;
  }
  EXPECT_EQ(peer.WriteHolder(7), 3);
  EXPECT_EQ(peer.WriteHolder(8), 0);

  // The reply to 29 carries the address the listener saw, not the one given.
  Net::ClientId self(3, Net::ParseClientAddress("10.1.2.3"), 7);
  std::vector<uint8_t> selfBytes(sizeof(self));
  std::memcpy(selfBytes.data(), &self, sizeof(self));
  header = Send(transport_, first, 29, 3, selfBytes, reply);
  ASSERT_EQ(+header.PayloadSize, 41u);
  Net::InstanceNotificationResponse started;
  std::memcpy(&started, reply.data(), sizeof(started));
  EXPECT_EQ(Net::ClientAddressToText(started.ClientId.Address), "127.0.0.1");
}

// A listed instance whose own port does not answer sends forty start notices
// at once, each of which would have this instance connect back to it with
// the production attempts (five, two seconds apart). Its other requests are
// still answered at once, and the services stop without sitting the attempts
// out.
TEST_F(NetworkTest, StartNoticesOfAnUnreachablePeerStallNeitherTheListenerNorTheStop) {
  const QorTest::ClosedPort closed;
  InterInstanceCommunicationClient::Options production;
  auto local = std::make_unique<Instance>(3, true, transport_, production);
  local->Registry->SetStored({{static_cast<uint32_t>(closed.Port()), "127.0.0.1", 6}, {1, "127.0.0.1", 5}});
  local->Registry->ReloadServiceConfigs();
  constexpr int kNotices = 40;
  const auto flood = transport_.CreateConnectionInternal("127.0.0.1", local->Port, kNotices, 6);
  const auto other = transport_.CreateConnectionInternal("127.0.0.1", local->Port, 1, 5);
  Net::ClientId self(6, Net::ClientAddress{}, 7);
  std::vector<uint8_t> selfBytes(sizeof(self));
  std::memcpy(selfBytes.data(), &self, sizeof(self));

  std::atomic<int> answered{0};
  std::vector<std::future<void>> notices;
  for (int i = 0; i < kNotices; ++i) {
    notices.push_back(std::async(std::launch::async, [&] {
      std::vector<uint8_t> reply;
      try {
        Send(transport_, flood, 29, 6, selfBytes, reply);
        ++answered;
      } catch (const std::exception&) {
        // The stop ends the one still connecting.
      }
    }));
  }
  // All but the one making the attempts come back without waiting for them.
  EXPECT_TRUE(Eventually([&] { return answered.load() >= kNotices - 1; }));

  for (uint64_t datastore = 10; datastore < 15; ++datastore) {
    std::vector<uint8_t> reply;
    const auto start = Clock::now();
    const auto header = Send(transport_, other, 27, 5, LockRequest(5, datastore, ::QorResourceLock::NewOperationId()), reply);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << datastore;
    EXPECT_EQ(+header.Result, 0);
  }

  const auto stopping = Clock::now();
  local.reset();
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(15));
  for (auto& notice : notices) notice.get();
  transport_.CloseConnectionInternal(flood);
  transport_.CloseConnectionInternal(other);
}

// A stranger's handshakes cannot make the instance query its registry at
// will: refusals reload it at most once a second.
TEST_F(NetworkTest, RefusedHandshakesReloadTheRegistryAtMostOnceASecond) {
  Instance local(3, true, transport_);
  const int before = local.Registry->reloads;
  const auto start = Clock::now();
  for (int i = 0; i < 30; ++i) {
    EXPECT_THROW(transport_.CreateConnectionInternal("127.0.0.1", local.Port, 1, 9), RemotingException);
  }
  // The reloads run in the background: the first one may still be on its way.
  EXPECT_TRUE(Eventually([&] { return local.Registry->reloads - before >= 1; }));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_LE(local.Registry->reloads - before, 1 + seconds);

  // A peer listed meanwhile is admitted once the second is over.
  local.Registry->SetStored({{1, "127.0.0.1", 9}});
  Net::SessionId session{};
  EXPECT_TRUE(Eventually([&] {
    try {
      session = transport_.CreateConnectionInternal("127.0.0.1", local.Port, 1, 9);
      return true;
    } catch (const RemotingException&) {
      return false;
    }
  }));
  if (!session.is_nil()) transport_.CloseConnectionInternal(session);
}

TEST_F(NetworkTest, APeerThatGoesAwayLosesEveryLockItHeld) {
  Instance peer(6, true, transport_);
  peer.Registry->SetStored({{1, "127.0.0.1", 5}});
  peer.Registry->ReloadServiceConfigs();
  const auto session = transport_.CreateConnectionInternal("127.0.0.1", peer.Port, 2, 5);
  std::vector<uint8_t> reply;
  for (uint64_t datastore : {7, 9}) {
    EXPECT_EQ(+Send(transport_, session, 27, 5, LockRequest(5, datastore, ::QorResourceLock::NewOperationId()), reply)
                   .Result,
              0);
  }
  transport_.CloseConnectionInternal(session);
  EXPECT_TRUE(Eventually([&] { return peer.WriteHolder(7) == 0 && peer.WriteHolder(9) == 0; }));
  EXPECT_TRUE(Eventually([&] { return peer.RefCountLogs->Resumed() == std::vector<uint64_t>({7, 9}); }));
}

// The interleaving a reconnecting instance makes: its new session is filed
// and used before the old one is closed (or before the peer's report of the
// old one's end has run on a busy call thread). The end of the old session
// must not take what was granted over the new one.
TEST_F(NetworkTest, TheEndOfAnOlderSessionLeavesWhatANewerOneWasGranted) {
  QorTest::SyncPoints points;
  points.Arm("InterInstanceCommunication::CallsWrapper::SessionEnded");
  Instance peer(6, true, transport_);
  peer.Registry->SetStored({{1, "127.0.0.1", 5}});
  peer.Registry->ReloadServiceConfigs();
  const auto older = transport_.CreateConnectionInternal("127.0.0.1", peer.Port, 1, 5);
  const auto newer = transport_.CreateConnectionInternal("127.0.0.1", peer.Port, 1, 5);
  std::vector<uint8_t> reply;
  ASSERT_EQ(+Send(transport_, newer, 27, 5, LockRequest(5, 7, ::QorResourceLock::NewOperationId()), reply).Result,
            0);
  ASSERT_EQ(peer.WriteHolder(7), 5);

  transport_.CloseConnectionInternal(older);
  ASSERT_TRUE(points.WaitUntilReached("InterInstanceCommunication::CallsWrapper::SessionEnded"));
  EXPECT_EQ(peer.WriteHolder(7), 5);
  EXPECT_TRUE(peer.RefCountLogs->Resumed().empty());
  transport_.CloseConnectionInternal(newer);
}

// A restarted instance's new session connects before the end of its dead
// predecessor's session is handled: that end still releases what the dead
// process was granted, and only that.
TEST_F(NetworkTest, TheEndOfADeadProcesssSessionReleasesWhatItWasGrantedOverIt) {
  QorTest::SyncPoints points;
  points.Arm("InterInstanceCommunication::CallsWrapper::SessionEnded");
  Instance peer(6, true, transport_);
  peer.Registry->SetStored({{1, "127.0.0.1", 5}});
  peer.Registry->ReloadServiceConfigs();
  const auto dead = transport_.CreateConnectionInternal("127.0.0.1", peer.Port, 1, 5);
  std::vector<uint8_t> reply;
  ASSERT_EQ(+Send(transport_, dead, 27, 5, LockRequest(5, 9, ::QorResourceLock::NewOperationId()), reply).Result, 0);
  const auto restarted = transport_.CreateConnectionInternal("127.0.0.1", peer.Port, 1, 5);
  ASSERT_EQ(+Send(transport_, restarted, 27, 5, LockRequest(5, 7, ::QorResourceLock::NewOperationId()), reply).Result,
            0);

  transport_.CloseConnectionInternal(dead);
  ASSERT_TRUE(points.WaitUntilReached("InterInstanceCommunication::CallsWrapper::SessionEnded"));
  EXPECT_EQ(peer.WriteHolder(9), 0);
  EXPECT_EQ(peer.WriteHolder(7), 5);
  EXPECT_EQ(peer.RefCountLogs->Resumed(), std::vector<uint64_t>({9}));
  transport_.CloseConnectionInternal(restarted);
  EXPECT_TRUE(Eventually([&] { return peer.WriteHolder(7) == 0; }));
  EXPECT_TRUE(Eventually([&] { return peer.RefCountLogs->Resumed() == std::vector<uint64_t>({9, 7}); }));
}

// The network breaks under a notice still being served: the end of its
// session is handled before the grant is recorded, so that its session's
// first end cannot release it, and its reply is lost with the connection.
class GrantAfterSessionEndTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    points_.Arm("InterInstanceCommunication::CallsWrapper::SessionEnded");
    peer_ = std::make_unique<Instance>(6, true, transport_);
    peer_->Registry->SetStored({{1, "127.0.0.1", 5}, {1, "127.0.0.1", 4}});
    peer_->Registry->ReloadServiceConfigs();
  }
  void TearDown() override {
    peer_.reset();
    NetworkTest::TearDown();
  }

  // Instance 5's notice for datastore 7, granted over a session of two
  // sockets after the end of that session was handled; both sockets are gone
  // when it returns.
  void GrantNoticeAfterItsSessionsEnd() {
    std::vector<uint8_t> reply;
    // Instance 4 holds datastore 7, so the notice of instance 5 waits in the handler.
    const auto holder = transport_.CreateConnectionInternal("127.0.0.1", peer_->Port, 1, 4);
    const auto held = ::QorResourceLock::NewOperationId();
    ASSERT_EQ(+Send(transport_, holder, 27, 4, LockRequest(4, 7, held), reply).Result, 0);

    const auto broken = RemotingTest::SessionOf(3);
    RemotingTest::RawSocket serving(peer_->Port), idle(peer_->Port);
    ASSERT_EQ(serving.Handshake(broken, 5), std::optional<uint64_t>(0));
    ASSERT_EQ(idle.Handshake(broken, 5), std::optional<uint64_t>(0));
    auto request = LockRequest(5, 7, notice_);
    Net::CompactionNotificationRequest body;
    std::memcpy(&body, request.data(), sizeof(body));
    body.WaitMs = 0;  // waits in the handler until instance 4 lets go (at most LongestNoticeWait)
    std::memcpy(request.data(), &body, sizeof(body));
    ASSERT_TRUE(serving.SendValue(Net::RequestHeaderCommon(broken, 27, 5, request.size())));
    ASSERT_TRUE(serving.Send(request.data(), request.size()));
    ASSERT_TRUE(Eventually([&] { return QorTest::QueuedWriters(peer_->LockTable, {u"7", 2}) == 1; }));
    idle.Reset();
    ASSERT_TRUE(points_.WaitUntilReached("InterInstanceCommunication::CallsWrapper::SessionEnded"));
    ASSERT_EQ(+Send(transport_, holder, 28, 4, LockRequest(4, 7, held, 2), reply).Result, 0);
    ASSERT_TRUE(Eventually([&] { return peer_->WriteHolder(7) == 5; }));
    serving.Reset();  // the reply is lost with the connection
    transport_.CloseConnectionInternal(holder);
  }

  QorTest::SyncPoints points_;
  std::unique_ptr<Instance> peer_;
  const ::QorResourceLock::OperationId notice_ = ::QorResourceLock::NewOperationId();
};

// The peer asks again over its new session with the same notice; that must
// be granted at once (the hold is its own), or the peer asks for ever.
TEST_F(GrantAfterSessionEndTest, ANoticeAskedAgainIsGrantedOverTheNewSession) {
  ASSERT_NO_FATAL_FAILURE(GrantNoticeAfterItsSessionsEnd());
  std::vector<uint8_t> reply;
  const auto renewed = transport_.CreateConnectionInternal("127.0.0.1", peer_->Port, 1, 5);
  ASSERT_EQ(+Send(transport_, renewed, 27, 5, LockRequest(5, 7, notice_), reply).Result, 0);
  ASSERT_EQ(reply.size(), sizeof(Net::CompactionNotificationResponse));
  Net::CompactionNotificationResponse answer;
  std::memcpy(&answer, reply.data(), sizeof(answer));
  EXPECT_EQ(answer.Result, Answer::WenkOk);
  EXPECT_EQ(peer_->WriteHolder(7), 5);
  // Granted over the new session: its end releases the hold.
  transport_.CloseConnectionInternal(renewed);
  EXPECT_TRUE(Eventually([&] { return peer_->WriteHolder(7) == 0; }));
}

// The peer died with the connection and never comes back: the end of the
// session's last socket releases the hold and resumes the ref-count-log
// work, or both stay for good and this instance's own compaction of the
// datastore waits for ever.
TEST_F(GrantAfterSessionEndTest, TheEndOfTheSessionsLastSocketReleasesTheHold) {
  ASSERT_NO_FATAL_FAILURE(GrantNoticeAfterItsSessionsEnd());
  EXPECT_TRUE(Eventually([&] { return peer_->WriteHolder(7) == 0; }));
  EXPECT_TRUE(Eventually([&] {
    const auto steps = peer_->RefCountLogs->StopsAndResumes();
    return std::any_of(steps.begin(), steps.end(), [](const auto& step) {
      return step.What == "resume" && step.DatastoreId == 7 && step.ServiceId == 5;
    });
  }));
}

// The session's last socket has ended, and while that end is being handled a
// socket of the peer joins the session again and is granted a lock. The
// session lives on with that socket, and so must the grant: releasing it
// would let another instance compact the datastore the peer compacts. The
// joined socket's end releases it.
TEST_F(NetworkTest, ASocketJoiningWhileTheSessionsEndIsHandledKeepsItsGrant) {
  QorTest::SyncPoints points;
  points.Hold("InterInstanceCommunication::CallsWrapper::LastSocketEnding");
  points.Arm("InterInstanceCommunication::CallsWrapper::LastSocketEnded");
  Instance peer(6, true, transport_);
  peer.Registry->SetStored({{1, "127.0.0.1", 5}});
  peer.Registry->ReloadServiceConfigs();
  const auto session = RemotingTest::SessionOf(3);
  const auto lock = [&](RemotingTest::RawSocket& socket, uint64_t datastoreId) {
    const auto request = LockRequest(5, datastoreId, ::QorResourceLock::NewOperationId());
    if (!socket.SendValue(Net::RequestHeaderCommon(session, 27, 5, request.size())) ||
        !socket.Send(request.data(), request.size())) {
      return false;
    }
    const auto header = socket.ReceiveValue<Net::ResponseHeaderCommon>();
    const auto answer = header ? socket.ReceiveValue<Net::CompactionNotificationResponse>() : std::nullopt;
    return answer && answer->Result == Answer::WenkOk;
  };
  RemotingTest::RawSocket first(peer.Port);
  ASSERT_EQ(first.Handshake(session, 5), std::optional<uint64_t>(0));
  ASSERT_TRUE(lock(first, 9));
  first.Reset();
  ASSERT_TRUE(points.WaitUntilReached("InterInstanceCommunication::CallsWrapper::LastSocketEnding"));

  RemotingTest::RawSocket joined(peer.Port);
  ASSERT_EQ(joined.Handshake(session, 5), std::optional<uint64_t>(0));
  ASSERT_TRUE(lock(joined, 7));
  points.Release("InterInstanceCommunication::CallsWrapper::LastSocketEnding");
  ASSERT_TRUE(points.WaitUntilReached("InterInstanceCommunication::CallsWrapper::LastSocketEnded"));
  EXPECT_EQ(peer.WriteHolder(7), 5);
  EXPECT_EQ(peer.RefCountLogs->Resumed(), std::vector<uint64_t>({9}));

  joined.Reset();
  EXPECT_TRUE(Eventually([&] { return peer.WriteHolder(7) == 0; }));
  EXPECT_TRUE(Eventually([&] { return peer.RefCountLogs->Resumed() == std::vector<uint64_t>({9, 7}); }));
}

// A notice's wait comes from the peer: 0, a negative or a huge one (an old
// or misbehaving peer, damaged bytes) must not hold an io thread of the
// listener until a lock that may never be released frees up. The notice is
// answered "not granted yet" after a bounded wait, as for a busy datastore,
// and the peer asks again.
TEST_F(NetworkTest, APeersNoticeHoldsAnIoThreadOnlyForABoundedWait) {
  Instance peer(6, true, transport_);
  peer.Registry->SetStored({{1, "127.0.0.1", 5}, {1, "127.0.0.1", 4}});
  peer.Registry->ReloadServiceConfigs();
  std::vector<uint8_t> reply;
  // Instance 4 holds datastore 7 and never lets go during the requests.
  const auto holder = transport_.CreateConnectionInternal("127.0.0.1", peer.Port, 1, 4);
  const auto held = ::QorResourceLock::NewOperationId();
  ASSERT_EQ(+Send(transport_, holder, 27, 4, LockRequest(4, 7, held), reply).Result, 0);

  const std::vector<int32_t> waits = {0, -1, INT32_MIN, INT32_MAX};
  const auto session = RemotingTest::SessionOf(4);
  std::vector<std::unique_ptr<RemotingTest::RawSocket>> sockets;
  std::vector<::QorResourceLock::OperationId> notices;
  for (const int32_t wait : waits) {
    sockets.push_back(std::make_unique<RemotingTest::RawSocket>(peer.Port));
    ASSERT_EQ(sockets.back()->Handshake(session, 5), std::optional<uint64_t>(0)) << wait;
    notices.push_back(::QorResourceLock::NewOperationId());
    auto request = LockRequest(5, 7, notices.back());
    Net::CompactionNotificationRequest body;
    std::memcpy(&body, request.data(), sizeof(body));
    body.WaitMs = wait;
    std::memcpy(request.data(), &body, sizeof(body));
    ASSERT_TRUE(sockets.back()->SendValue(Net::RequestHeaderCommon(session, 27, 5, request.size())));
    ASSERT_TRUE(sockets.back()->Send(request.data(), request.size()));
  }
  // Each socket gives up on its reply after the test support's patience,
  // well beyond the listener's bound.
  for (size_t i = 0; i < waits.size(); ++i) {
    const auto header = sockets[i]->ReceiveValue<Net::ResponseHeaderCommon>();
    const auto answer = header ? sockets[i]->ReceiveValue<Net::CompactionNotificationResponse>() : std::nullopt;
    EXPECT_TRUE(header.has_value() && answer.has_value()) << "no reply for a wait of " << waits[i];
    if (!header || !answer) continue;
    EXPECT_EQ(+header->Result, 0) << waits[i];
    EXPECT_EQ(answer->OperationId, notices[i]) << waits[i];
    EXPECT_EQ(+answer->Result, Answer::WenkNotGrantedYet) << waits[i];
  }
  EXPECT_EQ(peer.WriteHolder(7), 4);
  // The ref-count-log work, where 0 is without limit too, was waited for
  // within the same bound.
  size_t stops = 0;
  for (const auto& step : peer.RefCountLogs->StopsAndResumes()) {
    if (step.What != "stop" || step.ServiceId != 5) continue;
    ++stops;
    EXPECT_GT(step.WaitMs, 0u);
    EXPECT_LE(step.WaitMs, static_cast<uint32_t>(CallsWrapper::LongestNoticeWait.count()));
  }
  EXPECT_EQ(stops, waits.size());
  // Whatever still waits (the unbounded wait) ends here, so that the test ends.
  peer.LockTable.RemoveClientLocks(QorTest::MakeClient(5));
  sockets.clear();
  transport_.CloseConnectionInternal(holder);
  EXPECT_TRUE(Eventually([&] { return peer.WriteHolder(7) == 0; }));
}

TEST_F(NetworkTest, ANoticeWhoseSessionBreaksCompletesOnceOverTheNewSession) {
  QorTest::SyncPoints points;
  points.Arm("InterInstanceCommunication::CallsWrapper::SessionEnded");
  Instance local(3, false, transport_);
  Instance peer(6, true, transport_);
  Introduce(local, peer);
  auto listed = peer.Registry->GetServiceConfigs();
  listed.push_back({1, "127.0.0.1", 5});
  peer.Registry->SetStored(listed);
  peer.Registry->ReloadServiceConfigs();

  // Instance 5 holds datastore 7 at the peer, so the notice stays in flight,
  // asked again and again, while its session breaks under it.
  const auto other = transport_.CreateConnectionInternal("127.0.0.1", peer.Port, 1, 5);
  const auto otherHold = ::QorResourceLock::NewOperationId();
  std::vector<uint8_t> reply;
  ASSERT_EQ(+Send(transport_, other, 27, 5, LockRequest(5, 7, otherHold), reply).Result, 0);
  auto notice = std::async(std::launch::async, [&] { return local.Client().NotifyDatastoreIsGoingToBeCompacted(7); });
  const auto sessionOfPeer = [&] {
    const auto peers = local.Client().GetPeers();
    return peers.empty() ? Net::SessionId{} : local.Client().SessionOf(peers.front());
  };
  ASSERT_TRUE(Eventually([&] { return !sessionOfPeer().is_nil(); }));
  const auto broken = sessionOfPeer();
  ASSERT_TRUE(Eventually([&] { return peer.Rig->Listener->SessionsCount() == 2; }));
  transport_.CloseConnectionInternal(broken);
  ASSERT_TRUE(Eventually([&] { return !sessionOfPeer().is_nil() && sessionOfPeer() != broken; }));
  ASSERT_EQ(local.Client().GetPeers().size(), 1u);  // the same peer context, its session swapped
  // A notice that ended with its session would have ended at the break, and
  // has had the whole reconnection since to show it; the hold of instance 5
  // keeps a correct one in flight however slow the machine.
  EXPECT_NE(notice.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);

  ASSERT_EQ(+Send(transport_, other, 28, 5, LockRequest(5, 7, otherHold, 2), reply).Result, 0);
  ASSERT_EQ(notice.wait_for(QorTest::kPatience), std::future_status::ready);
  const auto operation = notice.get();
  const auto holdsOnce = [&] {
    auto context = QorTest::ContextOf(peer.LockTable, {u"7", 2});
    if (!context) return false;
    std::lock_guard lock(context->Mutex());
    const auto* holder = context->FindClient(QorTest::MakeClient(3));
    return context->ClientLocks().size() == 1 && holder != nullptr && holder->LocksCount() == 1 &&
           holder->Knows(QorTest::MakeClient(3), operation) && context->AwaitingWriters().empty();
  };
  EXPECT_TRUE(holdsOnce());
  // The end of the broken session reaches the peer whenever it does: the
  // grant made over the new session outlives it.
  EXPECT_TRUE(points.WaitUntilReached("InterInstanceCommunication::CallsWrapper::SessionEnded"));
  EXPECT_TRUE(holdsOnce());
  EXPECT_EQ(peer.Rig->Listener->SessionsCount(), 2u);
  EXPECT_EQ(local.WriteHolder(7), 252);
  // The peer's logs of datastore 7 are held back once for the notice: every
  // other stop was undone.
  const auto balance = [&] {
    int held = 0;
    for (const auto& step : peer.RefCountLogs->StopsAndResumes()) {
      if (step.DatastoreId == 7 && step.ServiceId == 3) held += step.What == "stop" ? 1 : -1;
    }
    return held;
  };
  EXPECT_EQ(balance(), 1);

  local.Client().NotifyDatastoreCompactionFinished(7, operation, 2);
  EXPECT_EQ(peer.WriteHolder(7), 0);
  EXPECT_EQ(local.WriteHolder(7), 0);
  EXPECT_EQ(balance(), 0);
  transport_.CloseConnectionInternal(other);
}

// An instance of a multi-instance deployment stays on the lock server when
// the last other instance stops. On in-process locks it would give up its
// ref-count-logs lock there (a peer that cannot reach it would take its logs
// over while it appends to them), and a new instance whose start notice does
// not reach it would take the same datastore locks at the lock server
// without excluding this instance's.
TEST_F(NetworkTest, NoticesOfPeersComingAndGoingKeepTheInstanceOnTheLockServer) {
  Instance local(3, true, transport_);
  Instance peer(6, true, transport_);
  local.LockClient->SwitchToMultiInstanceMode();
  peer.LockClient->SwitchToMultiInstanceMode();
  QorCore::QorResourceLock::RefCountLogsLock logs(*peer.LockClient, 6);
  logs.lock();
  Introduce(local, peer);

  peer.Client().NotifyOtherInstanceStarted(6);  // its own id: nothing
  EXPECT_TRUE(peer.Client().GetPeers().empty());
  local.Client().BroadcastThisInstanceStarted();
  EXPECT_EQ(peer.Client().GetPeers().size(), 1u);  // connected back to the new instance

  local.Registry->SetStored({});
  peer.Registry->SetStored({});
  local.Client().BroadcastThisInstanceStopping();
  EXPECT_TRUE(peer.Client().GetPeers().empty());
  EXPECT_EQ(peer.LockClient->GetMode(), QorResourceLockServiceClient::MultiInstance);
  const auto calls = peer.LockBackEnd->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "UnlockRefCountLogs 6"), 0)
      << "the instance gave up its logs lock at the lock server";

  // A new instance whose start notice never arrives: this instance's
  // datastore locks still go where the new one takes its own.
  const auto written = peer.LockClient->LockDatastoreWrite(7, 4);
  EXPECT_EQ(peer.LockBackEnd->Calls().back(), "LockDatastoreWrite 7");
  peer.LockClient->UnlockDatastoreWrite(7, written, 4);
  logs.unlock();
}

TEST_F(NetworkTest, AnUnreachablePeerWhoseLogsLockIsFreeIsTakenOver) {
  QorTest::LogCapture log;
  Instance local(3, false, transport_);
  std::vector<uint8_t> processed;
  local.Client().SetNotificationCallback([&processed](uint8_t id) { processed.push_back(id); });

  // A peer listed but never reached: it crashed before this instance (one
  // started after the crash, say) ever had a session with it. Its logs are
  // taken over as those of a peer lost mid-session would be; failing the
  // notice instead would keep every compaction of this instance from
  // succeeding, and the peer's logs from being applied, for as long as its
  // record stays.
  {
    QorTest::ClosedPort closed;
    local.Registry->SetStored({{closed.Port(), "127.0.0.1", 5}});
    local.Registry->ReloadServiceConfigs();
    const auto notice = local.Client().NotifyDatastoreIsGoingToBeCompacted(7);
    EXPECT_EQ(processed, std::vector<uint8_t>{5});
    local.Registry->ReloadServiceConfigs();
    EXPECT_TRUE(local.Registry->GetServiceConfigs().empty());
    EXPECT_EQ(local.WriteHolder(7), 252);
    local.Client().NotifyDatastoreCompactionFinished(7, notice, 2);
    EXPECT_EQ(local.WriteHolder(7), 0);
  }

  // A peer lost once a session exists is taken over in the same way.
  Instance peer(5, true, transport_);
  local.Registry->SetStored({peer.Record()});
  local.Registry->ReloadServiceConfigs();
  peer.Registry->SetStored({local.Record()});
  peer.Registry->ReloadServiceConfigs();
  const auto first = local.Client().NotifyDatastoreIsGoingToBeCompacted(7);
  local.Client().NotifyDatastoreCompactionFinished(7, first, 2);
  peer.Rig->Listener.reset();

  const auto second = local.Client().NotifyDatastoreIsGoingToBeCompacted(8);
  EXPECT_EQ(processed, (std::vector<uint8_t>{5, 5}));
  local.Registry->ReloadServiceConfigs();
  EXPECT_TRUE(local.Registry->GetServiceConfigs().empty());
  EXPECT_EQ(log.Find("QOR instance id 5 removed from table").size(), 2u);
  EXPECT_EQ(local.WriteHolder(8), 252);
  local.Client().NotifyDatastoreCompactionFinished(8, second, 2);
}

// A listed peer this instance cannot reach may have left the registry since
// this instance last read it: another instance took it over first (its logs
// applied, its record removed). Taking it over again would fail every notice
// on the record's removal, as the shared registry fails it, for as long as
// this instance's copy lists the peer. One that is still listed, though under
// another address (started again elsewhere), is no more left out than before:
// with its logs lock held it fails the notice.
TEST_F(NetworkTest, AnUnreachablePeerIsTakenOverOnlyWhileTheRegistryStillListsIt) {
  struct Case {
    const char* Name;
    bool Relisted;
  };
  for (const Case& c : {Case{"taken over by another instance", false}, Case{"listed again elsewhere", true}}) {
    SCOPED_TRACE(c.Name);
    Instance local(3, false, transport_);
    local.LockClient->SwitchToMultiInstanceMode();
    std::vector<uint8_t> processed;
    local.Client().SetNotificationCallback([&processed](uint8_t id) { processed.push_back(id); });
    local.Registry->FailRemovalsOfAbsentRecords(true);
    QorTest::ClosedPort closed;
    local.Registry->SetStored({{closed.Port(), "127.0.0.1", 5}});
    local.Registry->ReloadServiceConfigs();
    QorTest::ClosedPort elsewhere;
    local.Registry->SetStored(c.Relisted ? std::vector<QorMisc::ServiceConfig>{{elsewhere.Port(), "127.0.0.1", 5}}
                                         : std::vector<QorMisc::ServiceConfig>{});
    {
      // The peer started again holds its logs lock.
      std::lock_guard lock(local.LockBackEnd->mutex);
      local.LockBackEnd->tryLockSucceeds = !c.Relisted;
    }

    if (c.Relisted) {
      EXPECT_THROW(local.Client().NotifyDatastoreIsGoingToBeCompacted(7), QorMisc::AggregateException);
      EXPECT_EQ(local.WriteHolder(7), 0);
      continue;
    }
    for (uint64_t datastore : {7, 8}) {
      const auto notice = local.Client().NotifyDatastoreIsGoingToBeCompacted(datastore);
      EXPECT_EQ(local.WriteHolder(datastore), 252);
      local.Client().NotifyDatastoreCompactionFinished(datastore, notice, 2);
    }
    EXPECT_TRUE(processed.empty()) << "the logs of a peer already taken over were processed again";
  }
}

// Logs that cannot be processed are not given up: the notice fails with the
// callback's error, the peer stays listed with its logs lock free, and the
// next notice takes it over.
TEST_F(NetworkTest, AFailedTakeOverLeavesThePeerForTheNextTry) {
  QorTest::LogCapture log;
  Instance local(3, false, transport_);
  local.LockClient->SwitchToMultiInstanceMode();
  Instance peer(5, true, transport_);
  Introduce(local, peer);
  int calls = 0;
  local.Client().SetNotificationCallback([&calls](uint8_t) {
    if (++calls == 1) throw QorMisc::InvalidOperationException("logs unreadable", 78);
  });
  const auto first = local.Client().NotifyDatastoreIsGoingToBeCompacted(7);
  local.Client().NotifyDatastoreCompactionFinished(7, first, 2);
  peer.Rig->Listener.reset();

  try {
    local.Client().NotifyDatastoreIsGoingToBeCompacted(8);
    ADD_FAILURE() << "the notice succeeded";
  } catch (const QorMisc::AggregateException& e) {
    ASSERT_EQ(e.GetInnerExceptions().size(), 1u);
    EXPECT_EQ(static_cast<int>(e.GetInnerExceptions()[0]->GetErrorCode()), 78);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(local.WriteHolder(8), 0);
  local.Registry->ReloadServiceConfigs();
  EXPECT_EQ(local.Registry->GetServiceConfigs().size(), 1u);
  auto backEndCalls = local.LockBackEnd->Calls();
  EXPECT_EQ(std::count(backEndCalls.begin(), backEndCalls.end(), "TryLockRefCountLogs 5"), 1);
  EXPECT_EQ(std::count(backEndCalls.begin(), backEndCalls.end(), "UnlockRefCountLogs 5"), 1);
  EXPECT_EQ(std::count(backEndCalls.begin(), backEndCalls.end(), "UnlockDatastoreNotifyCompaction 8"), 1);

  const auto second = local.Client().NotifyDatastoreIsGoingToBeCompacted(9);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(local.WriteHolder(9), 252);
  local.Registry->ReloadServiceConfigs();
  EXPECT_TRUE(local.Registry->GetServiceConfigs().empty());
  local.Client().NotifyDatastoreCompactionFinished(9, second, 2);
  EXPECT_EQ(log.Find("QOR instance id 5 removed from table").size(), 1u);  // by the second try only
}

// A listener of something other than an instance: every connection gets an
// HTTP answer to its handshake and is closed.
class ForeignListener {
 public:
  ForeignListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        RemotingTest::RawSocket connection(fd, true);
        Net::HandshakeRequestHeader greeting;
        connection.Receive(&greeting, sizeof(greeting));
        const std::string answer = "HTTP/1.1 400 Bad Request\r\n\r\n";
        connection.Send(answer.data(), answer.size());
      }
    });
  }
  ~ForeignListener() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint32_t Port() const { return port_; }

 private:
  int listener_ = -1;
  uint32_t port_ = 0;
  std::thread thread_;
};

// A peer that cannot be reached but still holds its ref-count-logs lock is
// alive: nothing may be compacted behind its back, and no lock stays behind.
// The failure is the transport's own code, whatever answered the connection.
TEST_F(NetworkTest, AnUnreachablePeerThatHoldsItsLogsLockStopsTheCompaction) {
  QorTest::LogCapture log;
  Instance local(3, false, transport_);
  local.LockClient->SwitchToMultiInstanceMode();
  {
    std::lock_guard lock(local.LockBackEnd->mutex);
    local.LockBackEnd->tryLockSucceeds = false;
  }
  std::vector<uint8_t> processed;
  local.Client().SetNotificationCallback([&processed](uint8_t id) { processed.push_back(id); });
  QorTest::ClosedPort closed;
  ForeignListener foreign;

  struct Case {
    const char* Name;
    uint32_t Port;
    uint64_t Datastore;
  };
  for (const Case& unreachable : {Case{"closed port", closed.Port(), 7}, Case{"not an instance", foreign.Port(), 17}}) {
    SCOPED_TRACE(unreachable.Name);
    local.Registry->SetStored({{unreachable.Port, "127.0.0.1", 5}});
    local.Registry->ReloadServiceConfigs();
    try {
      local.Client().NotifyDatastoreIsGoingToBeCompacted(unreachable.Datastore);
      ADD_FAILURE() << "the notice succeeded";
    } catch (const QorMisc::AggregateException& e) {
      ASSERT_EQ(e.GetInnerExceptions().size(), 1u);
      EXPECT_NE(dynamic_cast<const RemotingException*>(e.GetInnerExceptions()[0].get()), nullptr);
      EXPECT_EQ(static_cast<int>(e.GetInnerExceptions()[0]->GetErrorCode()), 50);
      EXPECT_EQ(static_cast<int>(e.GetErrorCode()), 50);
    }
    EXPECT_EQ(local.WriteHolder(unreachable.Datastore), 0);
    EXPECT_TRUE(local.RefCountLogs->StopsAndResumes().empty());
    EXPECT_TRUE(processed.empty());
    local.Registry->ReloadServiceConfigs();
    EXPECT_EQ(local.Registry->GetServiceConfigs().size(), 1u);
    const auto calls = local.LockBackEnd->Calls();
    const std::string id = std::to_string(unreachable.Datastore);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "LockDatastoreNotifyCompaction " + id), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "UnlockDatastoreNotifyCompaction " + id), 1);
  }

  // The local lock is released even when the peers cannot be told.
  const auto operation = ::QorResourceLock::NewOperationId();
  local.Rig->Local.NotifyDatastoreIsGoingToBeCompacted(8, operation);
  EXPECT_EQ(local.WriteHolder(8), 252);
  EXPECT_THROW(local.Client().NotifyDatastoreCompactionFinished(8, operation, 1), QorMisc::AggregateException);
  EXPECT_EQ(local.WriteHolder(8), 0);

  EXPECT_NO_THROW(local.Client().BroadcastThisInstanceStarted());
  EXPECT_EQ(log.Find("Failed to execute NotifyDatastoreIsGoingToBeCompacted. Rollback will happen now").size(), 2u);
}

// A scripted peer: answers operation 27 from a list of results (the last one
// repeats), operation 28 with WenkOk, and records every request.
class ScriptedPeer : public QorRemoteServer::CallsWrapper::CallsWrapperBase {
 public:
  struct Request {
    Net::RequestHeaderCommon Header;
    Net::CompactionNotificationRequest Body;
    Clock::time_point At;
  };
  ScriptedPeer(std::vector<int32_t> results, int64_t errorCode) : results_(std::move(results)), errorCode_(errorCode) {}

  uint64_t AdmitConnection(uint8_t, const boost::asio::ip::tcp::endpoint&) override { return 0; }
  void HandleRemoteCall(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& socket) override {
    CallsWrapperBase::HandleRemoteCall(*socket, QorRemoteServer::CallsWrapper::PayloadRule::Kept(69, "size"));
    Request request{socket->RequestHeader, {}, Clock::now()};
    std::memcpy(&request.Body, socket->Payload.data(), sizeof(request.Body));
    int32_t result = Answer::WenkOk;
    int64_t code = 0;
    {
      std::unique_lock lock(mutex_);
      if (request.Header.Operation == 27) {
        const size_t index = std::min(answered_++, results_.size() - 1);
        result = results_[index];
        code = errorCode_;
      }
      requests_.push_back(request);
      requested_.notify_all();
      requested_.wait(lock, [&] { return held_ != +request.Header.Operation; });
    }
    const Net::ResponseHeaderCommon header(request.Header.SessionId, request.Header.Operation, code,
                                           code != 0 ? 0 : sizeof(Net::CompactionNotificationResponse));
    Net::CompactionNotificationResponse reply;
    reply.OperationId = request.Body.OperationId;
    reply.Result = result;
    Net::NonOwningDataBuffer buffer;
    buffer.PushDataBlock(&header);
    if (code == 0) buffer.PushDataBlock(&reply);
    WriteResponse(*socket, buffer);
  }
  void HandleSocketDisconnected(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>&) override {}

  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Requests of the operation wait for their reply until ReleaseReplies().
  void HoldReplies(int32_t operation) {
    std::lock_guard lock(mutex_);
    held_ = operation;
  }
  void ReleaseReplies() {
    std::lock_guard lock(mutex_);
    held_ = 0;
    requested_.notify_all();
  }
  // True once `count` requests arrived.
  bool WaitForRequests(size_t count) {
    std::unique_lock lock(mutex_);
    return requested_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable requested_;
  int32_t held_ = 0;
  std::vector<int32_t> results_;
  int64_t errorCode_;
  size_t answered_ = 0;
  std::vector<Request> requests_;
};

struct RunningPeer {
  RunningPeer(std::vector<int32_t> results, int64_t errorCode = 0)
      : Wrapper(std::make_shared<ScriptedPeer>(std::move(results), errorCode)),
        Port(RemotingTest::FreePort()),
        Server("127.0.0.1", Port, Wrapper, 2) {}
  // A held reply must not keep the server's io threads from ending.
  ~RunningPeer() { Wrapper->ReleaseReplies(); }
  std::shared_ptr<ScriptedPeer> Wrapper;
  int Port;
  QorRemoteServer::Remoting::RemoteServer Server;
};

TEST_F(NetworkTest, ABusyPeerIsAskedAgainAfterGrowingPauses) {
  Instance local(3, false, transport_);
  RunningPeer peer({Answer::WenkNotGrantedYet, Answer::WenkNotGrantedYet, Answer::WenkNotGrantedYet, Answer::WenkOk});
  local.Registry->SetStored({{static_cast<uint32_t>(peer.Port), "127.0.0.1", 6}});
  local.Registry->ReloadServiceConfigs();

  const auto notice = local.Client().NotifyDatastoreIsGoingToBeCompacted(7);
  const auto requests = peer.Wrapper->Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(+request.Header.Operation, 27);
    EXPECT_EQ(+request.Header.ServiceId, 3);
    EXPECT_EQ(+request.Header.PayloadSize, 69u);
    EXPECT_EQ(+request.Body.OperationNumber, 1u);
    EXPECT_EQ(+request.Body.ClientId.ServiceId, 3);
    EXPECT_EQ(+request.Body.ClientId.Kind, 3u);
    EXPECT_TRUE(request.Body.ClientId.Address == Net::ClientAddress{});
    EXPECT_EQ(+request.Body.WaitMs, 10);
    EXPECT_EQ(+request.Body.Reason, 0);
    EXPECT_EQ(request.Body.OperationId, notice);
    if (i > 0) {
      EXPECT_GE(request.At - requests[i - 1].At, std::chrono::milliseconds(1 << (i - 1))) << i;
    }
  }
  EXPECT_EQ(local.WriteHolder(7), 252);
  local.Client().NotifyDatastoreCompactionFinished(7, notice, 2);
}

TEST_F(NetworkTest, ARefusingPeerWithdrawsTheNoticeFromTheOthers) {
  Instance local(3, false, transport_);
  RunningPeer refusing({Answer::WenkOk}, 58);
  RunningPeer granting({Answer::WenkOk});
  local.Registry->SetStored({{static_cast<uint32_t>(refusing.Port), "127.0.0.1", 5},
                             {static_cast<uint32_t>(granting.Port), "127.0.0.1", 6}});
  local.Registry->ReloadServiceConfigs();

  try {
    local.Client().NotifyDatastoreIsGoingToBeCompacted(7);
    FAIL() << "the notice succeeded";
  } catch (const QorMisc::AggregateException& e) {
    ASSERT_EQ(e.GetInnerExceptions().size(), 1u);
    const auto* refusal =
        dynamic_cast<const QorMisc::QorInterInstanceCommunicationException*>(e.GetInnerExceptions()[0].get());
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(static_cast<int>(refusal->GetErrorCode()), 58);
  }
  const auto requests = granting.Wrapper->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(+requests[1].Header.Operation, 28);
  EXPECT_EQ(+requests[1].Body.Reason, 6);
  EXPECT_EQ(requests[1].Body.OperationId, requests[0].Body.OperationId);
  EXPECT_EQ(refusing.Wrapper->Requests().size(), 1u);
  EXPECT_EQ(local.WriteHolder(7), 0);  // the local lock was never requested
}

// A peer listed while a compaction ran, and not reachable (yet), was never
// asked for the notice: it must not keep the finished notice from the peers
// that granted it, or they would hold back their ref-count-log work on the
// datastore, and refuse every later notice for it, for as long as the
// session lives. The failure to reach it is still reported, after one
// attempt: a peer without a session holds no grant of this instance, and
// a full round of attempts (about 8 s in production) would delay every
// finished notice, and the local release behind it, while it stays away.
TEST_F(NetworkTest, AnUnreachableNewcomerKeepsNoPeerFromTheFinishedNotice) {
  QorTest::LogCapture log;
  Instance local(3, false, transport_);
  RunningPeer granting({Answer::WenkOk});
  const QorMisc::ServiceConfig grantingRecord{static_cast<uint32_t>(granting.Port), "127.0.0.1", 6};
  local.Registry->SetStored({grantingRecord});
  local.Registry->ReloadServiceConfigs();
  const auto notice = local.Client().NotifyDatastoreIsGoingToBeCompacted(7);

  const QorTest::ClosedPort closed;
  local.Registry->SetStored({grantingRecord, {static_cast<uint32_t>(closed.Port()), "127.0.0.1", 5}});
  local.Registry->ReloadServiceConfigs();
  EXPECT_THROW(local.Client().NotifyDatastoreCompactionFinished(7, notice, 2), QorMisc::AggregateException);
  const std::string attempt =
      "Failed to connect to QOR Service instance address 127.0.0.1 port " + std::to_string(closed.Port()) + " attempt ";
  EXPECT_EQ(log.Find(attempt + "1").size(), 1u);
  EXPECT_TRUE(log.Find(attempt + "2").empty());

  const auto requests = granting.Wrapper->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(+requests[1].Header.Operation, 28);
  EXPECT_EQ(+requests[1].Body.Reason, 2);
  EXPECT_EQ(requests[1].Body.OperationId, notice);
  EXPECT_EQ(local.WriteHolder(7), 0);
}

// A peer that granted a notice and then cannot be reached while it still
// holds its ref-count-logs lock is presumed alive, and is not taken over. A
// compaction notice must not go on without it, but the finished notice owes
// it nothing more: what it granted went with the session that broke. The
// release ends with the failure to reach it instead of asking it again for as
// long as it stays away, which would hold the compaction thread, and the
// shutdown that waits for it, without end.
TEST_F(NetworkTest, AFinishedNoticeToAnAlivePeerThatCannotBeReachedEnds) {
  Instance local(3, false, transport_);
  local.LockClient->SwitchToMultiInstanceMode();
  {
    std::lock_guard lock(local.LockBackEnd->mutex);
    local.LockBackEnd->tryLockSucceeds = false;
  }
  std::vector<uint8_t> processed;
  local.Client().SetNotificationCallback([&processed](uint8_t id) { processed.push_back(id); });
  auto peer = std::make_unique<RunningPeer>(std::vector<int32_t>{Answer::WenkOk});
  local.Registry->SetStored({{static_cast<uint32_t>(peer->Port), "127.0.0.1", 6}});
  local.Registry->ReloadServiceConfigs();
  const auto notice = local.Client().NotifyDatastoreIsGoingToBeCompacted(7);
  ASSERT_EQ(local.WriteHolder(7), 252);
  peer.reset();

  auto finished =
      std::async(std::launch::async, [&] { local.Client().NotifyDatastoreCompactionFinished(7, notice, 2); });
  const bool ended = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) local.Client().Stop();  // ends the retries, so that the test ends
  EXPECT_TRUE(ended);
  EXPECT_THROW(finished.get(), QorMisc::AggregateException);
  EXPECT_EQ(local.WriteHolder(7), 0);
  EXPECT_TRUE(processed.empty());
  local.Registry->ReloadServiceConfigs();
  EXPECT_EQ(local.Registry->GetServiceConfigs().size(), 1u);
}

// The stop ends a notice still waiting for a busy peer, and any notice made
// after it, before every peer granted it: such a notice is no grant. Taken
// for one, the compaction would go on while that peer may still hold
// ref-count-log work on the datastore that changes its counts.
TEST_F(NetworkTest, ANoticeTheStopCutShortIsNoGrant) {
  Instance local(3, false, transport_);
  RunningPeer busy({Answer::WenkNotGrantedYet});
  local.Registry->SetStored({{static_cast<uint32_t>(busy.Port), "127.0.0.1", 6}});
  local.Registry->ReloadServiceConfigs();

  auto notice = std::async(std::launch::async, [&] { return local.Client().NotifyDatastoreIsGoingToBeCompacted(7); });
  ASSERT_TRUE(Eventually([&] { return busy.Wrapper->Requests().size() >= 2; }));
  local.Client().Stop();
  EXPECT_THROW(notice.get(), QorMisc::QorException);
  EXPECT_THROW(local.Client().NotifyDatastoreIsGoingToBeCompacted(8), QorMisc::QorException);
  for (const uint64_t datastore : {7u, 8u}) EXPECT_EQ(local.WriteHolder(datastore), 0) << datastore;
}

// A peer that stops and starts again while a notice waits for its answer:
// the stop notice drops its context, the start notice makes a new one over a
// new session, and the old session then breaks under the notice. The notice
// goes on over the new session instead of asking again, without a pause, over
// the broken one that the dropped context it holds still names.
TEST_F(NetworkTest, ANoticeWhosePeerWasDroppedAndConnectedAgainGoesOnOverTheNewSession) {
  Instance local(3, false, transport_);
  RunningPeer peer({Answer::WenkOk});
  local.Registry->SetStored({{static_cast<uint32_t>(peer.Port), "127.0.0.1", 6}});
  local.Registry->ReloadServiceConfigs();
  peer.Wrapper->HoldReplies(27);

  auto notice = std::async(std::launch::async, [&] { return local.Client().NotifyDatastoreIsGoingToBeCompacted(7); });
  ASSERT_TRUE(peer.Wrapper->WaitForRequests(1));
  const auto before = local.Client().GetPeers();
  ASSERT_EQ(before.size(), 1u);
  const auto old = local.Client().SessionOf(before.front());
  local.Client().NotifyOtherInstanceStopping(6);
  local.Client().NotifyOtherInstanceStarted(6);
  const auto after = local.Client().GetPeers();
  ASSERT_EQ(after.size(), 1u);
  ASSERT_NE(after.front(), before.front());
  transport_.CloseConnectionInternal(old);
  EXPECT_TRUE(peer.Wrapper->WaitForRequests(2)) << "not asked again after the break";
  peer.Wrapper->ReleaseReplies();

  const bool ended = notice.wait_for(QorTest::kPatience) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the notice goes on over the broken session of the dropped context";
  if (!ended) local.Client().Stop();  // ends the retries, so that the test ends
  if (ended) {
    const auto operation = notice.get();
    EXPECT_EQ(local.WriteHolder(7), 252);
    const auto requests = peer.Wrapper->Requests();
    EXPECT_EQ(requests.back().Header.SessionId, local.Client().SessionOf(after.front()));
    local.Client().NotifyDatastoreCompactionFinished(7, operation, 2);
  } else {
    EXPECT_THROW(notice.get(), QorMisc::QorException);
  }
}

// A peer started again elsewhere while a notice waited on it: the registry
// lists its id under the new address, and the notice must have the new
// process grant too, which may otherwise change the datastore's counts all
// through the compaction. A release owes it nothing.
TEST_F(NetworkTest, ANoticeWhosePeerStartedAgainAtAnotherAddressAsksItThere) {
  Instance local(3, false, transport_);
  RunningPeer before({Answer::WenkOk});
  RunningPeer again({Answer::WenkOk});
  local.Registry->SetStored({{static_cast<uint32_t>(before.Port), "127.0.0.1", 6}});
  local.Registry->ReloadServiceConfigs();
  before.Wrapper->HoldReplies(27);

  auto notice = std::async(std::launch::async, [&] { return local.Client().NotifyDatastoreIsGoingToBeCompacted(7); });
  ASSERT_TRUE(before.Wrapper->WaitForRequests(1));
  const auto peers = local.Client().GetPeers();
  ASSERT_EQ(peers.size(), 1u);
  local.Registry->SetStored({{static_cast<uint32_t>(again.Port), "127.0.0.1", 6}});
  transport_.CloseConnectionInternal(local.Client().SessionOf(peers.front()));

  ASSERT_EQ(notice.wait_for(QorTest::kPatience), std::future_status::ready);
  const auto operation = notice.get();
  const auto asked = again.Wrapper->Requests();
  ASSERT_EQ(asked.size(), 1u) << "the notice went on without the peer started again";
  EXPECT_EQ(int32_t{asked.front().Header.Operation}, 27);
  EXPECT_EQ(asked.front().Body.OperationId, operation);
  EXPECT_EQ(local.WriteHolder(7), 252);

  local.Client().NotifyDatastoreCompactionFinished(7, operation, 2);
  const auto released = again.Wrapper->Requests();
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(int32_t{released.back().Header.Operation}, 28);
  EXPECT_EQ(before.Wrapper->Requests().size(), 1u);
  EXPECT_EQ(local.WriteHolder(7), 0);
}

// A peer that granted a notice before the stop is still told when the
// notice is withdrawn or the compaction finishes after it: its session
// lives on until this instance's client is gone, and with it the peer's
// compaction lock and the hold on its ref-count-log work on the datastore.
// The peer is asked once, over the session it has; nothing is connected.
TEST_F(NetworkTest, APeerThatGrantedBeforeTheStopIsReleasedAfterIt) {
  struct Case {
    const char* Name;
    bool CutShort;  // a busy peer keeps the notice open until the stop
  };
  for (const Case& each : {Case{"withdrawn notice", true}, Case{"finished compaction", false}}) {
    SCOPED_TRACE(each.Name);
    Instance local(3, false, transport_);
    Instance granting(6, true, transport_);
    Introduce(local, granting);
    std::unique_ptr<RunningPeer> busy;
    if (each.CutShort) {
      busy = std::make_unique<RunningPeer>(std::vector<int32_t>{Answer::WenkNotGrantedYet});
      local.Registry->SetStored({granting.Record(), {static_cast<uint32_t>(busy->Port), "127.0.0.1", 5}});
      local.Registry->ReloadServiceConfigs();
      auto notice =
          std::async(std::launch::async, [&] { return local.Client().NotifyDatastoreIsGoingToBeCompacted(7); });
      ASSERT_TRUE(Eventually([&] { return busy->Wrapper->Requests().size() >= 2 && granting.WriteHolder(7) == 3; }));
      local.Client().Stop();
      EXPECT_THROW(notice.get(), QorMisc::QorException);
    } else {
      const auto notice = local.Client().NotifyDatastoreIsGoingToBeCompacted(7);
      ASSERT_EQ(granting.WriteHolder(7), 3);
      local.Client().Stop();
      local.Client().NotifyDatastoreCompactionFinished(7, notice, 2);
    }
    EXPECT_EQ(granting.WriteHolder(7), 0);
    EXPECT_EQ(granting.RefCountLogs->Resumed(), std::vector<uint64_t>({7}));
    EXPECT_EQ(local.WriteHolder(7), 0);
    EXPECT_EQ(granting.Rig->Listener->SessionsCount(), 1u);
  }
}

// After the stop nothing is connected again, not even for a release whose
// session has broken meanwhile: the peer lets go of what it granted over a
// session when the session's sockets end, so the release is owed no more
// and ends without an error.
TEST_F(NetworkTest, AReleaseAfterTheStopOverABrokenSessionConnectsNothing) {
  Instance local(3, false, transport_);
  Instance granting(6, true, transport_);
  Introduce(local, granting);
  const auto notice = local.Client().NotifyDatastoreIsGoingToBeCompacted(7);
  ASSERT_EQ(granting.WriteHolder(7), 3);
  local.Client().Stop();

  // Every socket of the session fails, as when the network drops it.
  const auto peers = local.Client().GetPeers();
  ASSERT_EQ(peers.size(), 1u);
  {
    const auto session = local.Client().SessionOf(peers[0]);
    std::vector<std::shared_ptr<QorRemoteCommon::Remoting::RemoteContext>> sockets;
    for (int i = 0; i < 16; ++i) sockets.push_back(transport_.GetRemoteContextInternal(session));
    for (const auto& socket : sockets) socket->MarkUnusable();
  }
  EXPECT_TRUE(Eventually([&] { return granting.WriteHolder(7) == 0; }));

  EXPECT_NO_THROW(local.Client().NotifyDatastoreCompactionFinished(7, notice, 2));
  EXPECT_EQ(granting.RefCountLogs->Resumed(), std::vector<uint64_t>({7}));
  EXPECT_EQ(local.WriteHolder(7), 0);
  EXPECT_TRUE(Eventually([&] { return granting.Rig->Listener->SessionsCount() == 0; }));
  EXPECT_EQ(local.Client().GetPeers().size(), 1u);
}

// A stop while a release waits for the peer's reply neither waits for that
// reply nor makes the release fail or go again, and the second release of
// the same notice after the stop (the finished notice after a withdrawal, a
// caller trying again) is sent once as well.
TEST_F(NetworkTest, AStopDuringAReleaseLetsItEndOnce) {
  Instance local(3, false, transport_);
  RunningPeer peer({Answer::WenkOk});
  local.Registry->SetStored({{static_cast<uint32_t>(peer.Port), "127.0.0.1", 6}});
  local.Registry->ReloadServiceConfigs();
  const auto notice = local.Client().NotifyDatastoreIsGoingToBeCompacted(7);

  peer.Wrapper->HoldReplies(28);
  auto finished =
      std::async(std::launch::async, [&] { local.Client().NotifyDatastoreCompactionFinished(7, notice, 2); });
  ASSERT_TRUE(peer.Wrapper->WaitForRequests(2));
  local.Client().Stop();
  peer.Wrapper->ReleaseReplies();
  EXPECT_NO_THROW(finished.get());
  EXPECT_NO_THROW(local.Client().NotifyDatastoreCompactionFinished(7, notice, 6));

  const auto requests = peer.Wrapper->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(+requests[i].Header.Operation, 28) << i;
    EXPECT_EQ(requests[i].Body.OperationId, notice) << i;
  }
  EXPECT_EQ(local.WriteHolder(7), 0);
}

// A peer lost mid-notice whose take-over cannot even be tried (the lock
// server does not answer the logs lock): the notice fails, and the peer
// that granted it meanwhile is told, or it would hold back its ref-count-log
// work on the datastore for as long as the session lives.
TEST_F(NetworkTest, AFailingTakeOverWithdrawsTheNoticeFromThePeersThatGrantedIt) {
  Instance local(3, false, transport_);
  local.LockClient->SwitchToMultiInstanceMode();
  auto lost = std::make_unique<RunningPeer>(std::vector<int32_t>{Answer::WenkOk});
  RunningPeer granting({Answer::WenkOk});
  local.Registry->SetStored({{static_cast<uint32_t>(lost->Port), "127.0.0.1", 5},
                             {static_cast<uint32_t>(granting.Port), "127.0.0.1", 6}});
  local.Registry->ReloadServiceConfigs();
  const auto first = local.Client().NotifyDatastoreIsGoingToBeCompacted(7);
  local.Client().NotifyDatastoreCompactionFinished(7, first, 2);
  ASSERT_EQ(local.Client().GetPeers().size(), 2u);
  lost.reset();
  {
    std::lock_guard lock(local.LockBackEnd->mutex);
    local.LockBackEnd->tryLockFails = true;
  }

  EXPECT_THROW(local.Client().NotifyDatastoreIsGoingToBeCompacted(8), QorMisc::QorException);
  const auto requests = granting.Wrapper->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(+requests[2].Header.Operation, 27);
  EXPECT_EQ(+requests[2].Body.DatastoreId, 8u);
  EXPECT_EQ(+requests[3].Header.Operation, 28);
  EXPECT_EQ(+requests[3].Body.Reason, 6);
  EXPECT_EQ(requests[3].Body.OperationId, requests[2].Body.OperationId);
  EXPECT_EQ(local.WriteHolder(8), 0);
}

TEST_F(NetworkTest, TheListenerRefusesTheStoragePort) {
  Instance local(3, false, transport_);
  try {
    InterInstanceCommunicationServer server(0, local.Rig->ListenerServices());
    FAIL() << "listened on the storage port";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(static_cast<int>(e.GetErrorCode()), 8);
  }
}

}  // namespace InterInstanceNetworkTest
