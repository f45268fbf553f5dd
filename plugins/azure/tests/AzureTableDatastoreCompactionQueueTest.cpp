// The global compaction queue on the storage emulator, under the table lock
// taken through the real lock client (its local back-end, or a recording one
// where a test counts the calls or fails the unlock).

#include "platform/crash/CrashPoints.h"
#include "plugins/azure/AzureTableDatastoreCompactionQueue.h"
#include "plugins/azure/CloudCrashPoints.h"
#include "plugins/azure/storage/tests/support/ScriptedHttpTransport.h"
#include "plugins/azure/tests/AzureTablesTestSupport.h"
#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/tests/CoordinationFakes.h"
#include "server/foundation/errors/CloudStorageExceoption.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace AzureTableDatastoreCompactionQueueTest {

using QorAzure::AzureTableDatastoreCompactionQueue;
using QorCore::QorResourceLock::QorResourceLockServiceClient;
using QorTest::ScriptedOutcome;

std::vector<uint64_t> IdsOf(const std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>>& items) {
  std::vector<uint64_t> ids;
  for (const auto& item : items) ids.push_back(item->GetDatastoreId());
  std::sort(ids.begin(), ids.end());
  return ids;
}

class AzureTableDatastoreCompactionQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    connection_ = QorTest::AzureConnectionString();
    if (connection_.empty()) GTEST_FAIL() << "no emulator";
    client_ = std::make_shared<QorResourceLockServiceClient>(
        QorCore::QorResourceLock::QorResourceLockServiceClientServices{&registry_}, 4,
        [this](uint32_t, QorMisc::IInstanceInfoProvider*) {
          return std::make_unique<QorTest::RecordingLockBackEnd>(remote_);
        });
    client_->SwitchToSingleInstanceMode();
    locks_.Bind(*client_);
    transport_ = std::make_shared<QorCloudTablesTest::BatchRefusingTransport>();
    scripted_ = std::make_shared<QorTest::ScriptedHttpTransport>(transport_);
    queue_ = std::make_unique<AzureTableDatastoreCompactionQueue>(connection_, table_, locks_, scripted_);
  }
  void TearDown() override {
    queue_.reset();
    locks_.Unbind();
    client_.reset();
  }
  std::vector<uint64_t> Range(uint64_t first, size_t count) {
    std::vector<uint64_t> ids(count);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
  }

  std::string connection_;
  const std::string table_ = QorCloudTablesTest::TableName();
  QorTest::FakeInstanceInfoProvider registry_{1};
  AzureTableDatastoreCompactionQueue::Locks locks_;
  std::shared_ptr<QorTest::RecordingLockBackEnd::Shared> remote_ =
      std::make_shared<QorTest::RecordingLockBackEnd::Shared>();
  std::shared_ptr<QorResourceLockServiceClient> client_;
  std::shared_ptr<QorCloudTablesTest::BatchRefusingTransport> transport_;
  std::shared_ptr<QorTest::ScriptedHttpTransport> scripted_;
  std::unique_ptr<AzureTableDatastoreCompactionQueue> queue_;
};

TEST_F(AzureTableDatastoreCompactionQueueTest, AnEmptyQueueIsLockedQueriedAndUnlocked) {
  client_->SwitchToMultiInstanceMode();
  const uint64_t queries = GetCrashPointHitCount(QorAzure::CrashPoints::TableQuery);
  const uint64_t deletes = GetCrashPointHitCount(QorAzure::CrashPoints::TableDelete);
  EXPECT_TRUE(queue_->DequeDatastores(10).empty());
  EXPECT_EQ(remote_->Calls(), (std::vector<std::string>{"LockAzureTable 0", "UnlockAzureTable 0"}));
  EXPECT_EQ(GetCrashPointHitCount(QorAzure::CrashPoints::TableQuery), queries + 1);
  // Handing out removes nothing: rows leave only once compacted.
  EXPECT_EQ(GetCrashPointHitCount(QorAzure::CrashPoints::TableDelete), deletes);

  const int sent = transport_->requests;
  queue_->EnqueueDatastores({});
  EXPECT_EQ(transport_->requests, sent);
  EXPECT_EQ(remote_->Calls().size(), 2u);
}

TEST_F(AzureTableDatastoreCompactionQueueTest, DequeuesHandOutUnclaimedRowsWhichLeaveOnlyWhenCompacted) {
  const auto all = QorCore::IDatastoreCompactionQueue::AllDatastores;
  queue_->EnqueueDatastores(Range(1, 10));
  const auto three = IdsOf(queue_->DequeDatastores(3));
  EXPECT_EQ(three.size(), 3u);
  const auto rest = IdsOf(queue_->DequeDatastores(all));
  EXPECT_EQ(rest.size(), 7u);
  std::vector<uint64_t> both = three;
  both.insert(both.end(), rest.begin(), rest.end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, Range(1, 10));
  EXPECT_TRUE(queue_->DequeDatastores(all).empty()) << "handed-out rows are claimed";

  // Returned rows come again; completed ones are gone.
  queue_->ReturnDatastores(three);
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(all)), three);
  queue_->CompleteDatastores(Range(1, 10));
  EXPECT_TRUE(queue_->DequeDatastores(all).empty());

  // A new process (claims are in memory) hands out every stored row again.
  queue_->EnqueueDatastores({5, 5});
  queue_->EnqueueDatastores({5});
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(10)), std::vector<uint64_t>{5});
  AzureTableDatastoreCompactionQueue restarted(connection_, table_, locks_, scripted_);
  EXPECT_EQ(IdsOf(restarted.DequeDatastores(10)), std::vector<uint64_t>{5});
  restarted.CompleteDatastores({5});

  queue_->EnqueueDatastores(Range(100, 250));
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(all)), Range(100, 250));
  queue_->CompleteDatastores(Range(100, 250));
  EXPECT_TRUE(restarted.DequeDatastores(all).empty());
}

TEST_F(AzureTableDatastoreCompactionQueueTest, HeldRowsAreNotHandedOutAndLeaveOnlyWhenNothingElseNeedsThem) {
  const auto all = QorCore::IDatastoreCompactionQueue::AllDatastores;
  // 8 was queued before the hold, 7 was not.
  queue_->EnqueueDatastores({8});
  queue_->HoldDatastores({7, 8});
  EXPECT_TRUE(queue_->DequeDatastores(all).empty());
  // The hold is durable: another process sees both rows.
  AzureTableDatastoreCompactionQueue restarted(connection_, table_, locks_, scripted_);
  EXPECT_EQ(IdsOf(restarted.DequeDatastores(all)), (std::vector<uint64_t>{7, 8}));
  restarted.ReturnDatastores({7, 8});

  queue_->ReleaseDatastores({7, 8}, {});
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(all)), std::vector<uint64_t>{8}) << "queued before its hold, 8 stays";
  queue_->CompleteDatastores({8});

  queue_->HoldDatastores({9});
  queue_->ReleaseDatastores({}, {9});
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(all)), std::vector<uint64_t>{9}) << "left pending, 9 stays";
  queue_->CompleteDatastores({9});
  EXPECT_TRUE(queue_->DequeDatastores(all).empty());
}

// Another instance sharing the table knows nothing of this one's holds: it
// may compact a held datastore before the holder writes its counts, and then
// remove the row. A holder that leaves the datastore pending needs the row
// all the same, or the counts it wrote are never compacted.
TEST_F(AzureTableDatastoreCompactionQueueTest, ADatastoreLeftPendingStaysQueuedThoughAnotherInstanceCompletedIt) {
  const auto all = QorCore::IDatastoreCompactionQueue::AllDatastores;
  AzureTableDatastoreCompactionQueue other(connection_, table_, locks_, scripted_);
  queue_->HoldDatastores({7, 8});
  EXPECT_EQ(IdsOf(other.DequeDatastores(all)), (std::vector<uint64_t>{7, 8}));
  other.CompleteDatastores({7, 8});

  queue_->ReleaseDatastores({8}, {7});
  EXPECT_EQ(IdsOf(other.DequeDatastores(all)), std::vector<uint64_t>{7});
  other.CompleteDatastores({7});
  EXPECT_TRUE(queue_->DequeDatastores(all).empty());
}

// The removal of the compacted rows and the rewrite of the pending ones are
// one release: a removal the storage fails must not take the rewrite with
// it, since the claims are over and nothing would write the pending row again.
TEST_F(AzureTableDatastoreCompactionQueueTest, AReleaseWhoseRemovalFailsStillKeepsItsPendingDatastoreQueued) {
  const auto all = QorCore::IDatastoreCompactionQueue::AllDatastores;
  for (const auto& outage : {ScriptedOutcome::Answer(503, "ServerBusy", "busy"),
                             ScriptedOutcome::Fail(QorAzureStorage::TransportFailure::Other)}) {
    SCOPED_TRACE(outage.Status);
    AzureTableDatastoreCompactionQueue holder(connection_, table_, locks_, scripted_);
    AzureTableDatastoreCompactionQueue other(connection_, table_, locks_, scripted_);
    holder.HoldDatastores({7, 8});
    holder.RewriteHeldDatastore(8);
    EXPECT_EQ(IdsOf(other.DequeDatastores(all)), (std::vector<uint64_t>{7, 8}));
    other.CompleteDatastores({7});

    // The removal of row 8 meets the outage.
    scripted_->Script(outage);
    EXPECT_THROW(holder.ReleaseDatastores({8}, {7}), QorMisc::CloudStorageExceoption);
    EXPECT_EQ(IdsOf(other.DequeDatastores(all)), std::vector<uint64_t>{7}) << "the pending datastore is queued";
    other.CompleteDatastores({7, 8});
    EXPECT_TRUE(other.DequeDatastores(all).empty());
  }
}

// The holds are this process's own, so another instance may compact a held
// datastore before the holder takes the datastore's lock to write its counts,
// and complete it before or after that. The holder writes the row again under
// that lock; should it then write a count of 0 and crash before its release
// (which would write the row again), the row is still there after the
// restart either way, and once compacted it goes.
TEST_F(AzureTableDatastoreCompactionQueueTest, AHeldRowRemovedByAnotherInstanceOutlivesTheHoldersCrash) {
  const auto all = QorCore::IDatastoreCompactionQueue::AllDatastores;
  for (const bool completedFirst : {true, false}) {
    SCOPED_TRACE(completedFirst ? "completed before the rewrite" : "completed after the rewrite");
    auto holder = std::make_unique<AzureTableDatastoreCompactionQueue>(connection_, table_, locks_, scripted_);
    AzureTableDatastoreCompactionQueue other(connection_, table_, locks_, scripted_);
    holder->HoldDatastores({7});
    EXPECT_EQ(IdsOf(other.DequeDatastores(all)), std::vector<uint64_t>{7});
    if (completedFirst) other.CompleteDatastores({7});
    holder->RewriteHeldDatastore(7);
    if (!completedFirst) other.CompleteDatastores({7});

    // The holder writes its counts now, and crashes before its release.
    holder.reset();
    AzureTableDatastoreCompactionQueue restarted(connection_, table_, locks_, scripted_);
    EXPECT_EQ(IdsOf(restarted.DequeDatastores(all)), std::vector<uint64_t>{7});
    restarted.CompleteDatastores({7});
    EXPECT_TRUE(other.DequeDatastores(all).empty()) << "a compaction after the counts removes the row";
  }
}

// A removal deletes a row only while it has the version this process last
// saw of it: a row another instance wrote since (queued again, or held) stays,
// a row already gone counts as removed, and neither keeps the other rows of
// its slice of 100 from going.
TEST_F(AzureTableDatastoreCompactionQueueTest, RemovalsLeaveRowsWrittenSinceAndOnlyThose) {
  const auto all = QorCore::IDatastoreCompactionQueue::AllDatastores;
  AzureTableDatastoreCompactionQueue other(connection_, table_, locks_, scripted_);
  auto table = QorAzure::AzureTableHandle::OpenCloudTable(connection_, table_, scripted_);
  queue_->EnqueueDatastores(Range(1, 150));
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(all)), Range(1, 150));
  other.EnqueueDatastores({50, 120});
  EXPECT_TRUE(table->DeleteEntity(QorAzure::AzureTableHandle::QueuedDatastorePartition, "70"));
  QorTest::LogCapture log;
  queue_->CompleteDatastores(Range(1, 150));
  EXPECT_TRUE(log.Find("stay in the global compaction queue").empty()) << "rows written since are no failure";
  EXPECT_EQ(IdsOf(other.DequeDatastores(all)), (std::vector<uint64_t>{50, 120}));
  other.CompleteDatastores({50, 120});
  EXPECT_TRUE(queue_->DequeDatastores(all).empty());

  // Releases: the holder's own rewrite is removed, a row another instance
  // wrote after it stays.
  queue_->HoldDatastores({7, 8});
  queue_->RewriteHeldDatastore(7);
  queue_->RewriteHeldDatastore(8);
  other.HoldDatastores({8});
  other.RewriteHeldDatastore(8);
  queue_->ReleaseDatastores({7, 8}, {});
  other.ReleaseDatastores({8}, {});
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(all)), std::vector<uint64_t>{8});
}

// Rows the table may hold that name no datastore as this queue writes them
// (a decimal id, no sign, no leading zero): none of them may stop the
// datastores queued behind them from being handed out, however many of them
// come first.
TEST_F(AzureTableDatastoreCompactionQueueTest, RowsThatNameNoDatastoreAreSkipped) {
  auto table = QorAzure::AzureTableHandle::OpenCloudTable(connection_, table_, scripted_);
  for (const char* key : {"-1", "007", "0abc", "12abc", "99999999999999999999999", "abc"}) {
    table->InsertOrReplaceEntity({QorAzure::AzureTableHandle::QueuedDatastorePartition, key, {}});
  }
  queue_->EnqueueDatastores({5, 6});
  QorTest::LogCapture log;
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(1)).size(), 1u);
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(1)).size(), 1u);
  EXPECT_TRUE(queue_->DequeDatastores(QorCore::IDatastoreCompactionQueue::AllDatastores).empty());
  EXPECT_FALSE(log.Find("name no datastore").empty());
  queue_->CompleteDatastores({5, 6});
  AzureTableDatastoreCompactionQueue restarted(connection_, table_, locks_, scripted_);
  EXPECT_TRUE(restarted.DequeDatastores(2).empty());
}

TEST_F(AzureTableDatastoreCompactionQueueTest, ARefusedDeleteSliceKeepsItsDatastoresQueued) {
  const auto all = QorCore::IDatastoreCompactionQueue::AllDatastores;
  queue_->EnqueueDatastores(Range(1, 150));
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(all)), Range(1, 150));
  transport_->batches = 0;
  transport_->refuseBatch = 2;
  QorTest::LogCapture log;
  queue_->CompleteDatastores(Range(1, 150));
  EXPECT_EQ(QorTest::LogCapture::Find(log.Records(), "stay in the global compaction queue").size(), 1u);
  transport_->refuseBatch = 0;
  const auto kept = IdsOf(queue_->DequeDatastores(all));
  EXPECT_EQ(kept.size(), 50u) << "the refused slice is compacted once more";
  queue_->CompleteDatastores(kept);
  EXPECT_TRUE(queue_->DequeDatastores(all).empty());
}

TEST_F(AzureTableDatastoreCompactionQueueTest, EnqueuesWriteSlicesUnderOneLockAndARefusedSliceThrows) {
  client_->SwitchToMultiInstanceMode();
  transport_->batches = 0;
  queue_->EnqueueDatastores(Range(1, 150));
  EXPECT_EQ(transport_->batches, 2);
  EXPECT_EQ(remote_->Calls(), (std::vector<std::string>{"LockAzureTable 0", "UnlockAzureTable 0"}));

  transport_->batches = 0;
  transport_->refuseBatch = 1;
  try {
    queue_->EnqueueDatastores({900});
    ADD_FAILURE() << "no failure";
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorAzureStorageError);
    EXPECT_THAT(e.what(), testing::StartsWith("Failed to insert entities to table"));
  }
  EXPECT_EQ(remote_->Calls().size(), 4u);
}

TEST_F(AzureTableDatastoreCompactionQueueTest, StorageRefusalsBecomeStorageExceptionsAfterTheUnlock) {
  client_->SwitchToMultiInstanceMode();
  queue_->EnqueueDatastores({1, 2});
  scripted_->Script(ScriptedOutcome::Answer(403, "AuthorizationFailure", "denied"));
  try {
    queue_->DequeDatastores(10);
    ADD_FAILURE() << "no failure";
  } catch (const QorMisc::CloudStorageExceoption& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorAzureStorageError);
    EXPECT_EQ(e.HttpStatusCode(), 403u);
    EXPECT_EQ(e.ExtendedErrorCode(), "AuthorizationFailure");
    EXPECT_THAT(e.what(), testing::StartsWith("DequeDatastores failed"));
  }
  EXPECT_EQ(remote_->Calls().back(), "UnlockAzureTable 0");

  // A failed unlock is logged and the datastores are returned all the same.
  {
    std::lock_guard lock(remote_->mutex);
    remote_->failUnlocks = true;
  }
  QorTest::LogCapture log;
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(10)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(QorTest::LogCapture::Find(log.Records(), "UnlockAzureTable failed").size(), 1u);
}

}  // namespace AzureTableDatastoreCompactionQueueTest
