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
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/CloudStorageExceoption.h"
#include "server/foundation/tests/LogCapture.h"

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
    services_.InstanceInfoProvider = std::make_shared<QorTest::FakeInstanceInfoProvider>(1);
    client_ = std::make_shared<QorResourceLockServiceClient>(
        &services_, 4, [this](uint32_t, QorMisc::IInstanceInfoProvider*) {
          return std::make_unique<QorTest::RecordingLockBackEnd>(remote_);
        });
    client_->SwitchToSingleInstanceMode();
    services_.ResourceLockClient = client_;
    transport_ = std::make_shared<QorCloudTablesTest::BatchRefusingTransport>();
    scripted_ = std::make_shared<QorTest::ScriptedHttpTransport>(transport_);
    queue_ = std::make_unique<AzureTableDatastoreCompactionQueue>(connection_, QorCloudTablesTest::TableName(),
                                                                  &services_, scripted_);
  }
  void TearDown() override { services_.ResourceLockClient.reset(); }
  std::vector<uint64_t> Range(uint64_t first, size_t count) {
    std::vector<uint64_t> ids(count);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
  }

  std::string connection_;
  QorCore::ServiceContext services_;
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
  EXPECT_EQ(GetCrashPointHitCount(QorAzure::CrashPoints::TableDelete), deletes + 1);

  const int sent = transport_->requests;
  queue_->EnqueueDatastores({});
  EXPECT_EQ(transport_->requests, sent);
  EXPECT_EQ(remote_->Calls().size(), 2u);
}

TEST_F(AzureTableDatastoreCompactionQueueTest, DequeuesTakeTheirCountAndRemoveExactlyWhatTheyReturn) {
  queue_->EnqueueDatastores(Range(1, 10));
  const auto three = IdsOf(queue_->DequeDatastores(3));
  EXPECT_EQ(three.size(), 3u);
  const auto rest = IdsOf(queue_->DequeDatastores(QorCore::IDatastoreCompactionQueue::AllDatastores));
  EXPECT_EQ(rest.size(), 7u);
  std::vector<uint64_t> all = three;
  all.insert(all.end(), rest.begin(), rest.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, Range(1, 10));

  // An id queued twice stands once.
  queue_->EnqueueDatastores({5, 5});
  queue_->EnqueueDatastores({5});
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(10)), std::vector<uint64_t>{5});

  queue_->EnqueueDatastores(Range(100, 250));
  EXPECT_EQ(IdsOf(queue_->DequeDatastores(QorCore::IDatastoreCompactionQueue::AllDatastores)), Range(100, 250));
  EXPECT_TRUE(queue_->DequeDatastores(QorCore::IDatastoreCompactionQueue::AllDatastores).empty());
}

TEST_F(AzureTableDatastoreCompactionQueueTest, ARefusedDeleteSliceKeepsItsDatastoresQueued) {
  queue_->EnqueueDatastores(Range(1, 150));
  transport_->batches = 0;
  transport_->refuseBatch = 2;
  QorTest::LogCapture log;
  const auto first = IdsOf(queue_->DequeDatastores(QorCore::IDatastoreCompactionQueue::AllDatastores));
  EXPECT_EQ(first.size(), 100u);
  EXPECT_EQ(QorTest::LogCapture::Containing(log.Finish(), "stay in the global compaction queue").size(), 1u);
  transport_->refuseBatch = 0;
  const auto second = IdsOf(queue_->DequeDatastores(QorCore::IDatastoreCompactionQueue::AllDatastores));
  EXPECT_EQ(second.size(), 50u);
  std::vector<uint64_t> all = first;
  all.insert(all.end(), second.begin(), second.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, Range(1, 150));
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
  EXPECT_EQ(QorTest::LogCapture::Containing(log.Finish(), "UnlockAzureTable failed").size(), 1u);
}

}  // namespace AzureTableDatastoreCompactionQueueTest
