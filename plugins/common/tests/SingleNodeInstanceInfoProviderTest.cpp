#include "plugins/common/SingleNodeInstanceInfoProvider.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/sqlite/SQLiteDatabase.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cctype>
#include <memory>

using QorMisc::SingleNodeInstanceInfoProvider;

namespace {

class SingleNodeInstanceInfoProviderTest : public ::testing::Test {
 protected:
  std::string Path() const { return (directory_.Path() / "registry" / "instance.db").string(); }
  std::unique_ptr<SingleNodeInstanceInfoProvider> Open() {
    return std::make_unique<SingleNodeInstanceInfoProvider>(uint8_t{4}, Path());
  }

  // Rows as "Key|Value|StrValue", NULLs as "-".
  std::vector<std::string> Rows() {
    QorMisc::SQLiteDatabase database(Path());
    database.OpenDatabase();
    std::vector<std::string> rows;
    database.ExecuteQuery("SELECT Key, Value, StrValue FROM InstanceInfo ORDER BY Key", [&](sqlite3_stmt* row) {
      std::string line;
      for (int column = 0; column < 3; ++column) {
        const unsigned char* text = sqlite3_column_text(row, column);
        line += (column == 0 ? "" : "|") + (text == nullptr ? std::string("-") : reinterpret_cast<const char*>(text));
      }
      rows.push_back(line);
    });
    return rows;
  }

  void StoreUuidText(const char* text) {
    QorMisc::SQLiteDatabase database(Path());
    database.OpenDatabase();
    database.ExecuteNonQuery("INSERT OR REPLACE INTO InstanceInfo (Key, StrValue) VALUES ('ServiceUuid', ?);",
                             {text == nullptr ? QorMisc::SQLiteValue(nullptr) : QorMisc::SQLiteValue(text)});
  }

  QorTest::TempDirectory directory_;
};

}  // namespace

TEST_F(SingleNodeInstanceInfoProviderTest, ANewDatabaseHoldsNothing) {
  auto registry = Open();
  EXPECT_EQ(registry->GetInstanceId(), 4);
  EXPECT_FALSE(registry->WasCleanShutdown());
  EXPECT_EQ(registry->ReadSimpleFileId(), 0u);
  EXPECT_EQ(registry->ReadDatastoreId(0), 0u);
  EXPECT_EQ(registry->ReadDatastoreId(3), 0u);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(SingleNodeInstanceInfoProviderTest, ValuesPersistAcrossReopenUnderTheirKeys) {
  {
    auto registry = Open();
    registry->PersistDatastoreId(3, 17);
    registry->PersistDatastoreId(250, 0xFFFFFFFFu);
    registry->PersistSimpleFileId(0xFFFFFFFFFFFFFFF0ull);  // above INT64_MAX: the bit pattern survives
    registry->SetCleanShutdown();
  }
  auto registry = Open();
  EXPECT_EQ(registry->ReadDatastoreId(3), 17u);
  EXPECT_EQ(registry->ReadDatastoreId(4), 0u);
  EXPECT_EQ(registry->ReadDatastoreId(250), 0xFFFFFFFFu);
  EXPECT_EQ(registry->ReadSimpleFileId(), 0xFFFFFFFFFFFFFFF0ull);
  EXPECT_TRUE(registry->WasCleanShutdown());
  EXPECT_EQ(Rows(), (std::vector<std::string>{"250|4294967295|-", "3|17|-", "CleanShutdown|1|-",
                                              "SimpleFileId|-16|-"}));

  registry->ClearCleanShutdown();
  EXPECT_FALSE(registry->WasCleanShutdown());
  EXPECT_EQ(Rows()[2], "CleanShutdown|0|-");
}

TEST_F(SingleNodeInstanceInfoProviderTest, TheServiceUuidIsMadeOnceAndStaysAcrossReopen) {
  boost::uuids::uuid first{};
  {
    auto registry = Open();
    first = registry->GetServiceUuid();
    EXPECT_EQ(first.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_EQ(first.variant(), boost::uuids::uuid::variant_rfc_4122);
    EXPECT_EQ(registry->GetServiceUuid(), first);
  }
  EXPECT_EQ(Open()->GetServiceUuid(), first);
  const std::string stored = Rows().at(0);
  EXPECT_EQ(stored, "ServiceUuid|-|" + boost::uuids::to_string(first));
  for (char c : stored.substr(stored.size() - 36)) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
}

TEST_F(SingleNodeInstanceInfoProviderTest, StoredUuidTextIsReadStrictly) {
  Open();
  StoreUuidText("0123ABCD-4567-89ab-CDEF-0123456789AB");
  const boost::uuids::uuid upper = Open()->GetServiceUuid();
  EXPECT_EQ(boost::uuids::to_string(upper), "0123abcd-4567-89ab-cdef-0123456789ab");

  for (const char* bad : {"{0123abcd-4567-89ab-cdef-0123456789ab}", "0123abcd456789abcdef0123456789ab",
                          "0123abcd-4567-89ab-cdef-0123456789ag", "0123abcd-4567-89ab-cdef-0123456789ab "}) {
    StoreUuidText(bad);
    EXPECT_THROW(Open()->GetServiceUuid(), boost::bad_lexical_cast) << bad;
    EXPECT_EQ(Rows().at(0), std::string("ServiceUuid|-|") + bad) << "bad text is left as it is";
  }

  // A row without text counts as no UUID: a new one is made and stored.
  StoreUuidText(nullptr);
  const boost::uuids::uuid made = Open()->GetServiceUuid();
  EXPECT_EQ(Open()->GetServiceUuid(), made);
}

TEST_F(SingleNodeInstanceInfoProviderTest, AddressOperationsTouchNothing) {
  auto registry = Open();
  registry->WriteServiceConfig({6666, "10.0.0.1", 4});
  registry->WriteResourceLockServiceConfig({"10.0.0.2", 6667, 251});
  registry->WriteBackupResourceLockServiceConfig({"10.0.0.3", 6668, 4});
  registry->ReloadServiceConfigs();
  registry->ReloadResourceLockServiceConfig();
  registry->ReloadBackupResourceLockServiceConfigs();
  registry->ReloadBackupResourceLockServiceConfig(4);
  EXPECT_TRUE(registry->GetServiceConfigs().empty());
  EXPECT_EQ(registry->GetResourceLockServiceConfig(), QorMisc::ResourceLockServiceConfig{});
  EXPECT_TRUE(registry->GetBackupResourceLockServiceConfigs().empty());
  EXPECT_EQ(registry->GetBackupResourceLockServiceConfig(4), QorMisc::ResourceLockServiceConfig{});
  registry->RemoveServiceConfig({6666, "10.0.0.1", 4});
  registry->RemoveResourceLockServiceConfig();
  registry->RemoveBackupResourceLockServiceConfig();
  // No peer takes a lone instance over: its record always counts as stored.
  EXPECT_TRUE(registry->IsServiceConfigStored());
  EXPECT_TRUE(registry->TestAndSetResourceLockServiceFirstTimeStartFlag());
  EXPECT_TRUE(registry->TestAndSetResourceLockServiceFirstTimeStartFlag());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(SingleNodeInstanceInfoProviderTest, AnEmptyDatabasePathIsRefused) {
  try {
    SingleNodeInstanceInfoProvider registry(1, "");
    FAIL() << "an empty path opened a registry";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidParameter);
    EXPECT_NE(std::string(e.what()).find("InstanceInfoDbPath is not configured"), std::string::npos);
  }
}
