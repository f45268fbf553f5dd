#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/tests/FakeClock.h"
#include "server/pipeline/tests/PipelineTestServices.h"
#include "server/pipeline/writing/ActiveDatastoreHolder.h"
#include "tests/fakes/ParkedOperation.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <future>

namespace QorPipelineSessionsTest {

using namespace QorPipelineTest;
using QorCore::IActiveDatastoreHolder;
using QorCore::WriteSessionHolder;

// A holder whose maximum and idle average the test sets.
class ScriptedHolder : public IActiveDatastoreHolder {
 public:
  explicit ScriptedHolder(uint64_t maximum) : maximum_(maximum) {}

  std::function<void()> OnSample;
  std::atomic<uint64_t> Idle{0};

  std::shared_ptr<QorCore::IActiveDatastore> GetDatastoreForWrite(uint64_t) override { return nullptr; }
  void ReleaseDatastore(std::shared_ptr<QorCore::IActiveDatastore>) override {}
  void CommitDatastore(std::shared_ptr<QorCore::IActiveDatastore>,
                       std::shared_ptr<QorDataStructs::DatastoreMetadata>&,
                       const QorCore::DatastoreCommittedCallback&) override {}
  void Flush(const QorCore::DatastoreCommittedCallback&) override {}
  void BeginBackgroundCommit(const std::shared_ptr<QorCore::IActiveDatastore>&) override {}
  void EndBackgroundCommit(std::exception_ptr) override {}
  void SampleUsage() override {
    if (OnSample) OnSample();
  }
  void CommitStaleDatastores(const QorCore::DatastoreCommittedCallback&) override {}
  uint64_t GetAverageUsage() override { return Idle.load(); }
  uint64_t GetMaxActiveDatastores() override { return maximum_.load(); }
  void SetMaxActiveDatastores(uint64_t maximum) override { maximum_ = maximum; }
  std::shared_ptr<QorCore::IActiveDatastore> GetActiveDatastore(const uint64_t&) override { return nullptr; }

 private:
  std::atomic<uint64_t> maximum_;
};

std::shared_ptr<ScriptedHolder> AddScripted(WriteSessionHolder& sessions, uint8_t number) {
  std::shared_ptr<ScriptedHolder> made;
  sessions.GetDatastoreHolder(SessionNumber(number), true,
                              [&](uint64_t maximum, QorCore::QorResourceLock::IQorResourceLockServiceClient&,
                                  QorCore::IDatastoreFactory*, const QorRemoteCommon::WriteSession&,
                                  QorCore::ActiveDatastoreIndex*) {
                                made = std::make_shared<ScriptedHolder>(maximum);
                                return made;
                              });
  return made;
}

// Writes one record of `bytes` bytes into an active datastore.
void WriteOneRecord(const std::shared_ptr<QorCore::IActiveDatastore>& datastore, uint32_t content, uint32_t bytes) {
  RecordBatch batch;
  batch.Add(content, bytes);
  QorRecordId id;
  uint64_t position = 0;
  uint64_t written = 0;
  bool full = false;
  dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*datastore)
      .WriteRecords(batch.Data.data(), batch.Metadata.data(), 1, &id, position, written, full);
}

WriteSessionHolder::ActiveDatastoreHolderFactory RealHolders(QorCore::IPendingDedupeCache* pending) {
  return [pending](uint64_t maximum, QorCore::QorResourceLock::IQorResourceLockServiceClient& client,
                   QorCore::IDatastoreFactory* factory, const QorRemoteCommon::WriteSession& session,
                   QorCore::ActiveDatastoreIndex* index) {
    return std::make_shared<QorCore::ActiveDatastoreHolder<QorRecordMetadata>>(maximum, client, factory, pending,
                                                                               session, index);
  };
}

class WriteSessionHolderTest : public ::testing::Test {
 protected:
  PipelineServices services_;
};

// The budget is shared: a second session takes one from the first, a third
// one from the session that still has more than one.
TEST_F(WriteSessionHolderTest, NewSessionsGetTheirStartingMaximaOutOfTheBudget) {
  WriteSessionHolder sessions(32, WriteSessionServicesOf(services_.Services));
  auto first = AddScripted(sessions, 1);
  EXPECT_EQ(first->GetMaxActiveDatastores(), 32u);
  auto second = AddScripted(sessions, 2);
  EXPECT_EQ(first->GetMaxActiveDatastores(), 31u);
  EXPECT_EQ(second->GetMaxActiveDatastores(), 1u);
  auto third = AddScripted(sessions, 3);
  EXPECT_EQ(first->GetMaxActiveDatastores(), 30u);
  EXPECT_EQ(second->GetMaxActiveDatastores(), 1u);
  EXPECT_EQ(third->GetMaxActiveDatastores(), 1u);

  // Idle datastores are reclaimed first.
  first->Idle = 4;
  auto fourth = AddScripted(sessions, 4);
  EXPECT_EQ(first->GetMaxActiveDatastores(), 26u);
  EXPECT_EQ(fourth->GetMaxActiveDatastores(), 4u);

  // The first holder made for a session stays its holder.
  EXPECT_EQ(sessions.GetDatastoreHolder(SessionNumber(1), false, nullptr), first);
  EXPECT_THROW(sessions.GetDatastoreHolder(SessionNumber(9), false, nullptr), QorMisc::ArgumentException);
}

TEST_F(WriteSessionHolderTest, RebalancingMovesIdleQuotaToNeedySessions) {
  struct Case {
    uint64_t Budget;
    std::vector<std::pair<uint64_t, uint64_t>> MaximumAndIdle;
    std::vector<uint64_t> Expected;
  };
  const std::vector<Case> cases = {
      // The worked example: 31 with 3 idle and 1 never idle end at 28 and 4.
      {32, {{31, 3}, {1, 0}}, {28, 4}},
      // Below the budget, with nobody needy: nothing changes.
      {32, {{10, 2}, {5, 1}}, {10, 5}},
      // A needy session above its share is cut to it; the rest is shared out.
      {10, {{8, 0}, {2, 0}}, {6, 4}},
      // Never reduced: a session whose idle count is not below its maximum.
      {4, {{2, 2}, {2, 0}}, {2, 2}},
  };
  for (const auto& c : cases) {
    WriteSessionHolder sessions(c.Budget, WriteSessionServicesOf(services_.Services));
    std::vector<std::shared_ptr<ScriptedHolder>> holders;
    for (size_t i = 0; i < c.MaximumAndIdle.size(); ++i) {
      holders.push_back(AddScripted(sessions, static_cast<uint8_t>(i + 1)));
    }
    for (size_t i = 0; i < holders.size(); ++i) {
      holders[i]->SetMaxActiveDatastores(c.MaximumAndIdle[i].first);
      holders[i]->Idle = c.MaximumAndIdle[i].second;
    }
    sessions.RebalanceMaxActiveDatastores();
    for (size_t i = 0; i < holders.size(); ++i) {
      EXPECT_EQ(holders[i]->GetMaxActiveDatastores(), c.Expected[i]) << "budget " << c.Budget << " session " << i;
    }
  }
}

// Real holders on the timers: the first session keeps three datastores idle,
// the second never has one idle; after ten seconds of samples the first is
// at 28 and the second at 4.
TEST_F(WriteSessionHolderTest, TimersSampleAndRebalanceRealHolders) {
  QorTest::FakeClock clock;
  auto scheduler = std::make_shared<QorMisc::ScheduledCall>(clock);
  services_.Services.Scheduler = scheduler;
  {
    WriteSessionHolder sessions(32, WriteSessionServicesOf(services_.Services));
    auto first = sessions.GetDatastoreHolder(SessionNumber(1), true, RealHolders(services_.Pending.get()));
    EXPECT_EQ(first->GetMaxActiveDatastores(), 32u);
    std::vector<std::shared_ptr<QorCore::IActiveDatastore>> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(first->GetDatastoreForWrite(10));
    for (const auto& datastore : taken) first->ReleaseDatastore(datastore);
    auto second = sessions.GetDatastoreHolder(SessionNumber(2), true, RealHolders(services_.Pending.get()));
    EXPECT_EQ(first->GetMaxActiveDatastores(), 31u);
    EXPECT_EQ(second->GetMaxActiveDatastores(), 1u);
    auto held = second->GetDatastoreForWrite(10);

    ASSERT_TRUE(clock.RunFor(10'000 * QorTest::FakeClock::kMs, 500 * QorTest::FakeClock::kMs));
    EXPECT_EQ(first->GetAverageUsage(), 3u);
    EXPECT_EQ(first->GetMaxActiveDatastores(), 28u);
    EXPECT_EQ(second->GetMaxActiveDatastores(), 4u);
    second->ReleaseDatastore(held);
  }
  services_.Services.Scheduler.reset();
}

// A new session takes its starting maximum out of the others' under the
// set's mutex. One of them creating a datastore (file creation, a registry
// write) must not hold that up: every session's lookups wait behind the
// set's mutex meanwhile, and each small file a client writes starts a new
// holder.
TEST_F(WriteSessionHolderTest, ANewSessionNeverWaitsForAnotherSessionsDatastoreCreation) {
  WriteSessionHolder sessions(32, WriteSessionServicesOf(services_.Services));
  auto first = sessions.GetDatastoreHolder(SessionNumber(1), true, RealHolders(services_.Pending.get()));
  QorTest::ParkedOperation parked(*services_.Factory, "CreateActiveDatastore");
  auto creating = std::async(std::launch::async, [&] { return first->GetDatastoreForWrite(10); });
  parked.WaitUntilEntered();

  auto second = std::async(std::launch::async, [&] {
    return sessions.GetDatastoreHolder(SessionNumber(2), true, RealHolders(services_.Pending.get()));
  });
  const bool started = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  parked.Release();
  EXPECT_TRUE(started) << "the new session waited for the other session's datastore creation";
  EXPECT_EQ(first->GetMaxActiveDatastores(), 31u);
  EXPECT_EQ(second.get()->GetMaxActiveDatastores(), 1u);
  first->ReleaseDatastore(creating.get());
}

// Destroying the set while a periodic call runs waits for it: the call never
// runs on a destroyed set.
TEST_F(WriteSessionHolderTest, DestructionWaitsForARunningTimerCall) {
  QorTest::FakeClock clock;
  auto scheduler = std::make_shared<QorMisc::ScheduledCall>(clock);
  services_.Services.Scheduler = scheduler;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> destroyed{false};
  std::atomic<bool> sampledAfterDestruction{false};

  auto sessions = std::make_unique<WriteSessionHolder>(32, WriteSessionServicesOf(services_.Services));
  auto holder = AddScripted(*sessions, 1);
  holder->OnSample = [&, once = std::make_shared<std::atomic<bool>>(false)] {
    if (once->exchange(true)) return;
    entered.set_value();
    released.wait();
    if (destroyed) sampledAfterDestruction = true;
  };
  clock.Advance(500 * QorTest::FakeClock::kMs);
  entered.get_future().wait();

  auto destruction = std::async(std::launch::async, [&] {
    sessions.reset();
    destroyed = true;
  });
  EXPECT_EQ(destruction.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  destruction.get();
  EXPECT_FALSE(sampledAfterDestruction);
  services_.Services.Scheduler.reset();
}

// FlushAll flushes every session outside the sessions mutex (a dedupe-cache
// lookup during the flush is answered), tries them all and raises every
// failure at the end; failing sessions stay, flushed ones go.
TEST_F(WriteSessionHolderTest, FlushAllTriesEverySessionAndAggregatesFailures) {
  WriteSessionHolder& sessions = *services_.Sessions;
  std::vector<std::shared_ptr<QorCore::IActiveDatastore>> datastores;
  for (uint8_t number = 1; number <= 3; ++number) {
    auto holder = sessions.GetDatastoreHolder(SessionNumber(number), true, RealHolders(services_.Pending.get()));
    datastores.push_back(holder->GetDatastoreForWrite(10));
    WriteOneRecord(datastores.back(), number, 10);
    holder->ReleaseDatastore(datastores.back());
  }
  const auto locker = sessions.GetFlushLocker(SessionNumber(1));
  const uint64_t failingId = datastores[1]->GetDatastoreId().ToUInt64();
  services_.Factory->SetBeforeOperation([failingId](const std::string& operation, uint64_t id) {
    if (operation == "Commit" && id == failingId) throw QorMisc::FilesystemException("disk gone");
  });
  // The dedupe cache looks up active datastores from another thread while
  // the flush waits for it.
  services_.DedupeCache->BeforeDedupeRecords = [&] {
    auto lookup = std::async(std::launch::async, [&] { return sessions.FindActiveDatastore(datastores[1]->GetDatastoreId()); });
    ASSERT_EQ(lookup.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(lookup.get(), datastores[1]);
  };

  try {
    sessions.FlushAll();
    FAIL() << "FlushAll did not raise the failure";
  } catch (const QorMisc::AggregateException& e) {
    ASSERT_EQ(e.GetInnerExceptions().size(), 1u);
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorFilesystemError);
  }
  EXPECT_TRUE(datastores[0]->IsCommitted());
  EXPECT_FALSE(datastores[1]->IsCommitted());
  EXPECT_TRUE(datastores[2]->IsCommitted());
  EXPECT_EQ(services_.DedupeCache->DedupeCalls(), 2);
  EXPECT_EQ(services_.Registry->Names().size(), 2u);
  EXPECT_TRUE(services_.MetadataCache->Has(datastores[0]->GetDatastoreId().ToUInt64()));
  EXPECT_EQ(sessions.GetSessionsCount(), 1u);
  EXPECT_EQ(sessions.GetActiveDatastore(datastores[1]->GetDatastoreId(), SessionNumber(2)), datastores[1]);
  EXPECT_EQ(sessions.GetActiveDatastore(datastores[0]->GetDatastoreId(), SessionNumber(1)), nullptr);
  EXPECT_EQ(sessions.GetFlushLocker(SessionNumber(1)), locker);
  services_.Factory->SetBeforeOperation(nullptr);
  services_.DedupeCache->BeforeDedupeRecords = nullptr;
}

// The shutdown's FlushAll takes no session's flush locker, so a session's
// own flush (or its retirement) may run beside it. A flush that finds the
// session's idle datastores claimed by the other must wait for their
// commits: reporting the session durable while one is still under way would
// be a success for records that commit then fails to store.
TEST_F(WriteSessionHolderTest, AFlushWaitsForTheCommitsOfAnotherFlushOfItsSession) {
  constexpr const char* kFlushWaits = "ActiveDatastoreHolder::WaitsForBackgroundCommits";
  const auto session = SessionNumber(1);
  RecordBatch batch;
  batch.Add(1, 100);
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(services_.Write(session, batch, ids, errors), QorDataStructs::QorNoError);
  const uint64_t datastoreId = ids.at(0).GetDatastoreId().ToUInt64();

  QorTest::SyncPoints points;
  points.Arm(kFlushWaits);
  QorTest::ParkedOperation parked(*services_.Factory, "Commit",
                                  [] { throw QorMisc::FilesystemException("the disk failed a sync"); });
  auto all = std::async(std::launch::async, [&] { services_.Sessions->FlushAll(); });
  parked.WaitUntilEntered();
  auto own = std::async(std::launch::async, [&] { services_.Writing->Flush(session, false); });
  const auto done = [&] { return own.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(QorTest::Eventually([&] { return done() || points.Hits(kFlushWaits) > 0; }));
  const bool returnedAtOnce = done();
  parked.Release();
  EXPECT_THROW(all.get(), QorMisc::AggregateException);

  bool durable = true;
  try {
    own.get();
  } catch (const QorMisc::QorException&) {
    durable = false;
  }
  EXPECT_FALSE(returnedAtOnce) << "the flush did not wait for the other flush's commit";
  if (durable) {
    EXPECT_TRUE(services_.Factory->Exists(datastoreId)) << "reported durable, not stored";
  }
  // Either way the next flush leaves the records stored.
  services_.Writing->Flush(session, true);
  EXPECT_TRUE(services_.Factory->Exists(datastoreId));
}

// A stale idle datastore committed by the rebalancing timer goes through the
// same post-commit steps as any commit: registry, dedupe cache, metadata
// cache and statistics.
TEST_F(WriteSessionHolderTest, StaleCommitsRunThePostCommitSteps) {
  WriteSessionHolder& sessions = *services_.Sessions;
  auto holder = sessions.GetDatastoreHolder(SessionNumber(1), true, RealHolders(services_.Pending.get()));
  auto idle = holder->GetDatastoreForWrite(10);
  WriteOneRecord(idle, 5, 100);
  auto held = holder->GetDatastoreForWrite(10);  // nothing idle: a new one
  auto other = held;
  holder->ReleaseDatastore(idle);
  services_.Factory->Storage().ActiveDatastoresStale = true;

  sessions.RebalanceMaxActiveDatastores();
  EXPECT_TRUE(idle->IsCommitted());
  EXPECT_FALSE(other->IsCommitted());
  const uint64_t idleId = idle->GetDatastoreId().ToUInt64();
  EXPECT_EQ(services_.Registry->Names(), std::vector<std::string>{std::to_string(idleId)});
  EXPECT_EQ(services_.DedupeCache->KnownCount(), 1u);
  EXPECT_TRUE(services_.MetadataCache->Has(idleId));
  EXPECT_EQ(services_.Counter(QorMisc::StatisticsCounter::DatastoresCreated), 1u);
  holder->ReleaseDatastore(held);
  services_.Factory->Storage().ActiveDatastoresStale = false;
}

// A commit whose holder step failed after the datastore committed still
// registers it and hands its keys to the dedupe cache.
TEST_F(WriteSessionHolderTest, PostCommitStepsRunAfterALateCommitFailure) {
  class BrokenRemoval : public QorCore::PendingDedupeCache {
   public:
    void RemoveDatastoreRecords(const QorDataStructs::DatastoreMetadata&, const boost::uuids::uuid&) override {
      throw std::runtime_error("pending cache is broken");
    }
  } pending;
  WriteSessionHolder& sessions = *services_.Sessions;
  auto holder = sessions.GetDatastoreHolder(SessionNumber(1), true, RealHolders(&pending));
  auto datastore = holder->GetDatastoreForWrite(10);
  WriteOneRecord(datastore, 9, 10);

  auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
  EXPECT_THROW(sessions.CommitDatastore(datastore, metadata, SessionNumber(1)), std::runtime_error);
  EXPECT_TRUE(datastore->IsCommitted());
  EXPECT_EQ(services_.Registry->Names().size(), 1u);
  EXPECT_EQ(services_.DedupeCache->KnownCount(), 1u);
  EXPECT_EQ(holder->GetActiveDatastore(datastore->GetDatastoreId().ToUInt64()), nullptr);
}

// A record its session released before the commit holds 0 in a datastore no
// compaction could take then: the commit sends that datastore to the
// compaction queue. One whose records are all referenced does not go.
TEST_F(WriteSessionHolderTest, ACommitQueuesItsDatastoreForCompactionOnlyWhenACountIsZero) {
  WriteSessionHolder& sessions = *services_.Sessions;
  auto holder = sessions.GetDatastoreHolder(SessionNumber(1), true, RealHolders(services_.Pending.get()));
  auto released = holder->GetDatastoreForWrite(10);
  WriteOneRecord(released, 5, 100);
  WriteOneRecord(released, 6, 100);
  auto referenced = holder->GetDatastoreForWrite(10);  // nothing idle: a new one
  WriteOneRecord(referenced, 7, 100);
  auto& mutableBase = dynamic_cast<QorCore::IMutableDatastoreBase&>(*released);
  QorDataStructs::DatastoreMetadata changed = *mutableBase.GetMetadata();
  changed.RecordsStored.At(1).Get<QorDataStructs::QorRecordRawMetadata>().RefCount = 0;
  mutableBase.UpdateRecordsMetadata({1}, changed);

  for (const auto& datastore : {released, referenced}) {
    auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
    sessions.CommitDatastore(datastore, metadata, SessionNumber(1));
  }
  EXPECT_EQ(services_.CompactionQueue->GetQueuedIds(), std::vector<uint64_t>{released->GetDatastoreId().ToUInt64()});
}

TEST_F(WriteSessionHolderTest, RemovingASessionForgetsHolderAndLockerAndWarnsAboutMissingOnes) {
  QorTest::LogCapture capture;
  WriteSessionHolder& sessions = *services_.Sessions;
  // A session that never asked for a datastore: its flush with removal finds
  // no holder and leaves its locker alone.
  const auto locker = sessions.GetFlushLocker(SessionNumber(7));
  sessions.Flush(SessionNumber(7), true, nullptr);
  EXPECT_EQ(sessions.GetFlushLocker(SessionNumber(7)), locker);
  AddScripted(sessions, 7);
  sessions.RemoveDatastoreHolder(SessionNumber(7));
  sessions.RemoveDatastoreHolder(SessionNumber(7));
  EXPECT_EQ(sessions.GetSessionsCount(), 0u);
  EXPECT_NE(sessions.GetFlushLocker(SessionNumber(7)), locker);
  const auto records = capture.Records();
  EXPECT_EQ(QorTest::LogCapture::Find(records,
                                      "DS holder for session 07000000-0000-0000-0000-00000000005a has not been found")
                .size(),
            1u);
  EXPECT_EQ(QorTest::LogCapture::Find(
                records, "Flush locker for session 07000000-0000-0000-0000-00000000005a has not been found")
                .size(),
            1u);
}

}  // namespace QorPipelineSessionsTest
