#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/interinstance/InterInstanceCommunicationClient.h"
#include "server/interinstance/InterInstanceCommunicationService.h"
#include "server/interinstance/LocalCommunicationClient.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/coordination/locks/ResourceLockReaderWriterEmpty.h"
#include "server/coordination/tests/CoordinationFakes.h"
#include "server/coordination/tests/LockTestSupport.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/interinstance/tests/InterInstanceTestWiring.h"
#include "tests/fakes/FakeMetadataCache.h"
#include "tests/fakes/FakeRefCountLogService.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace QorCore::InterInstanceCommunication;
using ::QorResourceLock::NewOperationId;
using ::QorResourceLock::OperationId;
using QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkNotGrantedYet;
using QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkOk;
using QorTest::MakeClient;

namespace {

constexpr uint8_t LocalService = QorDataStructs::Constants::QorServiceIdLocal;

class InterInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(std::make_shared<::QorResourceLock::ResourceLockReaderWriterEmpty>()); }
  void TearDown() override { End(); }

  // Builds this instance's services, each after what it uses, over a lock
  // table that `mirror` persists.
  void Build(std::shared_ptr<::QorResourceLock::IResourceLockReaderWriter> mirror) {
    registry_ = std::make_shared<QorTest::FakeInstanceInfoProvider>(4);
    refCountLogs_ = std::make_shared<QorTest::FakeRefCountLogService>();
    cache_ = std::make_shared<QorTest::FakeMetadataCache>();
    lockClient_ = std::make_unique<QorCore::QorResourceLock::QorResourceLockServiceClient>(
        QorCore::QorResourceLock::QorResourceLockServiceClientServices{registry_.get()}, 48);
    lockClient_->SwitchToSingleInstanceMode();
    mirror_ = std::move(mirror);
    lockTable_ = std::make_unique<::QorResourceLock::ResourceLockContainer>(*mirror_, 100);
    rig_ = std::make_unique<QorTest::InterInstanceRig>(
        4, QorTest::InterInstanceRig::Uses{*registry_, *lockClient_, *lockTable_, *cache_, refCountLogs_.get()});
  }
  // Ends them in reverse order, each before what it uses.
  void End() {
    rig_.reset();
    lockTable_.reset();
    mirror_.reset();
    lockClient_.reset();
    cache_.reset();
    refCountLogs_.reset();
    registry_.reset();
  }

  InterInstanceCommunicationService& Service() { return rig_->Service; }
  ::QorResourceLock::ResourceLockContainer& Locks() { return *lockTable_; }
  std::shared_ptr<::QorResourceLock::LockContext> LockOf(uint64_t datastoreId) {
    return QorTest::ContextOf(Locks(), {::QorResourceLock::DecimalResourceName(datastoreId), 2});
  }
  bool HeldBy(uint64_t datastoreId, uint8_t serviceId, const OperationId& operationId) {
    auto context = LockOf(datastoreId);
    if (!context) return false;
    std::lock_guard lock(context->Mutex());
    const auto client = MakeClient(serviceId);
    const auto* holder = context->FindClient(client);
    return context->GetLockType() == ::QorResourceLock::WriteLock && holder != nullptr &&
           holder->Knows(client, operationId);
  }

  std::shared_ptr<QorTest::FakeInstanceInfoProvider> registry_;
  std::shared_ptr<QorTest::FakeRefCountLogService> refCountLogs_;
  std::shared_ptr<QorTest::FakeMetadataCache> cache_;
  std::unique_ptr<QorCore::QorResourceLock::QorResourceLockServiceClient> lockClient_;
  std::shared_ptr<::QorResourceLock::IResourceLockReaderWriter> mirror_;
  std::unique_ptr<::QorResourceLock::ResourceLockContainer> lockTable_;
  std::unique_ptr<QorTest::InterInstanceRig> rig_;
};

}  // namespace

TEST_F(InterInstanceTest, LocalNoticesHoldTheCompactionLockAndQueueUpPerDatastore) {
  LocalCommunicationClient& local = rig_->Local;
  const OperationId first = NewOperationId(), second = NewOperationId();
  local.NotifyDatastoreIsGoingToBeCompacted(7, first);
  EXPECT_TRUE(HeldBy(7, LocalService, first));
  {
    auto context = LockOf(7);
    std::lock_guard lock(context->Mutex());
    EXPECT_EQ(uint32_t{context->ClientLocks().at(0).GetClientId().Kind}, 3u);
  }
  local.NotifyDatastoreIsGoingToBeCompacted(8, NewOperationId());  // other datastores are not held back

  auto waiting = std::async(std::launch::async, [&] { local.NotifyDatastoreIsGoingToBeCompacted(7, second); });
  ASSERT_TRUE(QorTest::Eventually([&] { return QorTest::QueuedWriters(Locks(), {u"7", 2}) == 1; }));
  EXPECT_NE(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  local.NotifyDatastoreCompactionFinished(7, first, 1);
  waiting.get();
  EXPECT_TRUE(HeldBy(7, LocalService, second));
  local.NotifyDatastoreCompactionFinished(7, second, 3);
  EXPECT_EQ(LockOf(7), nullptr);

  // The local notices wait without limit for the ref-count-log work, resume
  // it at the end, and never drop this instance's cached metadata.
  const auto calls = refCountLogs_->StopsAndResumes();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].What, "stop");
  EXPECT_EQ(calls[0].WaitMs, 0u);
  EXPECT_EQ(calls[0].ServiceId, LocalService);
  EXPECT_EQ(refCountLogs_->Resumed(), (std::vector<uint64_t>{7, 7}));
  EXPECT_TRUE(cache_->Removed().empty());
}

TEST_F(InterInstanceTest, PeerNoticesWaitBrieflyAndResumeWhatTheyStopped) {
  const auto peerA = MakeClient(5, 3, "10.0.0.5"), peerB = MakeClient(6, 3, "10.0.0.6");
  const OperationId a = NewOperationId(), b = NewOperationId();
  auto result = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;

  refCountLogs_->StopResult = false;  // ref-count-log work still running after the wait
  Service().LockDatastoreForCompaction(7, peerA, a, 10, result);
  EXPECT_EQ(result, WenkNotGrantedYet);
  EXPECT_EQ(LockOf(7), nullptr);
  refCountLogs_->StopResult = true;

  Service().LockDatastoreForCompaction(7, peerA, a, 10, result);
  EXPECT_EQ(result, WenkOk);
  Service().LockDatastoreForCompaction(7, peerB, b, 10, result);  // A holds it
  EXPECT_EQ(result, WenkNotGrantedYet);
  EXPECT_FALSE(HeldBy(7, 6, b));
  EXPECT_EQ(refCountLogs_->Resumed(), (std::vector<uint64_t>{7}));  // B's stop is undone

  // A peer's finished notice drops the cached metadata when the compaction may
  // have changed the datastore.
  Service().UnlockDatastoreForCompaction(7, 2, peerA, a);
  EXPECT_TRUE(cache_->Removed().empty());
  Service().LockDatastoreForCompaction(7, peerA, a, 10, result);
  Service().UnlockDatastoreForCompaction(7, 1, peerA, a);
  EXPECT_EQ(cache_->Removed(), (std::vector<uint64_t>{7}));
  EXPECT_EQ(LockOf(7), nullptr);

  // A finished notice for a lock that is not held: the table logs it, the
  // work is resumed all the same.
  const auto resumedBefore = refCountLogs_->Resumed().size();
  Service().UnlockDatastoreForCompaction(9, 2, peerB, b);
  EXPECT_EQ(refCountLogs_->Resumed().size(), resumedBefore + 1);
}

// A peer whose finished notice was answered but whose reply was lost sends it
// again; meanwhile its next notice for the datastore may have been granted.
// The repeated one is stale: the newer hold, and the ref-count-log work it
// holds back, stay.
TEST_F(InterInstanceTest, ARepeatedFinishedNoticeLeavesThePeersNewerHold) {
  const auto peer = MakeClient(5, 3, "10.0.0.5");
  const OperationId first = NewOperationId(), second = NewOperationId();
  auto result = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
  Service().LockDatastoreForCompaction(7, peer, first, 10, result);
  ASSERT_EQ(result, WenkOk);
  Service().UnlockDatastoreForCompaction(7, 2, peer, first);
  Service().LockDatastoreForCompaction(7, peer, second, 10, result);
  ASSERT_EQ(result, WenkOk);

  EXPECT_NO_THROW(Service().UnlockDatastoreForCompaction(7, 2, peer, first));
  EXPECT_TRUE(HeldBy(7, 5, second));
  EXPECT_EQ(refCountLogs_->Resumed(), (std::vector<uint64_t>{7}));

  Service().UnlockDatastoreForCompaction(7, 2, peer, second);
  EXPECT_EQ(LockOf(7), nullptr);
  EXPECT_EQ(refCountLogs_->Resumed(), (std::vector<uint64_t>{7, 7}));
}

// The finished notice took effect, but its reply was lost and the peer sends
// it again; meanwhile another instance, or this one, took the datastore's
// lock. The repeat must succeed and leave that hold: failing it would tell
// the peer its compaction's end was not taken.
TEST_F(InterInstanceTest, ARepeatedFinishedNoticeSucceedsWhileAnotherHoldsTheLock) {
  const auto peer = MakeClient(5, 3, "10.0.0.5");
  for (const uint8_t other : {uint8_t{6}, LocalService}) {
    SCOPED_TRACE(static_cast<int>(other));
    const OperationId finished = NewOperationId(), taken = NewOperationId();
    auto result = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
    Service().LockDatastoreForCompaction(7, peer, finished, 10, result);
    ASSERT_EQ(result, WenkOk);
    Service().UnlockDatastoreForCompaction(7, 2, peer, finished);
    Service().LockDatastoreForCompaction(7, MakeClient(other, 3, "10.0.0.6"), taken, 10, result);
    ASSERT_EQ(result, WenkOk);

    EXPECT_NO_THROW(Service().UnlockDatastoreForCompaction(7, 2, peer, finished));
    EXPECT_TRUE(HeldBy(7, other, taken));
    Service().UnlockDatastoreForCompaction(7, 2, MakeClient(other, 3, "10.0.0.6"), taken);
    EXPECT_EQ(LockOf(7), nullptr);
  }
}

// A finished notice repeated late arrives while the peer's next notice for
// the datastore has stopped the ref-count-log work and waits for the lock:
// the stop is per service id, so resuming for the repeat would undo the
// newer notice's, and the peer would compact the datastore while logs are
// applied to it.
TEST_F(InterInstanceTest, ALateRepeatedFinishedNoticeLeavesTheStopOfTheWaitingNotice) {
  using QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::InterInstanceResult;
  const auto peer = MakeClient(5, 3, "10.0.0.5"), other = MakeClient(6, 3, "10.0.0.6");
  const OperationId finished = NewOperationId(), next = NewOperationId(), taken = NewOperationId();
  auto result = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
  Service().LockDatastoreForCompaction(7, peer, finished, 10, result);
  ASSERT_EQ(result, WenkOk);
  Service().UnlockDatastoreForCompaction(7, 2, peer, finished);
  Service().LockDatastoreForCompaction(7, other, taken, 10, result);
  ASSERT_EQ(result, WenkOk);
  auto waiting = std::async(std::launch::async, [&] {
    InterInstanceResult nextResult = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
    Service().LockDatastoreForCompaction(7, peer, next, 60000, nextResult);
    return nextResult;
  });
  ASSERT_TRUE(QorTest::Eventually([&] { return QorTest::QueuedWriters(Locks(), {u"7", 2}) == 1; }));

  const auto resumed = refCountLogs_->Resumed().size();
  EXPECT_NO_THROW(Service().UnlockDatastoreForCompaction(7, 2, peer, finished));
  EXPECT_EQ(refCountLogs_->Resumed().size(), resumed);
  Service().UnlockDatastoreForCompaction(7, 2, other, taken);
  EXPECT_EQ(waiting.get(), WenkOk);
  EXPECT_TRUE(HeldBy(7, 5, next));
  Service().UnlockDatastoreForCompaction(7, 2, peer, next);
  EXPECT_EQ(LockOf(7), nullptr);
  EXPECT_EQ(refCountLogs_->Resumed().size(), resumed + 2);
}

// The same late repeat, but the newer notice is granted, and returns, while
// the repeat is between its check for a newer hold and its resume: the
// newer notice is then neither under way nor unseen, and its stop must stay.
TEST_F(InterInstanceTest, ALateRepeatedFinishedNoticeLeavesTheStopOfANoticeGrantedMeanwhile) {
  using QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::InterInstanceResult;
  // A mirror that, once armed, holds the next release in the lock table
  // (every release touches it first) until let go.
  struct PausingMirror : ::QorResourceLock::IResourceLockReaderWriter {
    void Touch() override {
      std::unique_lock lock(Mutex);
      if (!Armed) return;
      Armed = false;
      Paused = true;
      Changed.notify_all();
      Changed.wait(lock, [&] { return LetGo; });
    }
    void SetLockContext(const ::QorResourceLock::ResourceKey&,
                        const std::shared_ptr<::QorResourceLock::LockContext>&) override {}
    void RemoveLockContext(const ::QorResourceLock::ResourceKey&,
                           const std::shared_ptr<::QorResourceLock::LockContext>&) override {}
    void Reserved() override {}
    void SetAllLocks(const ::QorResourceLock::LocksSnapshot&) override {}
    void Release() {
      std::lock_guard lock(Mutex);
      LetGo = true;
      Changed.notify_all();
    }
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Armed = false, Paused = false, LetGo = false;
  };
  End();
  auto mirror = std::make_shared<PausingMirror>();
  Build(mirror);
  const auto resumesOfPeer = [&] {
    const auto calls = refCountLogs_->StopsAndResumes();
    return std::count_if(calls.begin(), calls.end(),
                         [](const auto& call) { return call.What == "resume" && call.ServiceId == 5; });
  };

  const auto peer = MakeClient(5, 3, "10.0.0.5"), other = MakeClient(6, 3, "10.0.0.6");
  const OperationId finished = NewOperationId(), next = NewOperationId(), taken = NewOperationId();
  auto result = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
  Service().LockDatastoreForCompaction(7, peer, finished, 10, result);
  ASSERT_EQ(result, WenkOk);
  Service().UnlockDatastoreForCompaction(7, 2, peer, finished);
  Service().LockDatastoreForCompaction(7, other, taken, 10, result);
  ASSERT_EQ(result, WenkOk);
  auto waiting = std::async(std::launch::async, [&] {
    InterInstanceResult nextResult = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
    Service().LockDatastoreForCompaction(7, peer, next, 60000, nextResult);
    return nextResult;
  });
  ASSERT_TRUE(QorTest::Eventually([&] { return QorTest::QueuedWriters(Locks(), {u"7", 2}) == 1; }));

  {
    std::lock_guard lock(mirror->Mutex);
    mirror->Armed = true;
  }
  auto repeat = std::async(std::launch::async, [&] { Service().UnlockDatastoreForCompaction(7, 2, peer, finished); });
  {
    std::unique_lock lock(mirror->Mutex);
    ASSERT_TRUE(mirror->Changed.wait_for(lock, std::chrono::minutes(2), [&] { return mirror->Paused; }));
  }
  const auto resumed = resumesOfPeer();
  Service().UnlockDatastoreForCompaction(7, 2, other, taken);
  EXPECT_EQ(waiting.get(), WenkOk);
  mirror->Release();
  EXPECT_NO_THROW(repeat.get());
  EXPECT_TRUE(HeldBy(7, 5, next));
  EXPECT_EQ(resumesOfPeer(), resumed);

  Service().UnlockDatastoreForCompaction(7, 2, peer, next);
  EXPECT_EQ(LockOf(7), nullptr);
  EXPECT_EQ(resumesOfPeer(), resumed + 1);
}

// A grant released at its session's end came without a finished notice: the
// peer's compaction may have changed the datastore.
TEST_F(InterInstanceTest, AGrantReleasedWithoutItsFinishedNoticeDropsTheCachedMetadata) {
  const auto peer = MakeClient(5, 3, "10.0.0.5");
  const OperationId held = NewOperationId();
  auto result = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
  Service().LockDatastoreForCompaction(7, peer, held, 10, result);
  ASSERT_EQ(result, WenkOk);
  EXPECT_FALSE(Service().ReleaseCompactionLock(7, peer, NewOperationId()));
  EXPECT_TRUE(cache_->Removed().empty());
  EXPECT_TRUE(Service().ReleaseCompactionLock(7, peer, held));
  EXPECT_EQ(cache_->Removed(), (std::vector<uint64_t>{7}));
  EXPECT_EQ(LockOf(7), nullptr);
}

TEST_F(InterInstanceTest, AVanishedPeerLosesEverythingItHeld) {
  const auto peer = MakeClient(5, 3, "10.0.0.5");
  auto result = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
  Service().LockDatastoreForCompaction(7, peer, NewOperationId(), 10, result);
  Service().LockDatastoreForCompaction(9, peer, NewOperationId(), 10, result);
  const auto reader = Service().LockDatastoreRead(11);  // the lock provider's own read lock stays

  refCountLogs_->FailResumeOf = 7;
  // The connection ended: both locks go and both datastores are resumed, even
  // though resuming the first one fails.
  try {
    Service().NotifyFinishedAllByService(QorRemoteCommon::OverNetworkStructures::ClientId(
        5, QorRemoteCommon::OverNetworkStructures::ParseClientAddress("10.0.0.5"), 0));
    FAIL();
  } catch (const QorMisc::AggregateException& e) {
    EXPECT_EQ(e.GetInnerExceptions().size(), 1u);
  }
  auto resumed = refCountLogs_->Resumed();
  std::sort(resumed.begin(), resumed.end());
  EXPECT_EQ(resumed, (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(LockOf(7), nullptr);
  EXPECT_EQ(LockOf(9), nullptr);
  EXPECT_EQ(LockOf(11)->GetLockType(), ::QorResourceLock::ReadLock);
  // Its compactions may have changed them: nothing cached of them is kept.
  auto dropped = cache_->Removed();
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<uint64_t>{7, 9}));
  Service().UnlockDatastoreRead(11, reader);
  EXPECT_EQ(LockOf(11), nullptr);

  EXPECT_THROW(Service().NotifyFinishedAllByService(MakeClient(LocalService)), AssertionFailedException);
}

TEST_F(InterInstanceTest, AFailedLockAfterStoppingTheLogsResumesThem) {
  // A lock table whose mirror breaks: the grant fails after the logs were stopped.
  struct FailingMirror : ::QorResourceLock::IResourceLockReaderWriter {
    void Touch() override {}
    void SetLockContext(const ::QorResourceLock::ResourceKey&, const std::shared_ptr<::QorResourceLock::LockContext>&) override {
      throw ::QorResourceLock::NeedFullResyncException();
    }
    void RemoveLockContext(const ::QorResourceLock::ResourceKey&, const std::shared_ptr<::QorResourceLock::LockContext>&) override {}
    void Reserved() override {}
    void SetAllLocks(const ::QorResourceLock::LocksSnapshot&) override {
      throw QorMisc::InvalidOperationException("mirror unavailable");
    }
  };
  End();
  Build(std::make_shared<FailingMirror>());

  auto result = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkOk;
  EXPECT_THROW(Service().LockDatastoreForCompaction(7, MakeClient(5), NewOperationId(), 10, result),
               QorMisc::InvalidOperationException);
  EXPECT_EQ(refCountLogs_->Resumed(), (std::vector<uint64_t>{7}));
  EXPECT_EQ(LockOf(7), nullptr);
}

TEST(DatastoreIdFromResourceNameTest, ReadsLeadingDigits) {
  EXPECT_EQ(DatastoreIdFromResourceName(u"123"), 123u);
  EXPECT_EQ(DatastoreIdFromResourceName(u"18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(DatastoreIdFromResourceName(u"12a4"), 12u);
  EXPECT_EQ(DatastoreIdFromResourceName(u""), 0u);
  EXPECT_EQ(DatastoreIdFromResourceName(u"x9"), 0u);
  EXPECT_EQ(DatastoreIdFromResourceName(u"\u0131"), 1u);  // units are narrowed to their low byte
}

TEST_F(InterInstanceTest, AloneACompactionNoticeStaysInThisInstance) {
  QorTest::LogCapture log;
  IInterInstanceCommunicationClient& client = rig_->Client;
  EXPECT_EQ(registry_->reloads, 1);  // at construction
  const OperationId notice = client.NotifyDatastoreIsGoingToBeCompacted(7);
  EXPECT_TRUE(HeldBy(7, LocalService, notice));
  client.NotifyDatastoreCompactionFinished(7, notice, 2);
  EXPECT_EQ(LockOf(7), nullptr);
  client.BroadcastThisInstanceStarted();
  client.BroadcastThisInstanceStopping();

  client.NotifyOtherInstanceStarted(4);  // this instance itself: nothing
  client.NotifyOtherInstanceStopping(6);
  // Notices never change the mode the instance started in; an instance the
  // registry does not list is only logged.
  client.NotifyOtherInstanceStarted(6);
  EXPECT_EQ(lockClient_->GetMode(), QorCore::QorResourceLock::QorResourceLockServiceClient::SingleInstance);
  EXPECT_EQ(log.Find("QOR instace service id 6 has not been found.").size(), 1u);
  EXPECT_TRUE(log.Find("Communicating operation").empty());
}

TEST_F(InterInstanceTest, AStoppingPeerLosesItsLocks) {
  auto result = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
  Service().LockDatastoreForCompaction(7, MakeClient(6), NewOperationId(), 10, result);
  Service().NotifyOtherInstanceStopping(MakeClient(6, 7));
  EXPECT_EQ(LockOf(7), nullptr);
  EXPECT_EQ(refCountLogs_->Resumed(), (std::vector<uint64_t>{7}));
  EXPECT_EQ(cache_->Removed(), (std::vector<uint64_t>{7}));
  EXPECT_EQ(lockClient_->GetMode(), QorCore::QorResourceLock::QorResourceLockServiceClient::SingleInstance);
}

// A server without ref-count logs still compacts: its notices only take the
// datastore's compaction lock.
TEST_F(InterInstanceTest, WithoutRefCountLogsANoticeOnlyTakesTheLock) {
  rig_->RefCountLogEdge.Unbind();
  LocalCommunicationClient& local = rig_->Local;
  const OperationId operation = NewOperationId();
  local.NotifyDatastoreIsGoingToBeCompacted(9, operation);
  EXPECT_TRUE(HeldBy(9, LocalService, operation));
  local.NotifyDatastoreCompactionFinished(9, operation, 3);
  EXPECT_EQ(LockOf(9), nullptr);
  const auto peer = MakeClient(5, 3, "10.0.0.5");
  auto result = QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::WenkFailed;
  Service().LockDatastoreForCompaction(10, peer, NewOperationId(), 100, result);
  EXPECT_EQ(result, WenkOk);
  Service().NotifyOtherInstanceStopping(peer);
  EXPECT_EQ(LockOf(10), nullptr);
}
