// The clients against the storage emulator that scripts/test-servers.sh
// starts (QOR_TEST_AZURE_CONNECTION_STRING). Every test uses its own
// container or table.
#include "plugins/azure/storage/Base64.h"
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/TableClient.h"
#include "plugins/azure/storage/tests/support/AzuriteAccount.h"

#include <gtest/gtest.h>

#include <numeric>

namespace QorAzureStorage {
namespace {

class AzuriteStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string connection = QorTest::AzureConnectionString();
    if (connection.empty()) GTEST_SKIP() << "no emulator";
    account_ = std::make_shared<const StorageAccount>(StorageAccount::Parse(connection));
    transport_ = std::make_shared<CurlHttpTransport>();
    blobs_ = std::make_unique<BlobClient>(account_, transport_);
    tables_ = std::make_unique<TableClient>(account_, transport_);
  }

  std::string NewContainer() {
    std::string name = QorTest::UniqueStorageName("c");
    EXPECT_TRUE(blobs_->CreateContainer(name));
    return name;
  }
  std::string NewTable() {
    std::string name = QorTest::UniqueStorageName("t");
    EXPECT_TRUE(tables_->CreateTable(name));
    return name;
  }

  std::shared_ptr<const StorageAccount> account_;
  std::shared_ptr<IHttpTransport> transport_;
  std::unique_ptr<BlobClient> blobs_;
  std::unique_ptr<TableClient> tables_;
};

std::string BlockIdOf(uint64_t number) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
  return Base64Encode(bytes);
}

TEST_F(AzuriteStorageTest, BlocksStayInvisibleUntilTheirListIsCommitted) {
  const std::string container = NewContainer();
  EXPECT_FALSE(blobs_->CreateContainer(container)) << "a second create finds it";
  for (const std::string blob : {"a b%c", "x/y z/w#1"}) {
    SCOPED_TRACE(blob);
    std::vector<uint8_t> first(100);
    std::iota(first.begin(), first.end(), uint8_t{0});
    const std::vector<uint8_t> second(50, 0xAB);
    blobs_->PutBlock(container, blob, BlockIdOf(1), first);
    blobs_->PutBlock(container, blob, BlockIdOf(2), second);

    EXPECT_FALSE(blobs_->Exists(container, blob));
    try {
      blobs_->GetProperties(container, blob);
      ADD_FAILURE() << "HEAD of an uncommitted blob answered";
    } catch (const StorageException& e) {
      EXPECT_EQ(e.HttpStatus(), 404);
    }
    const auto all = blobs_->GetBlockList(container, blob, BlockListFilter::All);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(all[0].Committed);
    EXPECT_EQ(all[0].Id, BlockIdOf(1));
    EXPECT_EQ(all[1].Size, 50u);
    EXPECT_TRUE(blobs_->GetBlockList(container, blob, BlockListFilter::Committed).empty());

    blobs_->PutBlockList(container, blob, {{BlockIdOf(1), BlockMode::Latest}, {BlockIdOf(2), BlockMode::Latest}});
    EXPECT_EQ(blobs_->GetProperties(container, blob).Size, 150u);
    EXPECT_EQ(blobs_->ListBlobs(container, blob), std::vector<std::string>{blob}) << "the name round-trips";
    const auto committed = blobs_->GetBlockList(container, blob, BlockListFilter::Committed);
    ASSERT_EQ(committed.size(), 2u);
    EXPECT_TRUE(committed[0].Committed);

    std::vector<uint8_t> head(10, 0xFF);
    EXPECT_EQ(blobs_->DownloadRange(container, blob, 0, head), 10u);
    EXPECT_EQ(head, std::vector<uint8_t>(first.begin(), first.begin() + 10));
    std::vector<uint8_t> across(4);
    blobs_->DownloadRange(container, blob, 98, across);
    EXPECT_EQ(across, (std::vector<uint8_t>{98, 99, 0xAB, 0xAB}));

    try {
      blobs_->PutBlockList(container, blob, {{BlockIdOf(1)}, {BlockIdOf(9)}});
      ADD_FAILURE() << "a list naming an unknown block was accepted";
    } catch (const StorageException& e) {
      EXPECT_EQ(e.HttpStatus(), 400);
    }
    EXPECT_TRUE(blobs_->DeleteBlob(container, blob));
    EXPECT_FALSE(blobs_->DeleteBlob(container, blob));
  }
  EXPECT_TRUE(blobs_->DeleteContainer(container));
}

TEST_F(AzuriteStorageTest, PageBlobsListTheirWrittenRangesAndRefusePagesPastTheEnd) {
  const std::string container = NewContainer();
  blobs_->CreatePageBlob(container, "pages", 1024);
  const std::vector<uint8_t> page(512, 7);
  blobs_->PutPages(container, "pages", 512, page);
  EXPECT_EQ(blobs_->GetPageRanges(container, "pages"), (std::vector<PageRange>{{512, 1023}}));
  std::vector<uint8_t> back(512);
  blobs_->DownloadRange(container, "pages", 512, back);
  EXPECT_EQ(back, page);
  try {
    blobs_->PutPages(container, "pages", 1024, page);
    ADD_FAILURE() << "a page past the end was accepted";
  } catch (const StorageException& e) {
    EXPECT_EQ(e.HttpStatus(), 416);
  }
  blobs_->ResizePageBlob(container, "pages", 2048);
  EXPECT_EQ(blobs_->GetProperties(container, "pages").Size, 2048u);
  blobs_->DeleteContainer(container);
}

TEST_F(AzuriteStorageTest, TableRowsKeepTheirPropertyTypes) {
  const std::string table = NewTable();
  TableEntity row{"O'Brien", "1", {}};
  row.Properties["Small"] = TableProperty::Int32(70000);
  row.Properties["Large"] = TableProperty::Int64((1ll << 53) + 1);
  row.Properties["Flag"] = TableProperty::Boolean(true);
  row.Properties["Text"] = TableProperty::String("it's 'quoted'");
  EXPECT_EQ(tables_->Insert(table, row), InsertResult::Inserted);
  EXPECT_EQ(tables_->Insert(table, row), InsertResult::AlreadyExists);

  const auto back = tables_->Get(table, "O'Brien", "1");
  ASSERT_TRUE(back.has_value());
  for (const char* name : {"Small", "Large", "Flag", "Text"}) {
    ASSERT_NE(back->Find(name), nullptr) << name;
    EXPECT_EQ(*back->Find(name), row.Properties[name]) << name;
  }
  EXPECT_THROW(back->Find("Small")->AsInt64(), StorageArgumentException);
  EXPECT_FALSE(tables_->Get(table, "O'Brien", "2").has_value());

  const auto matched = tables_->Query(table, "PartitionKey eq " + TableClient::QuoteLiteral("O'Brien"));
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].RowKey, "1");
  EXPECT_TRUE(tables_->Delete(table, "O'Brien", "1"));
  EXPECT_FALSE(tables_->Delete(table, "O'Brien", "1"));
  EXPECT_TRUE(tables_->DeleteTable(table));
}

TEST_F(AzuriteStorageTest, QueriesFollowContinuationsUpToTheirTake) {
  const std::string table = NewTable();
  std::vector<TableOperation> batch;
  for (int i = 0; i < 1200; ++i) {
    char rowKey[12];
    std::snprintf(rowKey, sizeof(rowKey), "%05d", i);
    batch.push_back({TableOperationType::Upsert, {"p", rowKey, {{"N", TableProperty::Int32(i)}}}});
    if (batch.size() == TableClient::MaxBatchOperations) {
      const auto result = tables_->ExecuteBatch(table, batch);
      ASSERT_TRUE(result.Succeeded) << result.ErrorMessage;
      EXPECT_EQ(result.Statuses.size(), batch.size());
      batch.clear();
    }
  }
  EXPECT_EQ(tables_->Query(table, "", -1).size(), 1200u);
  const auto five = tables_->Query(table, "", 5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[4].RowKey, "00004");
  EXPECT_EQ(tables_->Query(table, "N ge 1195", -1).size(), 5u);
  tables_->DeleteTable(table);
}

TEST_F(AzuriteStorageTest, AFailedBatchAppliesNothingAndNamesItsOperation) {
  const std::string table = NewTable();
  for (const char* key : {"a", "b", "c"}) tables_->Upsert(table, {"p", key, {}});
  const std::vector<TableOperation> deletes = {{TableOperationType::Delete, {"p", "a", {}}},
                                               {TableOperationType::Delete, {"p", "missing", {}}},
                                               {TableOperationType::Delete, {"p", "c", {}}}};
  const auto result = tables_->ExecuteBatch(table, deletes);
  EXPECT_FALSE(result.Succeeded);
  EXPECT_EQ(result.FailedStatus, 404);
  EXPECT_EQ(result.FailedOperation, std::optional<size_t>(1));
  EXPECT_EQ(tables_->Query(table, "").size(), 3u) << "nothing of the batch was applied";

  const auto inserts = tables_->ExecuteBatch(
      table, {{TableOperationType::Insert, {"p", "d", {}}}, {TableOperationType::Insert, {"p", "a", {}}}});
  EXPECT_FALSE(inserts.Succeeded);
  EXPECT_EQ(inserts.FailedStatus, 409);
  EXPECT_EQ(tables_->Query(table, "").size(), 3u);
  tables_->DeleteTable(table);
}

// A delete conditioned on a row's version removes it only while nobody
// wrote it since; a batch with one stale version applies nothing and names it.
TEST_F(AzuriteStorageTest, ADeleteOfAnOldRowVersionIsRefused) {
  const std::string table = NewTable();
  const std::string first = tables_->Upsert(table, {"p", "a", {}});
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(tables_->Get(table, "p", "a")->ETag, first);
  const std::string second = tables_->Upsert(table, {"p", "a", {}});
  EXPECT_NE(second, first);
  const auto batch = tables_->ExecuteBatch(table, {{TableOperationType::Upsert, {"p", "b", {}}}});
  ASSERT_TRUE(batch.Succeeded);
  ASSERT_EQ(batch.ETags.size(), 1u);
  const auto rows = tables_->Query(table, "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ETag, second);
  EXPECT_EQ(rows[1].ETag, batch.ETags[0]);
  EXPECT_FALSE(batch.ETags[0].empty());

  try {
    tables_->Delete(table, "p", "a", first);
    ADD_FAILURE() << "an old version deleted the row";
  } catch (const StorageException& e) {
    EXPECT_EQ(e.HttpStatus(), 412);
  }
  TableOperation stale{TableOperationType::Delete, {"p", "a", {}}, first};
  const TableOperation any{TableOperationType::Delete, {"p", "b", {}}};
  const auto refused = tables_->ExecuteBatch(table, {any, stale});
  EXPECT_FALSE(refused.Succeeded);
  EXPECT_EQ(refused.FailedStatus, 412);
  EXPECT_EQ(refused.FailedOperation, std::optional<size_t>(1));
  EXPECT_EQ(tables_->Query(table, "").size(), 2u) << "nothing of the batch was applied";

  stale.IfMatch = second;
  EXPECT_TRUE(tables_->ExecuteBatch(table, {any, stale}).Succeeded);
  EXPECT_TRUE(tables_->Query(table, "").empty());

  // A version that would end the request's line is refused unsent.
  EXPECT_THROW(tables_->Delete(table, "p", "a", "W/\"x\"\r\nX-Other: 1"), StorageArgumentException);
  stale.IfMatch = "W/\"x\"\r\n";
  EXPECT_THROW(tables_->ExecuteBatch(table, {stale}), StorageArgumentException);
  tables_->DeleteTable(table);
}

}  // namespace
}  // namespace QorAzureStorage
