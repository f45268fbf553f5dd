/*
 * Exercises the lock service client through its three modes: none, a single-instance back-end in
 * process, and a multi-instance back-end that the fixture replaces with a recording fake. The
 * tests lock and unlock through the client, switch modes, and then compare returned operation ids,
 * the current mode, captured log records and the calls the fake recorded. Two rules run through
 * them: a switch waits until held locks are given back, and a registered ref-count logs lock moves
 * with the back-end through the mode switch callbacks. The failure tests set flags that make
 * building, locking or unlocking fail and check which back-end and which holds remain. One test
 * goes below the client and inspects the lock table directly.
 */
#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/client/QorResourceLockServiceClientImplLocal.h"
#include "server/coordination/handles/RefCountLogsLock.h"
#include "server/coordination/locks/QorResourceLockService.h"
#include "server/coordination/locks/ResourceLockReaderWriterEmpty.h"
#include "server/coordination/tests/CoordinationFakes.h"
#include "server/coordination/tests/LockTestSupport.h"
#include "server/foundation/errors/Assert.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <future>
#include <set>

using namespace QorCore::QorResourceLock;
using QorTest::Eventually;

namespace {

// Checks the layout bits of a random UUID: the high half of byte 6 holds the version and the top
// two bits of byte 8 the variant. For example, 0x4A passes because 0x4A & 0xF0 is 0x40, and 0xBF
// passes because 0xBF & 0xC0 is 0x80.
bool IsVersion4(const OperationId& id) {
  return !id.is_nil() && (id.data[6] & 0xF0) == 0x40 && (id.data[8] & 0xC0) == 0x80;
}

// Compares whole strings, so counting "LockRefCountLogs 3" picks up neither "UnlockRefCountLogs 3"
// nor "TryLockRefCountLogs 3".
size_t CountOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

// The client starts in mode None, so a test must switch before it can lock. Multi-instance
// back-ends come from the builder lambda. Each is a new object, but all share remote_, so recorded
// calls add up over several switches and can still be read after a back-end has been replaced.
class ResourceLockClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<QorResourceLockServiceClient>(
        QorResourceLockServiceClientServices{&registry_}, 48,
        [this](uint32_t sockets, QorMisc::IInstanceInfoProvider* registry) {
          EXPECT_EQ(sockets, 48u);
          EXPECT_EQ(registry, &registry_);
          // Read when a switch builds the back-end, not in SetUp, so a test can set the flag at
          // any time before the switch that has to fail.
          if (failBuild_) throw QorMisc::InvalidOperationException("lock server refused");
          return std::make_unique<QorTest::RecordingLockBackEnd>(remote_);
        });
  }

  QorTest::FakeInstanceInfoProvider registry_{3};
  std::shared_ptr<QorTest::RecordingLockBackEnd::Shared> remote_ =
      std::make_shared<QorTest::RecordingLockBackEnd::Shared>();
  bool failBuild_ = false;
  // Declared last and so destroyed first, while the registry it points to and the members its
  // builder uses still exist.
  std::unique_ptr<QorResourceLockServiceClient> client_;
};

}  // namespace

TEST_F(ResourceLockClientTest, EveryCallNeedsABackEnd) {
  QorTest::LogCapture log;
  EXPECT_EQ(client_->GetMode(), QorResourceLockServiceClient::None);
  EXPECT_THROW(client_->LockDatastoreRead(1, Requester::DataReading), AssertionFailedException);
  EXPECT_THROW(client_->LockDatastoreWrite(1, Requester::DataWriting), AssertionFailedException);
  EXPECT_THROW(client_->ExplicitlyConnect(), AssertionFailedException);
  EXPECT_THROW(client_->StopLockServiceInstance(), AssertionFailedException);
  OperationId id{};
  EXPECT_THROW(client_->TryLockRefCountLogs(3, id), AssertionFailedException);
  // The failed lock calls gave their counts back: the switch does not wait.
  client_->SwitchToSingleInstanceMode();
  EXPECT_EQ(client_->GetMode(), QorResourceLockServiceClient::SingleInstance);
  client_->ExplicitlyConnect();
  client_->StopLockServiceInstance();

  const auto failures = log.Find("Assertion failed: _impl.get() != nullptr");
  // One record for each of the five refused calls above; the calls after the switch add none.
  // Records are in call order, so the first belongs to LockDatastoreRead.
  ASSERT_EQ(failures.size(), 5u);
  EXPECT_EQ(failures[0].functionName, "QorCore::QorResourceLock::QorResourceLockServiceClient::LockDatastoreRead");
  EXPECT_EQ(failures[0].service, QorLogger::LogService::Assertion);
}

TEST_F(ResourceLockClientTest, SingleInstanceModeLocksDatastoresAndHandsOutIdsForTheRest) {
  client_->SwitchToSingleInstanceMode();
  // A set drops duplicates, so its final size shows whether two calls ever returned the same id.
  std::set<OperationId> ids;
  const auto write = client_->LockDatastoreWrite(7, Requester::DataWriting);
  ids.insert(write);
  OperationId timed{};
  EXPECT_FALSE(client_->LockDatastoreWriteWithTimeout(7, Requester::Compaction, 20, timed));
  EXPECT_TRUE(IsVersion4(timed));  // a new id also when the lock was not taken
  ids.insert(timed);
  const auto other = client_->LockDatastoreRead(70, Requester::DataReading);
  ids.insert(other);

  // Compaction notices and ref-count logs take nothing with one instance:
  // the same one twice returns at once.
  ids.insert(client_->LockDatastoreNotifyCompaction(7, Requester::InterInstanceCompactionNotice));
  ids.insert(client_->LockDatastoreNotifyCompaction(7, Requester::InterInstanceCompactionNotice));
  ids.insert(client_->LockRefCountLogs(3));
  ids.insert(client_->LockRefCountLogs(3));
  OperationId tried{};
  EXPECT_TRUE(client_->TryLockRefCountLogs(3, tried));
  ids.insert(tried);
  // Three from the datastore calls including the timed-out one, two compaction notices, two
  // ref-count logs locks and one try: 3 + 2 + 2 + 1 = 8.
  EXPECT_EQ(ids.size(), 8u);
  for (const auto& id : ids) EXPECT_TRUE(IsVersion4(id));

  // The same timed write that was refused above succeeds once the first holder has released, so
  // the refusal came from that hold.
  client_->UnlockDatastoreWrite(7, write, Requester::DataWriting);
  OperationId again{};
  EXPECT_TRUE(client_->LockDatastoreWriteWithTimeout(7, Requester::Compaction, 20, again));
  client_->UnlockDatastoreWrite(7, again, Requester::Compaction);
  client_->UnlockDatastoreRead(70, other, Requester::DataReading);
  client_->UnlockRefCountLogs(tried, 3);
}

// Datastore ids become lock names as decimal text, while an Azure table is locked under its own
// name. The second part of the key keeps the kinds apart: 2 for datastores and 5 for Azure tables
// here.
TEST(ResourceLockClientImplLocalTest, LockNamesAndClientIdentity) {
  ::QorResourceLock::ResourceLockReaderWriterEmpty readerWriter;
  auto table = std::make_shared<::QorResourceLock::ResourceLockContainer>(readerWriter, 100);
  QorTest::FakeInstanceInfoProvider registry(12);
  QorResourceLockServiceClientImplLocal local(std::make_shared<::QorResourceLock::QorResourceLockService>(table),
                                              &registry);
  const auto write = local.LockDatastoreWrite(7, Requester::DataWriting);
  // The largest unsigned 64-bit value. Formatting it through a signed type would give "-1", and
  // the lookup by name below would miss it.
  const auto read = local.LockDatastoreRead(18446744073709551615ULL, Requester::DataReading);
  const auto table5 = local.LockAzureTable(u"CompactionQueue", Requester::CloudCompactionQueue);

  auto context = QorTest::ContextOf(*table, {u"7", 2});
  // Fatal, because the following lines dereference the context.
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->GetLockType(), ::QorResourceLock::WriteLock);
  const auto& holder = context->ClientLocks().at(0).GetClientId();
  EXPECT_EQ(holder.ServiceId, 12);
  EXPECT_EQ(uint32_t{holder.Kind}, Requester::DataWriting);
  EXPECT_EQ(QorRemoteCommon::OverNetworkStructures::ClientAddressToText(holder.Address), local.GetLocalAddress());
  EXPECT_EQ(QorTest::ContextOf(*table, {u"18446744073709551615", 2})->GetLockType(), ::QorResourceLock::ReadLock);
  EXPECT_EQ(QorTest::ContextOf(*table, {u"CompactionQueue", 5})->GetLockType(), ::QorResourceLock::WriteLock);

  local.UnlockDatastoreWrite(7, write, Requester::DataWriting);
  local.UnlockDatastoreRead(18446744073709551615ULL, read, Requester::DataReading);
  local.UnlockAzureTable(u"CompactionQueue", table5, Requester::CloudCompactionQueue);
  ::QorResourceLock::LocksSnapshot snapshot;
  table->GetAllLocks(snapshot);
  EXPECT_TRUE(snapshot.empty());
}

// Order matters here: the read lock holds up the switch, the pending switch holds up a write on an
// unrelated datastore, and releasing the read lets both finish in turn.
TEST_F(ResourceLockClientTest, ASwitchWaitsForHeldLocksAndHoldsBackNewOnes) {
  QorTest::SyncPoints points;
  points.Arm("QorResourceLockServiceClient::SwitchWaitsForLocks");
  points.Arm("QorResourceLockServiceClient::LockWaitsForSwitch");
  QorTest::LogCapture log;
  client_->SwitchToSingleInstanceMode();
  const auto held = client_->LockDatastoreRead(1, Requester::DataReading);

  const auto done = [](auto& task) { return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  auto switching = std::async(std::launch::async, [&] { client_->SwitchToMultiInstanceMode(); });
  // The sync point shows that the switch has really reached its wait, without relying on a sleep.
  // The done() alternative ends the polling early if the switch finishes without waiting, and the
  // checks below then fail.
  EXPECT_TRUE(Eventually(
      [&] { return points.Hits("QorResourceLockServiceClient::SwitchWaitsForLocks") >= 1 || done(switching); }));
  EXPECT_TRUE(client_->IsSwitching());
  auto blocked = std::async(std::launch::async, [&] { return client_->LockDatastoreWrite(2, Requester::DataWriting); });
  EXPECT_TRUE(Eventually(
      [&] { return points.Hits("QorResourceLockServiceClient::LockWaitsForSwitch") >= 1 || done(blocked); }));
  // Keep the checks up to the release non-fatal. An early return would destroy the futures from
  // std::async, whose destructors wait for their tasks, while the read lock those tasks depend on
  // is still held.
  EXPECT_EQ(client_->GetMode(), QorResourceLockServiceClient::SingleInstance);  // still waiting for the read lock
  EXPECT_FALSE(done(switching));
  EXPECT_FALSE(done(blocked));

  // A release has to get through during a switch. If it were held back like new locks, the switch
  // would wait on it for ever.
  client_->UnlockDatastoreRead(1, held, Requester::DataReading);
  switching.get();
  const auto write = blocked.get();
  EXPECT_EQ(client_->GetMode(), QorResourceLockServiceClient::MultiInstance);
  EXPECT_EQ(remote_->Calls(), (std::vector<std::string>{"LockDatastoreWrite 2"}));  // went to the new back-end

  // Must come before the next switch, which runs on this same thread and would otherwise wait for
  // a lock that nobody else releases.
  client_->UnlockDatastoreWrite(2, write, Requester::DataWriting);
  client_->SwitchToSingleInstanceMode();
  client_->SwitchToSingleInstanceMode();  // already there: nothing happens
  const auto records = log.Records();
  std::vector<std::string> switches;
  for (const auto& record : records) {
    if (record.text.find("QorResourceLockServiceClient is switching") == 0) {
      switches.push_back(record.text);
      EXPECT_EQ(record.severity, QorLogger::LogSeverity::Warning);
    }
  }
  // The start-up switch from no mode counts too.
  EXPECT_EQ(switches, (std::vector<std::string>{"QorResourceLockServiceClient is switching to single instance mode",
                                                "QorResourceLockServiceClient is switching to multi instance mode",
                                                "QorResourceLockServiceClient is switching to single instance mode"}));
}

// Registration numbers start at 1 and go up. Unregistering removes both callbacks of a pair, and
// an unknown number is ignored.
TEST_F(ResourceLockClientTest, ModeSwitchCallbacks) {
  client_->SwitchToSingleInstanceMode();
  std::vector<std::string> calls;
  EXPECT_EQ(
      client_->RegisterModeSwitchCallbacks([&] { calls.push_back("before 1"); }, [&] { calls.push_back("after 1"); }),
      1);
  EXPECT_EQ(client_->RegisterModeSwitchCallbacks(
                [&] { calls.push_back("before 2 in mode " + std::to_string(client_->GetMode())); },
                [&] { calls.push_back("after 2 in mode " + std::to_string(client_->GetMode())); }),
            2);
  client_->UnregisterModeSwitchCallbacks(1);
  client_->UnregisterModeSwitchCallbacks(99);
  client_->SwitchToMultiInstanceMode();
  // The first callback still sees the old mode (1) and the second already sees the new one (2),
  // which lets a holder release on the old back-end and lock on the new.
  EXPECT_EQ(calls, (std::vector<std::string>{"before 2 in mode 1", "after 2 in mode 2"}));
  client_->SwitchToMultiInstanceMode();
  EXPECT_EQ(calls.size(), 2u);  // a switch to the current mode runs nothing
}

// A held logs lock does not stall a switch, since its callbacks release it first and take it again
// afterwards. Each take gives a new operation id, so an id read before a switch is stale after it.
TEST_F(ResourceLockClientTest, RefCountLogsLockFollowsTheBackEnd) {
  client_->SwitchToSingleInstanceMode();
  auto lock = std::make_unique<RefCountLogsLock>(*client_, 3);
  lock->lock();
  const OperationId first = lock->GetOperationId();
  client_->SwitchToMultiInstanceMode();
  const OperationId second = lock->GetOperationId();
  EXPECT_NE(first, second);
  EXPECT_EQ(remote_->Calls(), (std::vector<std::string>{"LockRefCountLogs 3"}));
  lock->unlock();
  // unlock keeps the callbacks: the next switch releases again and takes the
  // lock on the new back-end.
  client_->SwitchToSingleInstanceMode();
  // One release comes from unlock() and one from the switch back. The very first hold was on the
  // in-process back-end and left no record here.
  EXPECT_EQ(CountOf(remote_->Calls(), "UnlockRefCountLogs 3"), 2u);
  EXPECT_NE(lock->GetOperationId(), second);
  lock.reset();  // unregisters
  client_->SwitchToMultiInstanceMode();
  EXPECT_EQ(CountOf(remote_->Calls(), "LockRefCountLogs 3"), 1u);
}

TEST_F(ResourceLockClientTest, FailedCallsNeverLeaveASwitchWaiting) {
  client_->SwitchToSingleInstanceMode();
  // A write that times out gives its count back.
  const auto holder = client_->LockDatastoreWrite(5, Requester::DataWriting);
  OperationId late{};
  EXPECT_FALSE(client_->LockDatastoreWriteWithTimeout(5, Requester::Compaction, 10, late));
  client_->UnlockDatastoreWrite(5, holder, Requester::DataWriting);
  client_->SwitchToMultiInstanceMode();  // would wait for ever on a leaked count

  // So does a release that fails at the back-end.
  const auto remoteHold = client_->LockDatastoreWrite(6, Requester::DataWriting);
  {
    // The flags belong to state shared with the back-end and are changed under its mutex. The
    // block ends the guard before the next client call reaches that back-end.
    std::lock_guard lock(remote_->mutex);
    remote_->failUnlocks = true;
  }
  EXPECT_THROW(client_->UnlockDatastoreWrite(6, remoteHold, Requester::DataWriting),
               QorMisc::InvalidOperationException);
  // Unlocks still fail at this point, but the switch has no logs lock to release, so it depends
  // just on the count of the failed unlock having been given back.
  client_->SwitchToSingleInstanceMode();
  EXPECT_EQ(client_->GetMode(), QorResourceLockServiceClient::SingleInstance);
}

TEST_F(ResourceLockClientTest, AFailedSwitchKeepsTheCurrentBackEndUsable) {
  client_->SwitchToSingleInstanceMode();
  RefCountLogsLock refCountLogs(*client_, 3);
  refCountLogs.lock();
  const OperationId before = refCountLogs.GetOperationId();
  failBuild_ = true;
  EXPECT_THROW(client_->SwitchToMultiInstanceMode(), QorMisc::InvalidOperationException);
  EXPECT_EQ(client_->GetMode(), QorResourceLockServiceClient::SingleInstance);
  EXPECT_FALSE(client_->IsSwitching());
  // The new id shows that the build is attempted after the holder's release, so a failed build has
  // to run the take-back as well.
  EXPECT_NE(refCountLogs.GetOperationId(), before);  // released and taken again on the same back-end
  const auto read = client_->LockDatastoreRead(1, Requester::DataReading);  // not held back
  client_->UnlockDatastoreRead(1, read, Requester::DataReading);
  refCountLogs.unlock();
}

// A switch that fails part-way must not leave the instance working without
// its ref-count logs lock, or a peer could apply the same logs at the same
// time: a take-over that failed on the new back-end is owed, and no lock call
// goes through until it is made; a release that failed on the old back-end
// leaves the hold unknown (the lock server may have carried it out), so the
// lock is taken again there.
TEST_F(ResourceLockClientTest, AFailedSwitchNeverLeavesTheRefCountLogsLockUnheld) {
  client_->SwitchToSingleInstanceMode();
  RefCountLogsLock refCountLogs(*client_, 3);
  refCountLogs.lock();
  const auto setFailure = [&](bool& knob, bool value) {
    std::lock_guard lock(remote_->mutex);
    knob = value;
  };

  // Taking it on the new back-end fails.
  setFailure(remote_->failRefCountLogsLocks, true);
  // The client has already moved to the new back-end when this take fails, so the calls below are
  // answered there and not by the old one.
  EXPECT_THROW(client_->SwitchToMultiInstanceMode(), QorMisc::ConnectionRefusedException);
  EXPECT_FALSE(client_->IsSwitching());
  const OperationId lost = refCountLogs.GetOperationId();
  // Each lock call first retries the owed take-over. While that fails, the caller gets its
  // exception and the call's own request is not sent, even for another instance's logs.
  EXPECT_THROW(client_->LockDatastoreWrite(9, Requester::DataWriting), QorMisc::ConnectionRefusedException);
  OperationId peer{};
  EXPECT_THROW(client_->TryLockRefCountLogs(7, peer), QorMisc::ConnectionRefusedException);
  EXPECT_EQ(CountOf(remote_->Calls(), "LockDatastoreWrite 9"), 0u) << "a lock went through without the logs lock";
  EXPECT_EQ(CountOf(remote_->Calls(), "TryLockRefCountLogs 7"), 0u) << "a lock went through without the logs lock";
  EXPECT_FALSE(client_->IsLeaseValid()) << "the logs' holder may acknowledge work without its lock";

  setFailure(remote_->failRefCountLogsLocks, false);
  const auto write = client_->LockDatastoreWrite(9, Requester::DataWriting);
  EXPECT_TRUE(client_->IsLeaseValid());
  auto calls = remote_->Calls();
  // Stops the test on a short list, where the unsigned size() - 2 would wrap round to a huge
  // index.
  ASSERT_GE(calls.size(), 2u);
  // The retry happens inside the write call itself: first the logs lock, then the requested write.
  EXPECT_EQ(calls[calls.size() - 2], "LockRefCountLogs 3");
  EXPECT_EQ(calls.back(), "LockDatastoreWrite 9");
  EXPECT_NE(refCountLogs.GetOperationId(), lost);
  client_->UnlockDatastoreWrite(9, write, Requester::DataWriting);
  // Taken as a baseline, so the check compares before and after instead of relying on how many
  // attempts were recorded earlier.
  const size_t takes = CountOf(remote_->Calls(), "LockRefCountLogs 3");
  client_->UnlockDatastoreWrite(9, client_->LockDatastoreWrite(9, Requester::DataWriting), Requester::DataWriting);
  EXPECT_EQ(CountOf(remote_->Calls(), "LockRefCountLogs 3"), takes) << "taken again once it was held";

  // Releasing it on the old back-end fails: the switch is undone and the
  // lock taken again where it was.
  const OperationId held = refCountLogs.GetOperationId();
  setFailure(remote_->failUnlocks, true);
  EXPECT_THROW(client_->SwitchToSingleInstanceMode(), QorMisc::InvalidOperationException);
  EXPECT_EQ(client_->GetMode(), QorResourceLockServiceClient::MultiInstance);
  calls = remote_->Calls();
  ASSERT_GE(calls.size(), 2u);
  // The failed release is recorded too, directly followed by the new take on the same back-end.
  EXPECT_EQ(calls[calls.size() - 2], "UnlockRefCountLogs 3");
  EXPECT_EQ(calls.back(), "LockRefCountLogs 3");
  EXPECT_NE(refCountLogs.GetOperationId(), held);
  setFailure(remote_->failUnlocks, false);
  client_->SwitchToSingleInstanceMode();
  EXPECT_EQ(client_->GetMode(), QorResourceLockServiceClient::SingleInstance);
}

// Built without a back-end builder, the client refuses the switch before it runs any callback, so
// holders keep their locks untouched. This differs from a builder that throws, where they release
// and lock again.
TEST(ResourceLockClientWithoutNetworkTest, MultiInstanceModeIsRefusedUpFront) {
  QorTest::FakeInstanceInfoProvider registry(1);
  QorResourceLockServiceClient client(QorResourceLockServiceClientServices{&registry}, 48);
  client.SwitchToSingleInstanceMode();
  bool called = false;
  client.RegisterModeSwitchCallbacks([&] { called = true; }, [&] { called = true; });
  try {
    client.SwitchToMultiInstanceMode();
    // FAIL() returns from the test instead of throwing, so the catch below cannot swallow it.
    FAIL();
  } catch (const QorMisc::InvalidOperationException& e) {
    // rfind with position 0 can match just at the start, which makes this a prefix test that
    // leaves the rest of the message free to change.
    EXPECT_EQ(std::string(e.what()).rfind("Multi-instance mode is not available", 0), 0u);
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(client.GetMode(), QorResourceLockServiceClient::SingleInstance);
}
