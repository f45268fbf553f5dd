// Configuration from a cloud table on the storage emulator: how each kind of
// row value is read (widths, signs, wrong types, missing values), the rows
// without a table source, the list partitions and the compression row, the
// provider's account file and reloads.

#include "plugins/azure/AzureServiceConfiguration.h"
#include "plugins/azure/AzureTableHandle.h"
#include "plugins/azure/AzureTableServiceConfigurationProvider.h"
#include "plugins/azure/PluginApi.h"
#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/tests/AzureTablesTestSupport.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

namespace AzureTableConfigurationTest {

using QorAzure::AzureTableHandle;
using QorAzure::AzureTableServiceConfigurationProvider;
using QorAzureStorage::TableEntity;
using QorAzureStorage::TableProperty;

// The argument order is partition key, row key, then the properties by column name. An empty map
// is allowed and gives a row that exists but carries no property, which the missing value cases
// rely on.
TableEntity Row(const std::string& partition, const std::string& key, std::map<std::string, TableProperty> values) {
  return TableEntity{partition, key, std::move(values)};
}

// A single setting is a row in the partition "configuration" whose row key is the setting's name
// and whose value sits in the one property "Value". The property's type is part of the test input,
// as the reader treats Int32, Int64, Boolean and String differently.
TableEntity Setting(const std::string& key, TableProperty value) {
  return Row("configuration", key, {{"Value", std::move(value)}});
}

// Rows are written through table_, while the provider under test finds its account on its own,
// through the environment variable and the account file. Both must therefore lead to the same
// storage account, which SetUp arranges by using connection_ for each.
class AzureTableConfigurationTest : public testing::Test {
 protected:
  void SetUp() override {
    connection_ = QorTest::AzureConnectionString();
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so
    // TearDown must cope with a table_ that was never opened.
    if (connection_.empty()) GTEST_FAIL() << "no emulator";
    // The file ends in a line break and table_ gets the string without one, so the tests that load
    // from this file also show that the provider drops the break.
    WriteAccountFile(connection_ + "\n", 0600);
    // This must happen before a provider is constructed, because the constructor already reads the
    // account file. The variable belongs to the whole process, hence the removal in TearDown.
    setenv(AzureTableServiceConfigurationProvider::AccountFileVariable, accountFile_.c_str(), 1);
    tableName_ = QorCloudTablesTest::TableName();
    table_ = AzureTableHandle::OpenCloudTable(connection_, tableName_);
  }
  void TearDown() override { unsetenv(AzureTableServiceConfigurationProvider::AccountFileVariable); }

  void WriteAccountFile(const std::string& content, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the mode changes. Setting the mode afterwards also makes it exact, whatever the
    // umask, and lets a test end up with mode 0000.
    std::ofstream(accountFile_, std::ios::binary | std::ios::trunc) << content;
    ::chmod(accountFile_.c_str(), mode);
  }
  // Writing a row whose partition and row key exist replaces it, which is how tests change a
  // setting. ASSERT_TRUE leaves only this helper: after a refused row the remaining rows are not
  // written, but the calling test goes on.
  void Put(const std::vector<TableEntity>& rows) {
    for (const auto& row : rows) ASSERT_TRUE(table_->InsertOrReplaceEntity(row));
  }
  // A reloaded provider of this test's table.
  std::unique_ptr<AzureTableServiceConfigurationProvider> Loaded() {
    auto provider = std::make_unique<AzureTableServiceConfigurationProvider>(0, tableName_);
    // Rows must be Put before this call. Later changes to the table reach the configuration only
    // through another Reload.
    provider->Reload();
    return provider;
  }

  // Must stay declared before accountFile_, whose initializer uses it; members are initialized in
  // the order of their declaration.
  QorTest::TempDirectory directory_;
  std::string accountFile_ = (directory_ / "configurationAccount").string();
  std::string connection_;
  std::string tableName_;
  std::unique_ptr<AzureTableHandle> table_;
};

TEST_F(AzureTableConfigurationTest, ValuesAreCutToTheirEntryAndKeysWithoutTableSourceKeepTheirDefaults) {
  Put({Setting("Port", TableProperty::Int32(70000)),
       Setting("MaxAzureStorageSize", TableProperty::Int32(-1)),
       Setting("BuiltInDedupeCacheSize", TableProperty::Int64(int64_t{5} << 40)),
       Setting("DatastoreMaxSize", TableProperty::Int64((int64_t{1} << 32) + 7)),
       Setting("UseBuiltInDedupeCache", TableProperty::Boolean(true)),
       Setting("MetadataAccount", TableProperty::String("UseDevelopmentStorage=true")),
       Setting("ReferenceCountLogsStoragePath", TableProperty::String("refcount/logs")),
       Setting("SimpleFilesLocationType", TableProperty::Int32(2)),
       Setting("BuiltInDedupeCacheLocationType", TableProperty::Int32(2)),
       Setting("EventsDbPath", TableProperty::String("/tmp/events")),
       Row("configuration", "DatastoreContainerName", {{"Other", TableProperty::String("x")}})});
  const auto configuration = Loaded()->GetConfiguration();
  // The port keeps its low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(configuration->GetPort(), 4464);
  // The Int32 -1 is widened with its sign to 64 bits, so it becomes the largest uint64_t and not
  // 4294967295.
  EXPECT_EQ(configuration->GetMaxAzureStorageSize(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(configuration->GetBuiltInDedupeCacheSize(), uint64_t{5} << 40);
  EXPECT_EQ(configuration->GetDatastoreMaxSize(), 7u);
  EXPECT_TRUE(configuration->GetUseBuiltInDedupeCache());
  EXPECT_EQ(configuration->GetMetadataAccount(), "UseDevelopmentStorage=true");
  EXPECT_EQ(configuration->GetReferenceCountLogsStoragePath(), "refcount/logs");
  // The rows said 2 and "/tmp/events", yet the location types stay at 1 and the events path stays
  // empty: these keys have no table source, so their rows are ignored without an error.
  EXPECT_EQ(configuration->GetSimpleFilesLocationType(), 1u);
  EXPECT_EQ(configuration->GetBuiltInDedupeCacheLocationType(), 1u);
  EXPECT_EQ(configuration->GetEventsDbPath(), "");
  // The row exists but has no "Value" property. For this text setting that means the default,
  // whereas a number or flag in the same state fails the reload.
  EXPECT_EQ(configuration->GetDatastoreContainerName(), "datastores");
  EXPECT_TRUE(configuration->GetRunningInSingleInstanceMode());

  // Keys the table never named still appear in the XML form, the keys without
  // a table source do not.
  pugi::xml_document document;
  configuration->SaveToXml(document.append_child("ServiceConfiguration"), false);
  const auto root = document.child("ServiceConfiguration");
  EXPECT_TRUE(root.child("DatastoreMaxSize"));
  EXPECT_TRUE(root.child("DatastoreMetadataCacheSize"));
  EXPECT_FALSE(root.child("EventsDbPath"));
  EXPECT_FALSE(root.child("StorageLocations"));
}

TEST_F(AzureTableConfigurationTest, RowsOfTheWrongShapeFailTheReloadAndKeepThePreviousConfiguration) {
  struct Case {
    const char* name;
    TableEntity row;
    std::function<void(const std::function<void()>&)> expectFailure;
  };
  // EXPECT_THROW needs the exception type at compile time, while the table below needs one common
  // type for its entries. The tag carries the type into the lambda, and the returned closure fits
  // the std::function of Case.
  const auto fails = [](auto exceptionTag) {
    return [](const std::function<void()>& reload) {
      EXPECT_THROW(reload(), typename decltype(exceptionTag)::type);
    };
  };
  // Types are not converted into each other: Int32 1 is no true flag, the text "3" is no number
  // and Int32 3 is no text. Each kind of mistake has its own exception type, so a change in how a
  // value is read shows up here.
  const std::vector<Case> cases = {
      {"flag of type Int32", Setting("RunningInSingleInstanceMode", TableProperty::Int32(1)),
       fails(std::type_identity<::AssertionFailedException>{})},
      {"number without Value", Row("configuration", "Port", {}), fails(std::type_identity<std::out_of_range>{})},
      {"flag without Value", Row("configuration", "UseBuiltInDedupeCache", {}),
       fails(std::type_identity<std::out_of_range>{})},
      {"number of type String", Setting("LogLevel", TableProperty::String("3")),
       fails(std::type_identity<QorAzureStorage::StorageArgumentException>{})},
      {"text of type Int32", Setting("MiscAccount", TableProperty::Int32(3)),
       fails(std::type_identity<QorAzureStorage::StorageArgumentException>{})},
      {"account row key without digits", Row("DataStorageAccount", "first", {}),
       fails(std::type_identity<std::invalid_argument>{})},
  };
  // The level 4 marks the good configuration. Each failed reload below must leave it visible in
  // the same provider.
  Put({Setting("LogLevel", TableProperty::Int32(4))});
  auto provider = Loaded();
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Put({testCase.row});
    testCase.expectFailure([&] { provider->Reload(); });
    EXPECT_EQ(provider->GetConfiguration()->GetLogLevel(), 4u);
    // The bad row has to go before the next case, or the next reload could fail because of it and
    // not because of its own row.
    table_->DeleteEntity(testCase.row.PartitionKey, testCase.row.RowKey);
    // The LogLevel case replaced the marker row and the delete above then removed it. Without this
    // line the later case with an account row would meet a table with no "configuration" rows,
    // which is a failure of its own.
    Put({Setting("LogLevel", TableProperty::Int32(4))});
  }
}

// A datastore of at most 0 bytes takes no record, and a Redis port outside
// 0..65535 (a negative Int32 included) would otherwise wrap into a port no one
// configured: both are refused when read, naming the field, and the previous
// configuration stays. The values at the limits still read.
TEST_F(AzureTableConfigurationTest, ValuesOutsideTheirRangeAreRefusedByName) {
  // The row leaves out "Password", which reads as an empty string, as the expected list at the end
  // of the test shows.
  const auto redis = [](TableProperty port) {
    return Row("DeduplicationCacheInstance", "first",
               {{"Host", TableProperty::String("cache.local")}, {"Port", std::move(port)}});
  };
  struct Case {
    TableEntity row;
    const char* message;
  };
  // The Redis port has to be checked before it is narrowed: cut to 16 bits, 65536 would become 0
  // and -1 would become 65535, and both would pass. The service's own "Port" setting differs,
  // being cut without complaint.
  const std::vector<Case> refused = {
      {Setting("DatastoreMaxSize", TableProperty::Int32(0)),
       "Configuration value \"0\" of DatastoreMaxSize is out of range (1..4294967295)"},
      {Setting("DatastoreMaxSize", TableProperty::Int64(int64_t{1} << 32)),
       "Configuration value \"4294967296\" of DatastoreMaxSize is out of range (1..4294967295)"},
      {redis(TableProperty::Int32(65536)),
       "Configuration value \"65536\" of DeduplicationCacheInstance \"first\" Port is out of range (0..65535)"},
      {redis(TableProperty::Int32(-1)),
       "Configuration value \"-1\" of DeduplicationCacheInstance \"first\" Port is out of range (0..65535)"},
  };
  Put({Setting("LogLevel", TableProperty::Int32(4))});
  auto provider = Loaded();
  for (const auto& testCase : refused) {
    SCOPED_TRACE(testCase.message);
    Put({testCase.row});
    try {
      provider->Reload();
      ADD_FAILURE() << "accepted";
    } catch (const QorMisc::QorException& error) {
      EXPECT_EQ(error.GetErrorCode(), QorDataStructs::QorInvalidConfiguration);
      // rfind with start position 0 can match only at the beginning, so this is a prefix test;
      // text after the expected message is allowed.
      EXPECT_EQ(std::string(error.what()).rfind(testCase.message, 0), 0u) << error.what();
    }
    EXPECT_EQ(provider->GetConfiguration()->GetLogLevel(), 4u);
    table_->DeleteEntity(testCase.row.PartitionKey, testCase.row.RowKey);
  }

  Put({Setting("DatastoreMaxSize", TableProperty::Int32(1)), redis(TableProperty::Int32(65535)),
       Row("DeduplicationCacheInstance", "second",
           {{"Host", TableProperty::String("other.local")}, {"Port", TableProperty::Int32(0)}})});
  const auto configuration = Loaded()->GetConfiguration();
  EXPECT_EQ(configuration->GetDatastoreMaxSize(), 1u);
  // The entries follow the order of the row keys, "first" before "second", and the keys themselves
  // are not part of an instance.
  const QorMisc::RedisInstanceList expectedRedis = {{"cache.local", "", 65535}, {"other.local", "", 0}};
  EXPECT_EQ(configuration->GetDeduplicationCacheInstances(), expectedRedis);
}

// A missing row and an incomplete row differ: without a row the result is caZStd at level 1, but a
// row that names caZStd and gives no level yields level 0. Names are case sensitive, so "caZstd"
// falls back to caNone while its level 5 is still read.
TEST_F(AzureTableConfigurationTest, CompressionRowReadsExactNamesAndDefaultsToZStdLevelOne) {
  struct Case {
    std::optional<TableEntity> row;
    Compression::AlgorithmDescription expected;
  };
  const auto compression = [](std::map<std::string, TableProperty> values) {
    return Row("CompressionAlgorithm", "CompressionAlgorithm", std::move(values));
  };
  const std::vector<Case> cases = {
      {std::nullopt, {Compression::caZStd, 1}},
      {compression({{"CompressionAlgorithmName", TableProperty::String("caZstd")},
                    {"CompressionLevel", TableProperty::Int32(5)}}),
       {Compression::caNone, 5}},
      {compression({{"CompressionAlgorithmName", TableProperty::String("caLzo")},
                    {"CompressionLevel", TableProperty::Int32(3)}}),
       {Compression::caLzo, 3}},
      {compression({{"CompressionAlgorithmName", TableProperty::String("caZStd")}}), {Compression::caZStd, 0}},
  };
  // A reload needs at least one row in the "configuration" partition; the value itself does not
  // matter here.
  Put({Setting("LogLevel", TableProperty::Int32(1))});
  for (const auto& testCase : cases) {
    // Clears the row of the previous case. On the first pass there is none to delete, so the
    // result is not checked.
    table_->DeleteEntity("CompressionAlgorithm", "CompressionAlgorithm");
    if (testCase.row) Put({*testCase.row});
    EXPECT_EQ(Loaded()->GetConfiguration()->GetCompressionAlgorithm(), testCase.expected)
        << (testCase.row ? "with row" : "without row");
  }
}

TEST_F(AzureTableConfigurationTest, AccountsAndCacheInstancesComeFromTheirPartitions) {
  Put({Setting("LogLevel", TableProperty::Int32(1)),
       Row("DataStorageAccount", "300",
           {{"QorServiceId", TableProperty::Int32(258)}, {"ConnectionString", TableProperty::String("secret-a")}}),
       Row("DataStorageAccount", "5", {}),
       Row("DeduplicationCacheInstance", "any",
           {{"Host", TableProperty::String("cache.local")}, {"Port", TableProperty::Int32(6380)},
            {"Password", TableProperty::String("pw")}})});
  const auto configuration = Loaded()->GetConfiguration();
  // The row key is the account id and is cut to 8 bits like the service id: 300 - 256 = 44 and 258
  // - 256 = 2. Row keys sort as text, so "300" comes before "5". The row "5" has no properties and
  // still yields an account, with service id 0 and an empty connection string.
  const QorMisc::StorageAccountList expectedAccounts = {{44, 2, "secret-a"}, {5, 0, ""}};
  EXPECT_EQ(configuration->GetStorageAccounts(), expectedAccounts);
  const QorMisc::RedisInstanceList expectedRedis = {{"cache.local", "pw", 6380}};
  EXPECT_EQ(configuration->GetDeduplicationCacheInstances(), expectedRedis);
}

TEST_F(AzureTableConfigurationTest, ReloadsReadTheTableAgainAndNeedTheConfigurationPartition) {
  // The table is not empty and even has a row key "Port", but in another partition, which must not
  // count as configuration.
  Put({Row("other", "Port", {{"Value", TableProperty::Int32(1)}})});
  AzureTableServiceConfigurationProvider provider(0, tableName_);
  try {
    provider.Reload();
    ADD_FAILURE() << "a table without configuration rows was accepted";
  } catch (const QorMisc::ArgumentException& error) {
    EXPECT_STREQ(error.what(), "Invalid argument 'configurationName'");
  }
  Put({Setting("Port", TableProperty::Int32(7000))});
  // The same provider is used again on purpose: a failed reload must not keep a later one from
  // succeeding.
  provider.Reload();
  const auto first = provider.GetConfiguration();
  Put({Setting("Port", TableProperty::Int32(7001))});
  provider.Reload();
  // A reload puts a new configuration in place and leaves the old object alone, so a caller
  // holding the earlier pointer keeps reading 7000.
  EXPECT_EQ(first->GetPort(), 7000);
  EXPECT_EQ(provider.GetConfiguration()->GetPort(), 7001);

  // An empty table name passes the constructor and is refused only by Reload.
  AzureTableServiceConfigurationProvider unnamed(0, "");
  EXPECT_THROW(unnamed.Reload(), QorMisc::ArgumentException);
}

TEST_F(AzureTableConfigurationTest, AccountFileIsRequiredAndNeverEchoed) {
  const std::string secretContent = "AccountKey=not-to-be-shown";
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // The cases share one file and run in this order; each prepare step sets the state it needs, and
  // "empty" creates the file again after "missing" removed it.
  const std::vector<Case> cases = {
      {"missing", [&] { std::remove(accountFile_.c_str()); }},
      {"empty", [&] { WriteAccountFile("", 0600); }},
      {"only a line break", [&] { WriteAccountFile("\n", 0600); }},
      {"unreadable", [&] { WriteAccountFile(secretContent, 0000); }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    testCase.prepare();
    if (std::string(testCase.name) == "unreadable" && ::geteuid() == 0) continue;  // root reads anything
    try {
      // The constructor alone has to throw, no Reload is involved. The message must name the path
      // of the file but not repeat what is in it.
      AzureTableServiceConfigurationProvider provider(0, tableName_);
      ADD_FAILURE() << "started without an account";
    } catch (const QorMisc::InvalidOperationException& error) {
      EXPECT_NE(std::string(error.what()).find(accountFile_), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find(secretContent), std::string::npos);
    }
  }

  // A bad connection string is refused without being shown either.
  WriteAccountFile(secretContent, 0600);
  // Construction succeeds here because the file is readable and not empty; its content is first
  // interpreted as a connection string by Reload.
  AzureTableServiceConfigurationProvider provider(0, tableName_);
  try {
    provider.Reload();
    ADD_FAILURE() << "a bad connection string was accepted";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()).find("not-to-be-shown"), std::string::npos) << error.what();
  }
}

TEST_F(AzureTableConfigurationTest, AnAccountFileOthersCanReadIsWarnedAboutAndUsed) {
  Put({Setting("Port", TableProperty::Int32(7002))});
  // 0640 adds read access for the group and 0604 for others. Each of the two must cause exactly
  // one warning, and 0600 none; the file is used in all three cases.
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}}) {
    WriteAccountFile(connection_, mode);
    // The capture must exist before Loaded() builds the provider, or the warning would be missed.
    QorTest::LogCapture log;
    const auto configuration = Loaded()->GetConfiguration();
    EXPECT_EQ(configuration->GetPort(), 7002);
    const auto records = log.Records();
    EXPECT_EQ(QorTest::LogCapture::Find(records, "accessible to group or others").size(), mode == 0600 ? 0u : 1u)
        << std::oct << mode;
    for (const auto& record : records) EXPECT_EQ(record.text.find(connection_), std::string::npos) << record.text;
  }
}

TEST_F(AzureTableConfigurationTest, PluginSlotBuildsTheTableProvider) {
  Put({Setting("Port", TableProperty::Int32(7003))});
  std::shared_ptr<QorAzure::PluginApi::ConfigurationProvider> provider;
  // The PluginApi object is a temporary that ends with this statement, so the provider it stores
  // in the shared pointer has to work without it. The 3 is the instance id expected back below.
  QorAzure::PluginApi().CreateTableConfigurationProvider(provider, 3, tableName_);
  ASSERT_NE(provider, nullptr);
  provider->Reload();
  EXPECT_EQ(provider->GetInstanceId(), 3);
  EXPECT_EQ(provider->GetConfiguration()->GetPort(), 7003);
}

}  // namespace AzureTableConfigurationTest
