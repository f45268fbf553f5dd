// Cloud table access on the storage emulator: crash points, batch slicing
// and refused slices, take counts, row-key parsing, and which requests are
// repeated after transient failures (scripted in front of the emulator).

#include "platform/crash/CrashPoints.h"
#include "plugins/azure/AzureTableHandle.h"
#include "plugins/azure/CloudCrashPoints.h"
#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/tests/support/ScriptedHttpTransport.h"
#include "plugins/azure/tests/AzureTablesTestSupport.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

namespace AzureTableHandleTest {

using QorAzure::AzureTableHandle;
using QorAzureStorage::StorageException;
using QorTest::ScriptedOutcome;

class AzureTableHandleTest : public testing::Test {
 protected:
  void SetUp() override {
    connection_ = QorTest::AzureConnectionString();
    if (connection_.empty()) GTEST_FAIL() << "no emulator";
    transport_ = std::make_shared<QorCloudTablesTest::BatchRefusingTransport>();
    scripted_ = std::make_shared<QorTest::ScriptedHttpTransport>(transport_);
    table_ = AzureTableHandle::OpenCloudTable(connection_, QorCloudTablesTest::TableName(), scripted_,
                                              [this](std::chrono::milliseconds wait) { waits_.push_back(wait.count()); });
  }
  std::vector<uint64_t> Queued() {
    std::vector<uint64_t> ids;
    for (const auto& row : table_->QueryEntitiesByProperty(AzureTableHandle::QueuedDatastorePartition, -1)) {
      ids.push_back(AzureTableHandle::ParseDatastoreIdRowKey(row.RowKey));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Removes the rows whatever their versions; true when none was refused.
  bool DeleteAny(const std::vector<uint64_t>& ids, std::vector<uint64_t>* deleted = nullptr) {
    std::vector<std::pair<uint64_t, std::string>> versions;
    for (const uint64_t id : ids) versions.emplace_back(id, "*");
    std::vector<uint64_t> removed;
    std::vector<uint64_t> refused;
    table_->DeleteVersionsBatch(versions, removed, refused);
    if (deleted != nullptr) *deleted = removed;
    return refused.empty();
  }

  std::string connection_;
  std::shared_ptr<QorCloudTablesTest::BatchRefusingTransport> transport_;
  std::shared_ptr<QorTest::ScriptedHttpTransport> scripted_;
  std::unique_ptr<AzureTableHandle> table_;
  std::vector<int64_t> waits_;
};

TEST_F(AzureTableHandleTest, EmptyBatchesSendNothingButStillAnnounceThemselves) {
  const uint64_t inserts = GetCrashPointHitCount(QorAzure::CrashPoints::TableInsertOrReplace);
  const uint64_t deletes = GetCrashPointHitCount(QorAzure::CrashPoints::TableDelete);
  const size_t sent = scripted_->Requests().size();
  EXPECT_TRUE(table_->InsertOrReplaceEntitiesBatch({}));
  EXPECT_TRUE(DeleteAny({}));
  EXPECT_EQ(scripted_->Requests().size(), sent);
  EXPECT_EQ(GetCrashPointHitCount(QorAzure::CrashPoints::TableInsertOrReplace), inserts + 1);
  EXPECT_EQ(GetCrashPointHitCount(QorAzure::CrashPoints::TableDelete), deletes + 1);
}

TEST_F(AzureTableHandleTest, BatchesGoInSlicesOfAHundredAndARefusedSliceStopsTheInsert) {
  std::vector<uint64_t> ids(250);
  std::iota(ids.begin(), ids.end(), 1000);
  transport_->refuseBatch = 2;
  EXPECT_FALSE(table_->InsertOrReplaceEntitiesBatch(ids));
  EXPECT_EQ(transport_->batches, 2);
  EXPECT_EQ(Queued(), std::vector<uint64_t>(ids.begin(), ids.begin() + 100));

  transport_->batches = 0;
  transport_->refuseBatch = 0;
  EXPECT_TRUE(table_->InsertOrReplaceEntitiesBatch(ids));
  EXPECT_EQ(transport_->batches, 3);
  EXPECT_EQ(Queued(), ids);

  // Deletes slice the same way; a refused slice's ids stay, the others go.
  transport_->batches = 0;
  transport_->refuseBatch = 2;
  std::vector<uint64_t> deleted;
  EXPECT_FALSE(DeleteAny(ids, &deleted));
  EXPECT_EQ(transport_->batches, 3);
  std::vector<uint64_t> expected(ids.begin(), ids.begin() + 100);
  expected.insert(expected.end(), ids.begin() + 200, ids.end());
  EXPECT_EQ(deleted, expected);
  EXPECT_EQ(Queued(), std::vector<uint64_t>(ids.begin() + 100, ids.begin() + 200));
}

TEST_F(AzureTableHandleTest, QueriesTakeAtMostTheirCountAndRetrievesOfMissingRowsFindNothing) {
  std::vector<uint64_t> ids(12);
  std::iota(ids.begin(), ids.end(), 1);
  ASSERT_TRUE(table_->InsertOrReplaceEntitiesBatch(ids));
  EXPECT_EQ(table_->QueryEntitiesByProperty(AzureTableHandle::QueuedDatastorePartition, 5).size(), 5u);
  EXPECT_EQ(table_->QueryEntitiesByProperty(AzureTableHandle::QueuedDatastorePartition, -1).size(), 12u);
  EXPECT_TRUE(table_->QueryEntitiesByProperty("Other", -1).empty());
  EXPECT_FALSE(table_->RetrieveEntity("DatastoreId", "1").has_value());
  EXPECT_TRUE(table_->RetrieveEntity(AzureTableHandle::QueuedDatastorePartition, "12").has_value());
  // Opening an existing table is like creating it.
  EXPECT_NO_THROW(AzureTableHandle::OpenCloudTable(connection_, table_->TableName(), scripted_));
}

TEST_F(AzureTableHandleTest, RowKeysParseAsDecimalNumbers) {
  struct Case {
    std::string key;
    int instance;  // -1: invalid argument, -2: out of range
    int64_t datastore;
  };
  for (const Case& c : {Case{"300", 44, 300}, Case{"7", 7, 7}, Case{"12abc", 12, 12}, Case{"TheDatastore", -1, -1},
                        Case{"", -1, -1}, Case{"99999999999", -2, 99999999999}, Case{"-1", 255, -1}}) {
    if (c.instance == -1) {
      EXPECT_THROW(AzureTableHandle::ParseInstanceIdRowKey(c.key), std::invalid_argument) << c.key;
    } else if (c.instance == -2) {
      EXPECT_THROW(AzureTableHandle::ParseInstanceIdRowKey(c.key), std::out_of_range) << c.key;
    } else {
      EXPECT_EQ(AzureTableHandle::ParseInstanceIdRowKey(c.key), c.instance) << c.key;
    }
    if (c.datastore < 0) {
      EXPECT_THROW(AzureTableHandle::ParseDatastoreIdRowKey(c.key), std::invalid_argument) << c.key;
    } else {
      EXPECT_EQ(AzureTableHandle::ParseDatastoreIdRowKey(c.key), static_cast<uint64_t>(c.datastore)) << c.key;
    }
  }
}

TEST_F(AzureTableHandleTest, OnlyRepeatableRequestsAreRetriedAndOnlyAFewTimes) {
  const QorAzureStorage::TableEntity row{"P", "R", {}};
  scripted_->Script(ScriptedOutcome::Answer(503, "ServerBusy", "busy"));
  scripted_->Script(ScriptedOutcome::Fail(QorAzureStorage::TransportFailure::Timeout));
  EXPECT_TRUE(table_->InsertOrReplaceEntity(row));
  EXPECT_EQ(waits_, (std::vector<int64_t>{100, 200}));

  for (int i = 0; i < AzureTableHandle::MaxTries; ++i) scripted_->Script(ScriptedOutcome::Answer(408));
  EXPECT_THROW(table_->RetrieveEntity("P", "R"), StorageException);
  EXPECT_EQ(scripted_->Remaining(), 0u);

  waits_.clear();
  scripted_->Script(ScriptedOutcome::Answer(503, "ServerBusy", "busy"));
  EXPECT_THROW(table_->DeleteEntity("P", "R"), StorageException);
  scripted_->Script(ScriptedOutcome::Answer(500, "InternalError", "oops"));
  EXPECT_THROW(table_->InsertEntity(row), StorageException);
  scripted_->Script(ScriptedOutcome::Answer(403, "AuthorizationFailure", "denied"));
  EXPECT_THROW(table_->QueryEntitiesByProperty("P", -1), StorageException);
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(table_->RetrieveEntity("P", "R").has_value());

  const size_t sent = scripted_->Requests().size();
  EXPECT_THROW(AzureTableHandle::OpenCloudTable(connection_, "bad-name", scripted_),
               QorAzureStorage::StorageArgumentException);
  EXPECT_EQ(scripted_->Requests().size(), sent);
}

TEST_F(AzureTableHandleTest, RepeatableRequestsRetryEveryTransientFailureOfTheCloudCalls) {
  // The same rule as the blob calls: a bad gateway, a partial answer and a
  // name that did not resolve are tried again too, with the same warnings.
  const QorAzureStorage::TableEntity row{"P", "R", {}};
  QorTest::LogCapture log;
  scripted_->Script(ScriptedOutcome::Answer(502));
  scripted_->Script(ScriptedOutcome::Fail(QorAzureStorage::TransportFailure::UnresolvedName));
  scripted_->Script(ScriptedOutcome::Answer(206));
  EXPECT_TRUE(table_->InsertOrReplaceEntity(row));
  EXPECT_EQ(waits_, (std::vector<int64_t>{100, 200, 400}));
  const auto records = log.Records();
  const auto warnings = QorTest::LogCapture::Find(records, "Table " + table_->TableName() + " request failed");
  ASSERT_EQ(warnings.size(), 3u);
  const std::string prefix = "Table " + table_->TableName() + " request failed with ";
  EXPECT_EQ(warnings[0].text, prefix + "502 (), try 1 of 4");
  EXPECT_EQ(warnings[1].text, prefix + "0 (), try 2 of 4");
  EXPECT_EQ(warnings[2].text, prefix + "206 (), try 3 of 4");
  EXPECT_EQ(warnings[0].severity, QorLogger::LogSeverity::Warning);
  EXPECT_TRUE(table_->RetrieveEntity("P", "R").has_value());

  // A batch refused for a transient reason is sent again; a refused batch
  // of deletes is not (the slice reports failure).
  waits_.clear();
  transport_->refusedStatus = 502;
  transport_->refuseBatch = 1;
  EXPECT_TRUE(table_->InsertOrReplaceEntitiesBatch({7, 8}));
  EXPECT_EQ(transport_->batches, 2);
  EXPECT_EQ(waits_, std::vector<int64_t>{100});
  transport_->batches = 0;
  transport_->refusedStatus = 503;
  transport_->refuseBatch = 1;
  EXPECT_FALSE(DeleteAny({7, 8}));
  EXPECT_EQ(transport_->batches, 1);
  EXPECT_EQ(Queued(), (std::vector<uint64_t>{7, 8}));
}

TEST_F(AzureTableHandleTest, DeletesAndConditionalInsertsAreSentOnceWhateverTheFailure) {
  // A delete or conditional insert that timed out may have been applied: a
  // second one would answer for the first (404, 409). So none is repeated.
  const QorAzureStorage::TableEntity row{"P", "R", {}};
  ASSERT_TRUE(table_->InsertOrReplaceEntity(row));
  ASSERT_TRUE(table_->InsertOrReplaceEntitiesBatch({5}));
  struct Call {
    const char* name;
    std::function<void()> send;
  };
  const std::vector<Call> calls = {
      {"delete", [&] { table_->DeleteEntity("P", "R"); }},
      {"conditional insert", [&] { table_->InsertEntity({"P", "R2", {}}); }},
      {"batch of deletes", [&] { DeleteAny({5}); }},
      {"batch", [&] { table_->ExecuteBatch({{QorAzureStorage::TableOperationType::Delete, row}}); }},
  };
  const std::vector<ScriptedOutcome> failures = {
      ScriptedOutcome::Answer(503, "ServerBusy", "busy"), ScriptedOutcome::Answer(500),
      ScriptedOutcome::Fail(QorAzureStorage::TransportFailure::Timeout)};
  waits_.clear();
  for (const auto& call : calls) {
    for (const auto& failure : failures) {
      SCOPED_TRACE(std::string(call.name) + " after " + std::to_string(failure.Status));
      const size_t sent = scripted_->Requests().size();
      scripted_->Script(failure);
      EXPECT_THROW(call.send(), StorageException);
      EXPECT_EQ(scripted_->Requests().size(), sent + 1) << "sent once";
      EXPECT_EQ(scripted_->Remaining(), 0u);
    }
  }
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(table_->RetrieveEntity("P", "R").has_value()) << "no failed delete reached the service";
  EXPECT_FALSE(table_->RetrieveEntity("P", "R2").has_value());
  EXPECT_EQ(Queued(), std::vector<uint64_t>{5});
}

}  // namespace AzureTableHandleTest
