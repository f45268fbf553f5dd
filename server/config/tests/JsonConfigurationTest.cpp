#include "server/config/JsonConfigurationReader.h"
#include "server/config/JsonServiceConfigurationProvider.h"
#include "server/config/tests/ConfigurationTestSupport.h"
#include "server/foundation/errors/AggregateException.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <thread>

using namespace QorMisc;

namespace {

XmlServiceConfiguration Read(const std::string& text) {
  XmlServiceConfiguration configuration;
  ReadJsonConfiguration(text.c_str(), configuration);
  return configuration;
}

// The check text of the error a text gives; "" when it reads.
std::string CheckOf(const std::string& text) {
  try {
    Read(text);
    return "";
  } catch (const QorSerialization::DeserializationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDeserializationError);
    return e.GetCheckText();
  }
}

// The first line of the message of the error a text gives; "" when it reads.
std::string MessageOf(const std::string& text) {
  try {
    Read(text);
    return "";
  } catch (const QorSerialization::DeserializationException& e) {
    const std::string message = e.what();
    return message.substr(0, message.find('\n'));
  }
}

const std::string Uint16RangeCheck =
    "uint32Value >= std::numeric_limits<uint16_t>::min() && uint32Value <= std::numeric_limits<uint16_t>::max()";
const std::string Uint8RangeCheck =
    "uint32Value >= std::numeric_limits<uint8_t>::min() && uint32Value <= std::numeric_limits<uint8_t>::max()";

}  // namespace

TEST(JsonConfigurationTest, MembersAndDefaults) {
  QorConfigTest::ExpectSameValues(XmlServiceConfiguration(), Read("{}"));
  // Wrong case, unknown names and null all keep the defaults.
  QorConfigTest::ExpectSameValues(XmlServiceConfiguration(),
                                  Read(R"({"DatastoreMaxSize": 5, "logLevel": null, "unknown": [1], "port ": 1})"));
  // The first of two members counts.
  EXPECT_EQ(Read(R"({"logLevel": 3, "logLevel": 4})").GetLogLevel(), 3u);
  // The JSON text cannot set keys outside its table.
  EXPECT_TRUE(Read(R"({"runningInSingleInstanceMode": false})").GetRunningInSingleInstanceMode());

  const XmlServiceConfiguration c = Read(R"({
      "activeDatastoresStoragePath": "/active", "datastoreMaxSize": 100, "logLevel": 0, "maxActiveDatastores": 2,
      "datastoreMetadataCacheSize": 0, "datastoreMetadataCacheMaxSizeInBytes": 18446744073709551615,
      "datastoreMetadataCacheOnDiskMaxSizeInBytes": 5, "datastoreMetadataCacheStoragePath": "/mdc",
      "statisticsStoragePath": "/s", "localLogFilePath": "/logs/\u00e9",
      "deduplicationCacheInstances": [{"host": "r", "port": 6379}, {"host": "q", "password": "pw", "port": 1}],
      "referenceCountLogsStoragePath": "/rc", "generatingRefCountLogsEnabled": true,
      "deferredDatastoreCompactionEnabled": true,
      "storageLocations": [{"id": 4, "dataPath": "/d", "metadataPath": "/m"}],
      "metadataAccount": "AccountName=meta", "miscAccount": "AccountName=misc",
      "storageAccounts": [{"id": 1}, {"id": 2, "qorServiceId": 0, "connectionString": "AccountName=two"}],
      "refCountLogsLocationType": 2, "datastoresStorageType": 2, "simpleFilesLocation": "/sf",
      "simpleFilesTempLocalLocation": "/sft", "dedupedFilesLocation": "/df", "registryDbLocation": "/reg.db",
      "instanceInfoDbPath": "/ii.db", "eventsDbPath": "", "fileSystemObjectsRegistryType": 1,
      "ioServiceThreadsCount": 4, "executionQueueSizesConfiguration": {"DataProcessing": 2, "DataWriting": 64},
      "compactionQueueDbLocation": "/cq.db", "port": 0, "listenAddress": "::1", "useBuiltInDedupeCache": true,
      "persistBuiltInDedupeCachePath": "/bi", "persistBuiltInDedupeCacheIntervalMinutes": 5,
      "builtInDedupeCacheSize": 1024, "prefersSingleLargeRead": true, "maxAzureStorageSize": 7,
      "datastoreContainerName": "", "builtInDedupeCacheLocationType": 2, "simpleFilesLocationType": 2,
      "datastoreLockTimeoutMs": 99, "redisGiveUpSeconds": 3})");
  EXPECT_EQ(c.GetActiveDatastoresStoragePath(), "/active");
  EXPECT_EQ(c.GetDatastoreMaxSize(), 100u);
  EXPECT_EQ(c.GetLogLevel(), 0u);
  EXPECT_EQ(c.GetDatastoreMetadataCacheMaxSizeInBytes(), 18446744073709551615ull);
  EXPECT_EQ(c.GetLocalLogFilePath(), "/logs/\xc3\xa9");
  EXPECT_EQ(c.GetDeduplicationCacheInstances(), (RedisInstanceList{{"r", "", 6379}, {"q", "pw", 1}}));
  ASSERT_EQ(c.GetStorageLocations().size(), 1u);
  EXPECT_EQ(c.GetStorageLocations()[0].Id, 4u);
  EXPECT_EQ(c.GetStorageLocations()[0].DataPath.string(), "/d");
  EXPECT_EQ(c.GetStorageLocations()[0].MetadataPath.string(), "/m");
  EXPECT_TRUE(c.GetStorageLocations()[0].Writable);
  EXPECT_EQ(c.GetStorageLocations()[0].CurrentDatastoreNumber, 0xFFFFFFFFu);
  EXPECT_EQ(c.GetStorageAccounts(), (StorageAccountList{{1, 255, ""}, {2, 0, "AccountName=two"}}));
  EXPECT_EQ(c.GetMiscAccount(), "AccountName=misc");
  EXPECT_EQ(c.GetEventsDbPath(), "");
  // An empty text empties a free-text entry.
  EXPECT_EQ(c.GetDatastoreContainerName(), "");
  ExecutionQueueSizesConfig sizes;
  sizes.SetSize(DataProcessing, 2);
  sizes.SetSize(DataWriting, 64);
  EXPECT_EQ(c.GetExecutionQueueSizesConfiguration(), sizes);
  EXPECT_EQ(c.GetPort(), 0u);
  EXPECT_EQ(c.GetListenAddress(), "::1");
  EXPECT_EQ(c.GetDatastoreLockTimeoutMs(), 99u);
  EXPECT_EQ(c.GetRedisGiveUpSeconds(), 3u);
  EXPECT_EQ(c.GetSimpleFilesLocationType(), 2u);
  EXPECT_TRUE(c.GetPrefersSingleLargeRead());
}

// Any queue the text names is read, whether or not the queues before it are.
TEST(JsonConfigurationTest, QueueSizesWithoutTheFirstQueue) {
  ExecutionQueueSizesConfig expected;
  expected.SetSize(DataReadingMain, 4);
  EXPECT_EQ(Read(R"({"executionQueueSizesConfiguration": {"DataReadingMain": 4, "dataWriting": 3}})")
                .GetExecutionQueueSizesConfiguration(),
            expected);
}

TEST(JsonConfigurationTest, ChecksOfEveryReader) {
  const struct {
    std::string text;
    std::string check;
  } cases[] = {
      {R"({"logLevel": -1})", "jsonValue.IsUint()"},
      {R"({"logLevel": 1.5})", "jsonValue.IsUint()"},
      {R"({"logLevel": 1e3})", "jsonValue.IsUint()"},
      {R"({"logLevel": "3"})", "jsonValue.IsUint()"},
      {R"({"logLevel": 4294967296})", "jsonValue.IsUint()"},
      {R"({"port": 70000})", Uint16RangeCheck},
      {R"({"port": 0})", ""},
      {R"({"storageAccounts": [{"id": 300}]})", Uint8RangeCheck},
      {R"({"storageAccounts": [{"qorServiceId": 256}]})", Uint8RangeCheck},
      {R"({"storageLocations": [null]})", "jsonValue.IsObject()"},
      {R"({"storageLocations": {"id": 1}})", "jsonValue.IsArray()"},
      {R"({"executionQueueSizesConfiguration": {"DataProcessing": null}})", "jsonValue.IsUint()"},
      {R"({"executionQueueSizesConfiguration": [1]})", "jsonValue.IsObject()"},
      {R"({"builtInDedupeCacheSize": -1})", "jsonValue.IsUint64()"},
      {R"({"useBuiltInDedupeCache": 1})", "jsonValue.IsBool()"},
      {R"({"eventsDbPath": 5})", "jsonValue.IsString()"},
      {R"({"miscAccount": false})", "jsonValue.IsString()"},
      {R"({"deduplicationCacheInstances": [{"host": "h", "port": -2}]})", "jsonValue.IsUint()"},
      // A Redis port beyond 16 bits is refused here, by its member, not at the
      // start as an argument named "Port" that could be any port.
      {R"({"deduplicationCacheInstances": [{"host": "h", "port": 70000}]})", Uint16RangeCheck},
      {R"({"deduplicationCacheInstances": [{"host": "h", "port": 65535}]})", ""},
      {"", "jsonValue.IsObject()"},
      {"[]", "jsonValue.IsObject()"},
      {"5", "jsonValue.IsObject()"},
      {"{} {}", "jsonValue.IsObject()"},
      {R"({"logLevel": 1,})", "jsonValue.IsObject()"},
      {"{\"logLevel\": 1 // comment\n}", "jsonValue.IsObject()"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckOf(c.text), c.check) << c.text;
}

// The message names the member (its path inside lists and the queue sizes),
// the value found and what the member must hold; secrets are not shown.
TEST(JsonConfigurationTest, MessagesNameTheMemberTheValueAndWhatIsExpected) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"port": "abc"})", R"(configuration member "port" has the value "abc"; expected an integer from 0 to 65535)"},
      {R"({"port": 70000})", R"(configuration member "port" has the value 70000; expected an integer from 0 to 65535)"},
      {R"({"logLevel": 1.5})",
       R"(configuration member "logLevel" has the value 1.5; expected an integer from 0 to 4294967295)"},
      {R"({"useBuiltInDedupeCache": "yes"})",
       R"(configuration member "useBuiltInDedupeCache" has the value "yes"; expected true or false)"},
      {R"({"storageLocations": [{"id": 1, "dataPath": "/d", "metadataPath": "/m"}, {"id": 2, "dataPath": 7}]})",
       R"(configuration member "storageLocations[1].dataPath" has the value 7; expected a string)"},
      {R"({"storageAccounts": [{"id": 300}]})",
       R"(configuration member "storageAccounts[0].id" has the value 300; expected an integer from 0 to 255)"},
      {R"({"storageLocations": [null]})",
       R"(configuration member "storageLocations[0]" has the value null; expected an object)"},
      {R"({"executionQueueSizesConfiguration": {"DataWriting": -4}})",
       R"(configuration member "executionQueueSizesConfiguration.DataWriting" has the value -4; expected an integer )"
       R"(from 0 to 4294967295)"},
      {R"({"deduplicationCacheInstances": [{"host": "h", "password": 12}]})",
       R"(configuration member "deduplicationCacheInstances[0].password" has the value (not shown); expected a )"
       R"(string)"},
      {R"({"miscAccount": false})",
       R"(configuration member "miscAccount" has the value (not shown); expected a string)"},
      {R"({"deduplicationCacheInstances": [{"host": "h", "port": 6379}, {"host": "h", "port": 70000}]})",
       R"(configuration member "deduplicationCacheInstances[1].port" has the value 70000; expected an integer )"
       R"(from 0 to 65535)"},
      // A list, a list element or the root of the wrong type is shown as it
      // stands, unless a secret is somewhere inside it.
      {R"({"storageAccounts": {"id": 1, "connectionString": "AccountKey=k"}})",
       R"(configuration member "storageAccounts" has the value (not shown); expected an array)"},
      {R"({"deduplicationCacheInstances": [[{"host": "h", "password": "pw"}]]})",
       R"(configuration member "deduplicationCacheInstances[0]" has the value (not shown); expected an object)"},
      {R"([{"metadataAccount": "AccountKey=k"}])", "the configuration is (not shown); expected a JSON object"},
      {R"({"storageLocations": {"id": 1}})",
       R"(configuration member "storageLocations" has the value {"id":1}; expected an array)"},
      {R"({"port": ")" + std::string(100, 'x') + R"("})", R"(configuration member "port" has the value ")" +
                                                              std::string(59, 'x') +
                                                              R"(...; expected an integer from 0 to 65535)"},
      {"[1, 2]", "the configuration is [1,2]; expected a JSON object"},
      {R"({"port": 1,})",
       "the configuration is not valid JSON (Missing a name for object member. at offset 11); expected a JSON object"},
      {"", "the configuration is not valid JSON (The document is empty. at offset 0); expected a JSON object"},
      // A file saved by an editor that starts it with a byte-order mark: the
      // parser's "Invalid value at offset 0" would not say what to change.
      {"\xEF\xBB\xBF{\"port\": 1}",
       "the configuration is not valid JSON (it begins with a UTF-8 byte-order mark; save the file without one); "
       "expected a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.text), c.message) << c.text;
}

// A queue without threads would only fail deep in the start; every queue's
// size of 0 is refused here, naming the queue; 1 is the smallest size.
TEST(JsonConfigurationTest, QueueSizeZeroIsRefusedByName) {
  for (uint32_t type = 0; type < ExecutionQueuesCount; ++type) {
    const std::string name = ExecutionQueueTypeName(type);
    const auto text = [&](const char* size) {
      return std::string(R"({"executionQueueSizesConfiguration": {")") + name + "\": " + size + "}}";
    };
    EXPECT_EQ(MessageOf(text("0")), "configuration member \"executionQueueSizesConfiguration." + name +
                                        "\" has the value 0; expected an integer from 1 to 4294967295")
        << name;
    EXPECT_EQ(Read(text("1")).GetExecutionQueueSizesConfiguration().GetSize(static_cast<ExecutionQueueType>(type)), 1u)
        << name;
  }
}

// A datastore of at most 0 bytes takes no record at all, so every write of
// the server would be refused; the member is named at once instead.
TEST(JsonConfigurationTest, DatastoreMaxSizeZeroIsRefusedByName) {
  EXPECT_EQ(MessageOf(R"({"datastoreMaxSize": 0})"),
            R"(configuration member "datastoreMaxSize" has the value 0; expected an integer from 1 to 4294967295)");
  EXPECT_EQ(CheckOf(R"({"datastoreMaxSize": -1})"), "jsonValue.IsUint()");
  EXPECT_EQ(Read(R"({"datastoreMaxSize": 1})").GetDatastoreMaxSize(), 1u);
  EXPECT_EQ(Read(R"({"datastoreMaxSize": null})").GetDatastoreMaxSize(), 33554432u);
}

// A storage location without one of its two roots would fail the start far
// from here, as a directory "" that cannot be made, naming neither the
// location nor the member; it is refused by its member instead.
TEST(JsonConfigurationTest, StorageLocationsNeedBothPaths) {
  const std::string first = R"({"id": 0, "dataPath": "/d", "metadataPath": "/m"}, )";
  const struct {
    std::string location;
    std::string message;
  } cases[] = {
      {R"({"id": 1, "metadataPath": "/m1"})",
       R"(configuration member "storageLocations[1].dataPath" has the value null; expected a non-empty string)"},
      {R"({"id": 1, "dataPath": null, "metadataPath": "/m1"})",
       R"(configuration member "storageLocations[1].dataPath" has the value null; expected a non-empty string)"},
      {R"({"id": 1, "dataPath": "", "metadataPath": "/m1"})",
       R"(configuration member "storageLocations[1].dataPath" has the value ""; expected a non-empty string)"},
      {R"({"id": 1, "dataPath": "/d1"})",
       R"(configuration member "storageLocations[1].metadataPath" has the value null; expected a non-empty string)"},
      {R"({"id": 1, "dataPath": "/d1", "metadataPath": ""})",
       R"(configuration member "storageLocations[1].metadataPath" has the value ""; expected a non-empty string)"},
      {R"({"id": 1, "dataPath": "/d1", "metadataPath": "/m1"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageOf(R"({"storageLocations": [)" + first + c.location + "]}"), c.message) << c.location;
  }
  EXPECT_EQ(Read(R"({"storageLocations": []})").GetStorageLocations().size(), 0u);
}

// Each failure writes exactly one error record with the message.
TEST(JsonConfigurationTest, FailureIsLoggedOnce) {
  QorTest::LogCapture log;
  try {
    Read(R"({"miscAccount": "AccountName=secret", "logLevel": -1})");
    ADD_FAILURE() << "no exception";
  } catch (const QorSerialization::DeserializationException& e) {
    EXPECT_EQ(e.GetCheckText(), "jsonValue.IsUint()");
    EXPECT_EQ(QorMisc::ToQorException(std::current_exception())->GetErrorCode(),
              QorDataStructs::QorDeserializationError);
  }
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text,
            R"(Deserialization error: configuration member "logLevel" has the value -1; expected an integer from 0 )"
            R"(to 4294967295)");
  EXPECT_EQ(records[0].text.find("secret"), std::string::npos);
  EXPECT_EQ(records[0].severity, QorLogger::LogSeverity::Error);
  EXPECT_EQ(records[0].service, QorLogger::LogService::Unspecified);
}

// Members no key reads are reported by their path, known ones never.
TEST(JsonConfigurationTest, UnknownMembersAreReported) {
  XmlServiceConfiguration configuration;
  std::vector<std::string> unknown;
  ReadJsonConfiguration(R"({"prot": 1, "port": 7, "DatastoreMaxSize": 5, "listenAddress": "::1",
      "storageLocations": [{"id": 1, "dataPth": "/d", "dataPath": "/d", "metadataPath": "/m"}],
      "deduplicationCacheInstances": [{"host": "h", "port": 1, "password": "p", "db": 2}],
      "executionQueueSizesConfiguration": {"DataWriting": 2, "DataWritng": 3}})",
                        configuration, &unknown);
  EXPECT_EQ(unknown, (std::vector<std::string>{"prot", "DatastoreMaxSize", "storageLocations[0].dataPth",
                                               "deduplicationCacheInstances[0].db",
                                               "executionQueueSizesConfiguration.DataWritng"}));
  EXPECT_EQ(configuration.GetPort(), 7u);

  // Every member the default configuration of a host writes is known.
  ReadJsonConfiguration(R"({"datastoreMaxSize": 1, "persistBuiltInDedupeCacheIntervalMinutes": 2})", configuration,
                        &unknown);
  EXPECT_TRUE(unknown.empty());

  JsonServiceConfigurationProvider provider(1, R"({"logLevl": 2})");
  EXPECT_EQ(provider.GetUnknownMembers(), std::vector<std::string>{"logLevl"});
  provider.SetJsonConfiguration(R"({"logLevel": 2})");
  EXPECT_TRUE(provider.GetUnknownMembers().empty());
}

// A member given again (a setting appended to the end of the file to change
// it) does not change it: the first value is read. Each later one is
// reported by its path, at the root and in list elements.
TEST(JsonConfigurationTest, RepeatedMembersAreReported) {
  XmlServiceConfiguration configuration;
  std::vector<std::string> unknown;
  std::vector<std::string> repeated;
  ReadJsonConfiguration(R"({"port": 6666, "listenAddress": "127.0.0.1", "port": 7000, "port": 7001,
      "storageLocations": [{"id": 1, "dataPath": "/d", "metadataPath": "/m", "dataPath": "/e"}],
      "prot": 1, "prot": 2})",
                        configuration, &unknown, &repeated);
  EXPECT_EQ(configuration.GetPort(), 6666u);
  EXPECT_EQ(repeated, (std::vector<std::string>{"port", "port", "storageLocations[0].dataPath", "prot"}));
  EXPECT_EQ(unknown, (std::vector<std::string>{"prot", "prot"}));

  ReadJsonConfiguration(R"({"port": 1, "storageLocations": [{"id": 1, "dataPath": "/d", "metadataPath": "/m"},
      {"id": 2, "dataPath": "/e", "metadataPath": "/n"}]})",
                        configuration, nullptr, &repeated);
  EXPECT_TRUE(repeated.empty());
}

// The text ends at its first NUL byte, and so does a string value.
TEST(JsonConfigurationTest, TextsEndAtNul) {
  const std::string text("{\"logLevel\": 2}\0garbage", 23);
  EXPECT_EQ(Read(text).GetLogLevel(), 2u);
  EXPECT_EQ(Read(R"({"localLogFilePath": "/a\u0000/b"})").GetLocalLogFilePath(), "/a");
}

// A damaged text nested far deeper than the form is refused with a message
// instead of taking the parser's recursion down the stack; nesting up to the
// limit reads as usual, and brackets inside strings do not count.
TEST(JsonConfigurationTest, NestingBeyondTheLimitIsRefused) {
  const auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string tooDeep =
      "the configuration is nested more than 64 levels deep; expected a JSON object";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"port": )" + nested(200000) + "}", tooDeep},
      {nested(200000), tooDeep},
      {R"({"port": )" + nested(64) + "}", tooDeep},
      {R"({"port": )" + nested(63) + "}",
       R"(configuration member "port" has the value )" + nested(63).substr(0, 60) +
           "...; expected an integer from 0 to 65535"},
      {R"({"localLogFilePath": ")" + std::string(200000, '[') + R"(\"{"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.text), c.message) << c.text.substr(0, 80);
  EXPECT_EQ(Read(R"({"localLogFilePath": "[{\\"})").GetLocalLogFilePath(), "[{\\");
}

TEST(JsonConfigurationTest, ProviderConstructionAndUpdates) {
  EXPECT_THROW(JsonServiceConfigurationProvider(1, "[]"), QorSerialization::DeserializationException);

  JsonServiceConfigurationProvider provider(1, R"({"logLevel": 3, "localLogFilePath": "/logs"})");
  provider.Reload();
  EXPECT_EQ(provider.GetConfiguration()->GetLogLevel(), 3u);
  EXPECT_EQ(provider.GetLocalLogFilePath(), "/logs/qor_%Y-%m-%d.%N.log");

  // Every text is read over fresh defaults, and takes effect at the next Reload.
  provider.SetJsonConfiguration(R"({"localLogFilePath": "/other"})");
  EXPECT_EQ(provider.GetConfiguration()->GetLogLevel(), 3u);
  provider.Reload();
  EXPECT_EQ(provider.GetConfiguration()->GetLogLevel(), 1u);
  EXPECT_EQ(provider.GetLocalLogFilePath(), "/other/qor_%Y-%m-%d.%N.log");

  // A bad text changes nothing, not even at the next Reload.
  EXPECT_THROW(provider.SetJsonConfiguration(R"({"logLevel": 4, "port": 70000})"),
               QorSerialization::DeserializationException);
  provider.Reload();
  EXPECT_EQ(provider.GetConfiguration()->GetLogLevel(), 1u);
  EXPECT_EQ(provider.GetLocalLogFilePath(), "/other/qor_%Y-%m-%d.%N.log");
  EXPECT_EQ(provider.GetConfiguration()->GetPort(), 6666u);
}

// Updates may come while another thread reloads; the address sanitizer
// watches the held configuration.
TEST(JsonConfigurationTest, UpdatesConcurrentWithReloads) {
  JsonServiceConfigurationProvider provider(1, R"({"logLevel": 2})");
  provider.Reload();
  std::atomic<bool> stop{false};
  std::thread updater([&] {
    for (int i = 0; i < 200; ++i) {
      provider.SetJsonConfiguration(i % 2 == 0 ? R"({"logLevel": 3})" : R"({"logLevel": 4})");
    }
    stop = true;
  });
  do {
    provider.Reload();
    const uint32_t level = provider.GetConfiguration()->GetLogLevel();
    ASSERT_TRUE(level >= 2 && level <= 4) << level;
  } while (!stop);
  updater.join();
  provider.Reload();
  EXPECT_EQ(provider.GetConfiguration()->GetLogLevel(), 4u);
}
