#include "server/coordination/handles/DatastoreReadOnlyLock.h"
#include "server/coordination/handles/DatastoreReadWriteLock.h"
#include "server/pipeline/tests/PipelineTestServices.h"
#include "tests/fakes/ParkedOperation.h"
#include "server/pipeline/writing/ActiveDatastoreHolder.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace QorPipelineHolderTest {

using namespace QorPipelineTest;
using Holder = QorCore::ActiveDatastoreHolder<QorRecordMetadata>;
using DatastorePtr = std::shared_ptr<QorCore::IActiveDatastore>;

// A pending dedupe cache whose removal of a committed datastore's keys fails
// on demand, around the real one.
class HolderTestPendingCache : public QorCore::IPendingDedupeCache {
 public:
  std::atomic<bool> FailRemoval{false};
  std::atomic<int> SessionsRemoved{0};

  void FindRecordIds(const std::vector<QorRecordKey>& keys, std::vector<QorRecordId>& results,
                     const boost::uuids::uuid& sessionId) override {
    real_.FindRecordIds(keys, results, sessionId);
  }
  void AddRecordIds(const QorRecordKey* keys, const QorRecordId* ids, uint64_t count,
                    const boost::uuids::uuid& sessionId) override {
    real_.AddRecordIds(keys, ids, count, sessionId);
  }
  void ExecuteUnderLock(std::function<void()> function) override { real_.ExecuteUnderLock(std::move(function)); }
  void RemoveDatastoreRecords(const QorDataStructs::DatastoreMetadata& metadata,
                              const boost::uuids::uuid& sessionId) override {
    if (FailRemoval) throw std::runtime_error("pending cache is broken");
    real_.RemoveDatastoreRecords(metadata, sessionId);
  }
  void RemoveSession(const boost::uuids::uuid& sessionId) override {
    ++SessionsRemoved;
    real_.RemoveSession(sessionId);
  }

 private:
  QorCore::PendingDedupeCache real_;
};

class ActiveDatastoreHolderTest : public ::testing::Test {
 protected:
  // Datastores of 1000 bytes.
  ActiveDatastoreHolderTest() : services_(PipelineServicesOptions{1000}) {}

  std::unique_ptr<Holder> MakeHolder(uint64_t maximum) {
    return std::make_unique<Holder>(maximum, *services_.Services.ResourceLockClient, services_.Factory.get(), &pending_,
                                    session_);
  }

  // Writes one record of `bytes` bytes into the datastore.
  static QorRecordId Fill(const DatastorePtr& datastore, uint32_t bytes, uint32_t content = 1) {
    RecordBatch batch;
    batch.Add(content, bytes);
    QorRecordId id;
    uint64_t position = 0;
    uint64_t written = 0;
    bool full = false;
    dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(*datastore)
        .WriteRecords(batch.Data.data(), batch.Metadata.data(), 1, &id, position, written, full);
    return id;
  }

  PipelineServices services_;
  HolderTestPendingCache pending_;
  QorRemoteCommon::WriteSession session_ = SessionNumber(1);
};

// Idle datastores with 100, 300 and 300 bytes free: a need of 200 takes the
// first with 300 (least free space that takes it all, earliest on a tie); a
// need of 500 takes the first with the most room and creates nothing.
TEST_F(ActiveDatastoreHolderTest, BestFitAmongIdleDatastores) {
  auto holder = MakeHolder(8);
  std::vector<DatastorePtr> datastores;
  for (uint32_t used : {900u, 700u, 700u}) {
    datastores.push_back(holder->GetDatastoreForWrite(0));
    Fill(datastores.back(), used);
  }
  for (const auto& datastore : datastores) holder->ReleaseDatastore(datastore);
  ASSERT_EQ(datastores[0]->GetFreeSpace(), 100u);

  EXPECT_EQ(holder->GetDatastoreForWrite(200), datastores[1]);
  EXPECT_EQ(holder->GetIdleCount(), 2u);
  holder->ReleaseDatastore(datastores[1]);  // now last in the idle list

  EXPECT_EQ(holder->GetDatastoreForWrite(500), datastores[2]);
  EXPECT_EQ(holder->GetDatastoreForWrite(500), datastores[1]);
  EXPECT_EQ(holder->GetDatastoreForWrite(500), datastores[0]);
  EXPECT_EQ(holder->GetActiveCount(), 3u);
  EXPECT_EQ(services_.Factory->GetCurrentDatastoreNumber(), 3u);
}

// At the maximum with nothing idle a writer waits, and gets a datastore
// when one is handed back, a commit lowers the count, or the maximum grows.
TEST_F(ActiveDatastoreHolderTest, WaitsAtTheMaximumUntilReleaseCommitOrRaise) {
  auto holder = MakeHolder(1);
  DatastorePtr first = holder->GetDatastoreForWrite(10);

  auto waiting = std::async(std::launch::async, [&] { return holder->GetDatastoreForWrite(10); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  holder->ReleaseDatastore(first);
  EXPECT_EQ(waiting.get(), first);

  waiting = std::async(std::launch::async, [&] { return holder->GetDatastoreForWrite(10); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
  holder->CommitDatastore(first, metadata);
  DatastorePtr second = waiting.get();
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->IsCommitted());

  waiting = std::async(std::launch::async, [&] { return holder->GetDatastoreForWrite(10); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  holder->SetMaxActiveDatastores(2);
  DatastorePtr third = waiting.get();
  EXPECT_NE(third, second);
  EXPECT_EQ(holder->GetActiveCount(), 2u);

  // Lowering the maximum commits nothing and creates nothing while above it.
  holder->SetMaxActiveDatastores(1);
  holder->ReleaseDatastore(second);
  EXPECT_EQ(holder->GetDatastoreForWrite(10), second);
  EXPECT_EQ(holder->GetActiveCount(), 2u);
}

// A commit's syncs hold no lock of the pending cache: other sessions add and
// look up their pending keys meanwhile. Once committed, the keys reach the
// dedupe cache (the commit callback) while they are still pending and the
// datastore is still in the holder; both let go of them only afterwards.
TEST_F(ActiveDatastoreHolderTest, CommitsRunOutsideThePendingLockAndKeysMoveWithoutAGap) {
  auto holder = MakeHolder(2);
  DatastorePtr datastore = holder->GetDatastoreForWrite(10);
  const QorRecordId id = Fill(datastore, 10, 7);
  const QorRecordKey key = RecordBatch::KeyOf(7);
  pending_.AddRecordIds(&key, &id, 1, QorMisc::ToBoostUuid(session_.Id));

  std::promise<void> committing;
  std::promise<void> mayFinish;
  std::shared_future<void> finish = mayFinish.get_future().share();
  services_.Factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
    if (operation != "Commit") return;
    committing.set_value();
    finish.wait();
  });
  bool pendingAtCallback = false;
  bool heldAtCallback = false;
  auto commit = std::async(std::launch::async, [&] {
    auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
    holder->CommitDatastore(datastore, metadata, [&](DatastorePtr committed, auto) {
      std::vector<QorRecordId> found;
      pending_.FindRecordIds({key}, found, QorMisc::ToBoostUuid(session_.Id));
      pendingAtCallback = found[0] == id;
      heldAtCallback = holder->GetActiveDatastore(committed->GetDatastoreId().ToUInt64()) != nullptr;
    });
  });
  committing.get_future().wait();
  // Another session's pending keys come and go while the commit waits.
  auto other = std::async(std::launch::async, [&] {
    const QorRecordId otherId = QorRecordId::Make(3, 1, 99, 1, 1);
    const auto otherSession = QorMisc::ToBoostUuid(SessionNumber(2).Id);
    pending_.AddRecordIds(&key, &otherId, 1, otherSession);
    std::vector<QorRecordId> found;
    pending_.FindRecordIds({key}, found, otherSession);
    return found[0] == otherId;
  });
  const bool unblocked = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  mayFinish.set_value();
  EXPECT_TRUE(unblocked) << "blocked by the commit";
  EXPECT_TRUE(other.get());
  commit.get();
  services_.Factory->SetBeforeOperation(nullptr);

  EXPECT_TRUE(pendingAtCallback);
  EXPECT_TRUE(heldAtCallback);
  std::vector<QorRecordId> found;
  pending_.FindRecordIds({key}, found, QorMisc::ToBoostUuid(session_.Id));
  EXPECT_TRUE(found[0].IsEmpty());
  EXPECT_EQ(holder->GetActiveDatastore(datastore->GetDatastoreId().ToUInt64()), nullptr);
}

// A commit that fails after the datastore committed (the pending cache's
// removal of its keys) still takes it out of the holder and wakes a waiting
// writer; handing it back then never makes it idle again.
TEST_F(ActiveDatastoreHolderTest, CommittedDatastoreNeverReturnsToTheIdleList) {
  auto holder = MakeHolder(1);
  DatastorePtr datastore = holder->GetDatastoreForWrite(10);
  Fill(datastore, 10);
  auto waiting = std::async(std::launch::async, [&] { return holder->GetDatastoreForWrite(10); });

  pending_.FailRemoval = true;
  auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
  EXPECT_THROW(holder->CommitDatastore(datastore, metadata), std::runtime_error);
  EXPECT_TRUE(datastore->IsCommitted());
  EXPECT_EQ(metadata->RecordsStored.GetCount(), 1u);

  DatastorePtr next = waiting.get();
  EXPECT_NE(next, datastore);
  EXPECT_EQ(holder->GetActiveCount(), 1u);
  EXPECT_EQ(holder->GetActiveDatastore(datastore->GetDatastoreId().ToUInt64()), nullptr);

  // The writer's failure handling hands it back: it is dropped, not idled.
  holder->ReleaseDatastore(datastore);
  EXPECT_EQ(holder->GetIdleCount(), 0u);
}

// A commit that fails before the datastore committed leaves it active; the
// writer hands it back to the idle list.
TEST_F(ActiveDatastoreHolderTest, FailedCommitLeavesTheDatastoreActive) {
  auto holder = MakeHolder(2);
  DatastorePtr datastore = holder->GetDatastoreForWrite(10);
  services_.Factory->SetBeforeOperation([](const std::string& operation, uint64_t) {
    if (operation == "Commit") throw QorMisc::FilesystemException("disk gone");
  });
  auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
  EXPECT_THROW(holder->CommitDatastore(datastore, metadata), QorMisc::FilesystemException);
  EXPECT_EQ(holder->GetActiveCount(), 1u);
  holder->ReleaseDatastore(datastore);
  EXPECT_EQ(holder->GetIdleCount(), 1u);
  services_.Factory->SetBeforeOperation(nullptr);
}

// The second of three idle datastores fails to commit: the others are
// committed and reported, it stays idle and active, the flush throws its
// error, the session leaves the pending cache and a waiting writer wakes.
TEST_F(ActiveDatastoreHolderTest, FlushCommitsTheOthersAndThrowsTheKeptFailure) {
  auto holder = MakeHolder(3);
  std::vector<DatastorePtr> datastores;
  for (int i = 0; i < 3; ++i) datastores.push_back(holder->GetDatastoreForWrite(10));
  for (const auto& datastore : datastores) holder->ReleaseDatastore(datastore);
  const uint64_t failingId = datastores[1]->GetDatastoreId().ToUInt64();
  services_.Factory->SetBeforeOperation([failingId](const std::string& operation, uint64_t id) {
    if (operation == "Commit" && id == failingId) throw QorMisc::FilesystemException("disk gone");
  });

  std::vector<DatastorePtr> reported;
  EXPECT_THROW(holder->Flush([&](DatastorePtr datastore, std::shared_ptr<QorDataStructs::DatastoreMetadata>) {
    reported.push_back(datastore);
  }),
               QorMisc::QorException);
  EXPECT_EQ(reported, (std::vector<DatastorePtr>{datastores[0], datastores[2]}));
  EXPECT_EQ(holder->GetActiveCount(), 1u);
  EXPECT_EQ(holder->GetIdleCount(), 1u);
  EXPECT_EQ(holder->GetActiveDatastore(failingId), datastores[1]);
  EXPECT_EQ(pending_.SessionsRemoved.load(), 1);
  services_.Factory->SetBeforeOperation(nullptr);

  // With nothing idle a flush still drops the session and commits nothing.
  holder->GetDatastoreForWrite(10);
  holder->Flush(nullptr);
  EXPECT_EQ(pending_.SessionsRemoved.load(), 2);
  EXPECT_EQ(holder->GetActiveCount(), 1u);
}

// Only idle stale datastores are committed, each under its write lock, with
// the caller's post-commit steps; a held one waits for its writer.
TEST_F(ActiveDatastoreHolderTest, StaleDatastoresAreCommittedWhenIdleUnderTheWriteLock) {
  auto holder = MakeHolder(4);
  DatastorePtr idle = holder->GetDatastoreForWrite(10);
  DatastorePtr held = holder->GetDatastoreForWrite(10);
  holder->ReleaseDatastore(idle);
  services_.Factory->Storage().ActiveDatastoresStale = true;

  // A writer of the idle datastore's id holds its write lock for now.
  QorCore::QorResourceLock::DatastoreReadWriteLock writer(*services_.LockClient, idle->GetDatastoreId().ToUInt64(), 4);
  writer.lock();
  std::vector<DatastorePtr> committed;
  auto staleRun = std::async(std::launch::async, [&] {
    holder->CommitStaleDatastores([&](DatastorePtr datastore, std::shared_ptr<QorDataStructs::DatastoreMetadata>) {
      committed.push_back(datastore);
    });
  });
  EXPECT_EQ(staleRun.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(idle->IsCommitted());
  // Meanwhile no writer can take it.
  EXPECT_EQ(holder->GetIdleCount(), 0u);
  writer.unlock();
  staleRun.get();

  EXPECT_EQ(committed, std::vector<DatastorePtr>{idle});
  EXPECT_TRUE(idle->IsCommitted());
  EXPECT_FALSE(held->IsCommitted());
  EXPECT_EQ(holder->GetActiveCount(), 1u);
}

// A stale datastore being committed has left the idle list, but its records
// are the session's: a flush meanwhile waits for that commit, and commits
// the datastore itself when that commit failed, rather than report records
// durable that are not.
TEST_F(ActiveDatastoreHolderTest, AFlushWaitsForAStaleCommitInProgressAndRetriesOneThatFailed) {
  for (const bool staleCommitFails : {false, true}) {
    SCOPED_TRACE(staleCommitFails ? "the stale commit fails" : "the stale commit succeeds");
    auto holder = MakeHolder(4);
    DatastorePtr datastore = holder->GetDatastoreForWrite(10);
    Fill(datastore, 10);
    holder->ReleaseDatastore(datastore);
    services_.Factory->Storage().ActiveDatastoresStale = true;
    {
      QorTest::ParkedOperation parked(*services_.Factory, "Commit", [staleCommitFails] {
        if (staleCommitFails) throw QorMisc::InvalidOperationException("stale commit failed");
      });
      auto staleRun = std::async(std::launch::async, [&] { holder->CommitStaleDatastores(nullptr); });
      parked.WaitUntilEntered();
      auto flush = std::async(std::launch::async, [&] { holder->Flush(nullptr); });
      EXPECT_EQ(flush.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      parked.Release();
      staleRun.get();
      EXPECT_NO_THROW(flush.get());
    }
    EXPECT_TRUE(datastore->IsCommitted());
    EXPECT_EQ(holder->GetActiveCount(), 0u);
    services_.Factory->Storage().ActiveDatastoresStale = false;
  }
}

TEST_F(ActiveDatastoreHolderTest, AverageUsageOfTheSamples) {
  auto holder = MakeHolder(4);
  EXPECT_EQ(holder->GetAverageUsage(), 0u);
  holder->SampleUsage();  // 0 idle
  DatastorePtr a = holder->GetDatastoreForWrite(10);
  DatastorePtr b = holder->GetDatastoreForWrite(10);
  holder->ReleaseDatastore(a);
  holder->SampleUsage();  // 1 idle
  holder->ReleaseDatastore(b);
  holder->SampleUsage();  // 2 idle
  EXPECT_EQ(holder->GetAverageUsage(), 1u);
}

// A holder that goes with active datastores commits the idle ones and says
// so; a failing commit is logged, never thrown.
TEST_F(ActiveDatastoreHolderTest, DestructionCommitsIdleDatastores) {
  QorTest::LogCapture capture;
  DatastorePtr idle;
  DatastorePtr failing;
  {
    auto holder = MakeHolder(4);
    idle = holder->GetDatastoreForWrite(10);
    failing = holder->GetDatastoreForWrite(10);
    holder->ReleaseDatastore(idle);
    holder->ReleaseDatastore(failing);
    const uint64_t failingId = failing->GetDatastoreId().ToUInt64();
    services_.Factory->SetBeforeOperation([failingId](const std::string& operation, uint64_t id) {
      if (operation == "Commit" && id == failingId) throw QorMisc::FilesystemException("disk gone");
    });
  }
  services_.Factory->SetBeforeOperation(nullptr);
  EXPECT_TRUE(idle->IsCommitted());
  EXPECT_FALSE(failing->IsCommitted());
  const auto records = capture.Records();
  EXPECT_EQ(QorTest::LogCapture::Find(
                records, "2 active datastores for session 01000000-0000-0000-0000-00000000005a detected on shutdown")
                .size(),
            1u);
  EXPECT_EQ(QorTest::LogCapture::Find(records, "Failed to commit datastore").size(), 1u);
}

// A reader holds a datastore's read lock from its metadata to its last data
// read: a shutdown that commits an idle datastore under it would fail the
// rest of that read (54) for records that are stored. The commit waits for
// the reader instead.
TEST_F(ActiveDatastoreHolderTest, DestructionCommitsAnIdleDatastoreOnlyOnceItsReadersAreDone) {
  auto holder = MakeHolder(4);
  DatastorePtr idle = holder->GetDatastoreForWrite(10);
  Fill(idle, 10);
  holder->ReleaseDatastore(idle);

  QorCore::QorResourceLock::DatastoreReadOnlyLock reader(*services_.LockClient, idle->GetDatastoreId().ToUInt64(), 5);
  reader.lock();
  auto shutdown = std::async(std::launch::async, [&] { holder.reset(); });
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(idle->IsCommitted()) << "committed under a reader's read lock";
  reader.unlock();
  shutdown.get();
  EXPECT_TRUE(idle->IsCommitted());
}

}  // namespace QorPipelineHolderTest
