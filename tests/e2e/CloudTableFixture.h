#pragma once
// What the end-to-end tests of hosts on cloud storage share: a configuration
// table on the storage emulator with the settings every such host needs, the
// account file that names the emulator (QOR_CONFIGURATION_ACCOUNT_FILE), and
// record round trips through the client libraries.
//
// The fixture fails a test whose environment names no emulator
// (QOR_TEST_AZURE_CONNECTION_STRING: scripts/test-servers.sh). It removes the
// table and containers it named at the end; a test that adds tables lists
// them in extraTables_.

#include "qor/ApiClientExports.h"
#include "qor/RemoteClientExports.h"
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/TableClient.h"
#include "plugins/azure/storage/TableEntity.h"
#include "plugins/azure/storage/tests/support/AzuriteAccount.h"
#include "server/api/tests/ServerTestSupport.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace QorEndToEnd {

inline std::string CloudFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every log file of a host whose local log folder is `directory`/logs.
inline std::string CloudHostLogs(const std::filesystem::path& directory) {
  std::string text;
  const auto logs = directory / "logs";
  if (!std::filesystem::exists(logs)) return text;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) text += CloudFileText(entry.path());
  return text;
}

// Writes `batch` (records of `recordSize` bytes) in one call and flushes the
// session; every record must be stored or found.
inline std::vector<QorDataStructs::QorRecordId> CloudWriteAndFlush(QorApi::IStorageApi* client,
                                                                   const QorRemoteCommon::WriteSession& session,
                                                                   const QorServerTest::ProcessedBatch& batch,
                                                                   uint32_t recordSize) {
  std::vector<QorDataStructs::QorRecordId> ids(batch.Count());
  std::vector<uint64_t> errors(batch.Count(), 99);
  EXPECT_EQ(WriteRawRecords(client, &session.Id, static_cast<int32_t>(batch.Count()), batch.Data.data(),
                            static_cast<int32_t>(batch.Data.size()), 1, batch.Metadata.data(), nullptr, ids.data(),
                            errors.data(), recordSize),
            0u);
  for (const auto code : errors) {
    EXPECT_TRUE(code == QorDataStructs::QorNoError || code == QorDataStructs::QorRecordInPendingCache) << code;
  }
  QorDataStructs::WriteSessionStats statistics;
  EXPECT_EQ(Flush(client, &session.Id, 1, &statistics), 0u);
  return ids;
}

// Empty when every record of `ids` reads back as `batch` holds it; else what
// went wrong first.
inline std::string CloudReadBackFailure(QorApi::IStorageApi* client, const QorRemoteCommon::WriteSession& session,
                                        const std::vector<QorDataStructs::QorRecordId>& ids,
                                        const QorServerTest::ProcessedBatch& batch, uint32_t recordSize) {
  if (ids.size() != batch.Count()) return "the ids do not match the batch";
  const uint32_t room = recordSize + 1024;
  const auto count = static_cast<int32_t>(ids.size());
  std::vector<uint8_t> stored(ids.size() * room);
  std::vector<QorDataStructs::QorRecordMetadata> metadata(ids.size());
  std::vector<uint64_t> errors(ids.size(), 99);
  int32_t bytes = 0;
  const uint64_t result = ReadRawRecords(client, &session.Id, static_cast<int32_t>(room), count, ids.data(),
                                         stored.data(), metadata.data(), &bytes, errors.data());
  if (result != 0) return "ReadRawRecords failed with " + std::to_string(result);
  for (size_t i = 0; i < errors.size(); ++i) {
    if (errors[i] != QorDataStructs::QorNoError) {
      return "record " + std::to_string(i) + " failed with " + std::to_string(errors[i]);
    }
  }
  std::vector<QorDataStructs::QorErrorCodes> restoreErrors;
  const auto plain = QorServerTest::RestorePlain(stored.data(), metadata, recordSize, restoreErrors);
  if (restoreErrors != std::vector<QorDataStructs::QorErrorCodes>(ids.size(), QorDataStructs::QorNoError)) {
    return "restore failed";
  }
  if (plain != batch.Plain) return "the bytes differ";
  return {};
}

class CloudTableFixture : public ::testing::Test {
 protected:
  static constexpr const char* kAccountFileVariable = "QOR_CONFIGURATION_ACCOUNT_FILE";

  void SetUp() override {
    connection_ = QorTest::AzureConnectionString();
    if (connection_.empty()) GTEST_FAIL() << "no emulator";
    auto account =
        std::make_shared<const QorAzureStorage::StorageAccount>(QorAzureStorage::StorageAccount::Parse(connection_));
    auto transport = std::make_shared<QorAzureStorage::CurlHttpTransport>();
    tables_ = std::make_unique<QorAzureStorage::TableClient>(account, transport);
    blobs_ = std::make_unique<QorAzureStorage::BlobClient>(account, transport);
    ASSERT_TRUE(tables_->CreateTable(table_));
    {
      std::ofstream(accountFile_, std::ios::binary | std::ios::trunc) << connection_ << "\n";
    }
    // Only the owner may read it: the host warns about anything wider.
    ASSERT_EQ(::chmod(accountFile_.c_str(), 0600), 0);
    setenv(kAccountFileVariable, accountFile_.c_str(), 1);
  }

  void TearDown() override {
    unsetenv(kAccountFileVariable);
    if (!tables_) return;
    tables_->DeleteTable(table_);
    for (const auto& table : extraTables_) tables_->DeleteTable(table);
    blobs_->DeleteContainer(container_);
    blobs_->DeleteContainer(refCountContainer_);
  }

  void Setting(const std::string& key, QorAzureStorage::TableProperty value) {
    tables_->Upsert(table_, QorAzureStorage::TableEntity{"configuration", key, {{"Value", std::move(value)}}});
  }

  // Block-blob datastores of at most `datastoreMaxSize` bytes with a
  // capacity, ref-count logs on page blobs, the emulator as metadata and misc
  // account.
  void SeedCloudStorage(int64_t datastoreMaxSize) {
    using QorAzureStorage::TableProperty;
    Setting("DatastoresStorageType", TableProperty::Int32(2));
    Setting("MaxAzureStorageSize", TableProperty::Int64(int64_t{1} << 40));
    Setting("DatastoreContainerName", TableProperty::String(container_));
    Setting("DatastoreMaxSize", TableProperty::Int64(datastoreMaxSize));
    Setting("GeneratingRefCountLogsEnabled", TableProperty::Boolean(true));
    Setting("RefCountLogsLocationType", TableProperty::Int32(2));
    Setting("ReferenceCountLogsStoragePath", TableProperty::String(refCountContainer_ + "/ref-count-logs/"));
    Setting("MetadataAccount", TableProperty::String(connection_));
    Setting("MiscAccount", TableProperty::String(connection_));
  }

  // The host's local state below `at(name)`.
  template <typename At>
  void SeedLocalPaths(const At& at) {
    Setting("ActiveDatastoresStoragePath", at("active"));
    Setting("DatastoreMetadataCacheStoragePath", at("metadata-cache"));
    Setting("StatisticsStoragePath", at("statistics.bin"));
    Setting("LocalLogFilePath", at("logs"));
    Setting("LockServiceLogFilePath", at("logs"));
    Setting("CompactionQueueDbLocation", at("compaction-queue.db"));
    Setting("RegistryDbLocation", at("registry.db"));
  }

  // The datastore account of instance `instance`: the emulator.
  void AccountRow(int instance) {
    using QorAzureStorage::TableProperty;
    tables_->Upsert(table_, QorAzureStorage::TableEntity{"DataStorageAccount",
                                                         std::to_string(instance),
                                                         {{"QorServiceId", TableProperty::Int32(instance)},
                                                          {"ConnectionString", TableProperty::String(connection_)}}});
  }

  QorTest::TempDirectory directory_;
  std::string accountFile_ = (directory_ / "configurationAccount").string();
  std::string connection_;
  std::string table_ = QorTest::UniqueStorageName("e2e");
  std::string container_ = QorTest::UniqueStorageName("ds");
  std::string refCountContainer_ = QorTest::UniqueStorageName("rcl");
  std::vector<std::string> extraTables_;
  std::unique_ptr<QorAzureStorage::TableClient> tables_;
  std::unique_ptr<QorAzureStorage::BlobClient> blobs_;
};

}  // namespace QorEndToEnd
