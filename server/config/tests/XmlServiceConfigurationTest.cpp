#include "server/config/XmlServiceConfiguration.h"
#include "server/config/XmlConfigurationFile.h"
#include "server/config/tests/ConfigurationTestSupport.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace QorMisc;

namespace {

XmlServiceConfiguration ReadXmlBody(const std::string& body) {
  pugi::xml_document document;
  const std::string text = "<ServiceConfiguration>" + body + "</ServiceConfiguration>";
  EXPECT_TRUE(document.load_string(text.c_str())) << text;
  return XmlServiceConfiguration(document.child("ServiceConfiguration"));
}

std::string Value(const std::string& key, const std::string& value) {
  return "<" + key + " value=\"" + value + "\"/>";
}

// The error a reading throws: "" when none, else its kind and text.
std::string ReadError(const std::string& body) {
  try {
    ReadXmlBody(body);
    return "";
  } catch (const QorException& e) {
    return "QorException " + std::to_string(e.GetErrorCode()) + ": " + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  }
}

}  // namespace

TEST(XmlServiceConfigurationTest, EmptyRootGivesTheDefaults) {
  const XmlServiceConfiguration read = ReadXmlBody("");
  QorConfigTest::ExpectSameValues(XmlServiceConfiguration(), read);
  EXPECT_TRUE(read.GetStorageAccounts().empty());
  EXPECT_TRUE(read.GetStorageLocations().empty());
  EXPECT_TRUE(read.GetDeduplicationCacheInstances().empty());
  // An empty node (no root element at all) reads the same.
  QorConfigTest::ExpectSameValues(XmlServiceConfiguration(), XmlServiceConfiguration(pugi::xml_node()));
}

TEST(XmlServiceConfigurationTest, ScalarValues) {
  const XmlServiceConfiguration c = ReadXmlBody(
      Value("DatastoreMaxSize", " 42abc") + Value("LogLevel", "+4") + Value("Port", "65535") +
      Value("MaxAzureStorageSize", "18446744073709551615") + Value("RunningInSingleInstanceMode", "0") +
      Value("UseBuiltInDedupeCache", "2") + Value("LocalLogFilePath", " /var/log/qor \xc3\xa9 ") +
      Value("DatastoreContainerName", "") + Value("IoServiceThreadsCount", "") + Value("EventsDbPath", "/e.db") +
      Value("EventsDbPath", "/second.db") + "<MaxActiveDatastores value='5' other='9'>text</MaxActiveDatastores>" +
      "<SomethingElse value='1'/>");
  EXPECT_EQ(c.GetDatastoreMaxSize(), 42u);
  EXPECT_EQ(c.GetLogLevel(), 4u);
  EXPECT_EQ(c.GetPort(), 65535u);
  EXPECT_EQ(c.GetMaxAzureStorageSize(), 18446744073709551615ull);
  EXPECT_FALSE(c.GetRunningInSingleInstanceMode());
  EXPECT_TRUE(c.GetUseBuiltInDedupeCache());
  // Strings are taken byte for byte, blanks included.
  EXPECT_EQ(c.GetLocalLogFilePath(), " /var/log/qor \xc3\xa9 ");
  // An empty value keeps the default, for strings as for numbers.
  EXPECT_EQ(c.GetDatastoreContainerName(), "datastores");
  EXPECT_EQ(c.GetIoServiceThreadsCount(), 128u);
  // The first of two elements counts.
  EXPECT_EQ(c.GetEventsDbPath(), "/e.db");
  EXPECT_EQ(c.GetMaxActiveDatastores(), 5u);
}

// Numbers never wrap: a value that does not fit its entry, or a negative one,
// is refused with 106 naming the key; texts without digits and numbers beyond
// 64 bits fail with the standard conversion's exceptions, naming the key too.
TEST(XmlServiceConfigurationTest, NumbersOutOfRange) {
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {Value("Port", "70000"), "QorException 106: Configuration value \"70000\" of Port is out of range (0..65535)"},
      {Value("LogLevel", "-1"),
       "QorException 106: Configuration value \"-1\" of LogLevel is out of range (0..4294967295)"},
      {Value("LogLevel", "4294967296"), "QorException 106: "},
      // Only the number is shown, never what follows it in the attribute.
      {Value("Port", " 70000;AccountKey=abc"),
       "QorException 106: Configuration value \"70000\" of Port is out of range (0..65535)\n"},
      {Value("Port", "-0"), ""},
      // Which of the many keys holds a text that is no number, or too large
      // a number, is named; of the text, again only digits are shown.
      {Value("DatastoreMaxSize", "18446744073709551616"),
       "out_of_range: Configuration value \"18446744073709551616\" of DatastoreMaxSize is out of range (stoull "
       "argument out of range)"},
      {Value("DatastoreMaxSize", " +18446744073709551616x"),
       "out_of_range: Configuration value \"18446744073709551616\" of DatastoreMaxSize is out of range"},
      {Value("DatastoreMaxSize", "abc"),
       "invalid_argument: Configuration value of DatastoreMaxSize is not a number (invalid stoull argument)"},
      {Value("UseBuiltInDedupeCache", "true"),
       "invalid_argument: Configuration value of UseBuiltInDedupeCache is not a number (invalid stoull argument)"},
      {Value("Port", "AccountKey=abc"), "invalid_argument: Configuration value of Port is not a number ("},
      {Value("UseBuiltInDedupeCache", "-1"), "QorException 106: "},
      {Value("MaxAzureStorageSize", "-5"), "QorException 106: "},
      {"<StorageAccounts><StorageAccount id='300' qorServiceId='1' connectionString='c'/></StorageAccounts>",
       "QorException 106: Configuration value \"300\" of StorageAccount attribute \"id\" is out of range (0..255)"},
      {"<StorageAccounts><StorageAccount id='1' qorServiceId='-1' connectionString='c'/></StorageAccounts>",
       "QorException 106: "},
      {"<DeduplicationCacheInstances><RedisInstance host='h' port='x'/></DeduplicationCacheInstances>",
       "invalid_argument: Configuration value of RedisInstance attribute \"port\" is not a number (invalid stoull "
       "argument)"},
      {"<DeduplicationCacheInstances><RedisInstance host='h' port='70000'/></DeduplicationCacheInstances>",
       "QorException 106: Configuration value \"70000\" of RedisInstance attribute \"port\" is out of range "
       "(0..65535)"},
      {"<DeduplicationCacheInstances><RedisInstance host='h' port='65535'/></DeduplicationCacheInstances>", ""},
      {"<ExecutionQueueSizesConfiguration><DataWriting size='-7'/></ExecutionQueueSizesConfiguration>",
       "QorException 106: "},
      {"<CompressionAlgorithm CompressionAlgorithmName='caLzo' CompressionLevel='2147483648'/>", "QorException 106: "},
      {"<CompressionAlgorithm CompressionAlgorithmName='caLzo' CompressionLevel='-2147483649'/>", "QorException 106: "},
      // A datastore of at most 0 bytes takes no record at all: every write of
      // the server would be refused. The key is named at once instead.
      {Value("DatastoreMaxSize", "0"),
       "QorException 106: Configuration value \"0\" of DatastoreMaxSize is out of range (1..4294967295)"},
      {Value("DatastoreMaxSize", "-0"), "QorException 106: Configuration value \"-0\" of DatastoreMaxSize"},
      {Value("DatastoreMaxSize", "1"), ""},
      {Value("DatastoreMaxSize", "4294967295"), ""},
  };
  for (const auto& c : cases) {
    const std::string error = ReadError(c.body);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.body;
    } else {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.body;
      EXPECT_EQ(error.find("AccountKey"), std::string::npos) << c.body;
    }
  }
}

// A queue without threads would only fail deep in the start; every queue's
// size of 0 is refused here, naming the queue; 1 is the smallest size.
TEST(XmlServiceConfigurationTest, QueueSizeZeroIsRefusedByName) {
  for (uint32_t type = 0; type < ExecutionQueuesCount; ++type) {
    const std::string name = ExecutionQueueTypeName(type);
    const auto body = [&](const char* size) {
      return "<ExecutionQueueSizesConfiguration><" + name + " size='" + size + "'/></ExecutionQueueSizesConfiguration>";
    };
    const struct {
      const char* size;
      const char* shown;
    } zeros[] = {{"0", "0"}, {"-0", "-0"}, {" 00", "00"}};
    for (const auto& zero : zeros) {
      const std::string expected = "QorException 106: Configuration value \"" + std::string(zero.shown) +
                                   "\" of ExecutionQueueSizesConfiguration/" + name +
                                   " attribute \"size\" is out of range (1..4294967295)";
      EXPECT_EQ(ReadError(body(zero.size)).substr(0, expected.size()), expected) << name << " " << zero.size;
    }
    EXPECT_EQ(
        ReadXmlBody(body("1")).GetExecutionQueueSizesConfiguration().GetSize(static_cast<ExecutionQueueType>(type)), 1u)
        << name;
  }
}

TEST(XmlServiceConfigurationTest, Lists) {
  const XmlServiceConfiguration c = ReadXmlBody(
      "<StorageAccounts><Other/><StorageAccount id='1' qorServiceId='2' connectionString='AccountName=a'/>"
      "<StorageAccount id='255' qorServiceId='0' connectionString='AccountName=b'/></StorageAccounts>"
      "<StorageLocations><StorageLocation id='4294967295' data='/d' metadata='/m'/></StorageLocations>"
      "<DeduplicationCacheInstances><RedisInstance host='r1' port='6379'/>"
      "<RedisInstance host='r2' password='pw' port='6380'/></DeduplicationCacheInstances>");
  EXPECT_EQ(c.GetStorageAccounts(), (StorageAccountList{{1, 2, "AccountName=a"}, {255, 0, "AccountName=b"}}));
  ASSERT_EQ(c.GetStorageLocations().size(), 1u);
  const StorageLocationParameters location = c.GetStorageLocations().front();
  EXPECT_EQ(location.Id, 4294967295u);
  EXPECT_EQ(location.DataPath.string(), "/d");
  EXPECT_EQ(location.MetadataPath.string(), "/m");
  EXPECT_TRUE(location.Writable);
  EXPECT_EQ(location.CurrentDatastoreNumber, 0xFFFFFFFFu);
  EXPECT_EQ(c.GetDeduplicationCacheInstances(),
            (RedisInstanceList{{"r1", "", 6379}, {"r2", "pw", 6380}}));
}

// An item without a required attribute drops the whole list of the file; the
// entry keeps its previous (default) list, and the reason is logged without
// the values.
TEST(XmlServiceConfigurationTest, IncompleteListItemDropsTheWholeList) {
  QorTest::LogCapture log;
  const XmlServiceConfiguration c = ReadXmlBody(
      "<StorageAccounts><StorageAccount id='1' qorServiceId='1' connectionString='AccountName=secret'/>"
      "<StorageAccount id='2' qorServiceId='2'/></StorageAccounts>"
      "<DeduplicationCacheInstances><RedisInstance host='r1' password='pw' port='1'/>"
      "<RedisInstance host='r2' password='pw'/></DeduplicationCacheInstances>"
      "<StorageLocations><StorageLocation id='1' data='' metadata='/m'/></StorageLocations>");
  EXPECT_TRUE(c.GetStorageAccounts().empty());
  EXPECT_TRUE(c.GetDeduplicationCacheInstances().empty());
  EXPECT_TRUE(c.GetStorageLocations().empty());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 3u);
  // Keys are read in key order.
  EXPECT_EQ(records[0].text,
            "RedisInstance item 2 has no attribute \"port\"; the DeduplicationCacheInstances of the configuration "
            "file are ignored");
  EXPECT_EQ(records[1].text,
            "StorageAccount item 2 has no attribute \"connectionString\"; the StorageAccounts of the configuration "
            "file are ignored");
  EXPECT_EQ(records[2].text,
            "StorageLocation item 1 has no attribute \"data\"; the StorageLocations of the configuration file are "
            "ignored");
  for (const auto& record : records) {
    EXPECT_EQ(record.severity, QorLogger::LogSeverity::Warning);
    EXPECT_EQ(record.text.find("secret"), std::string::npos);
    EXPECT_EQ(record.text.find("pw"), std::string::npos);
  }
}

// A misspelt key is read as absent, so its setting quietly keeps the
// default: each such element is named, once, and nothing else is.
TEST(XmlServiceConfigurationTest, UnknownKeysAreNamed) {
  QorTest::LogCapture log;
  const XmlServiceConfiguration c = ReadXmlBody(
      "<!-- a comment -->" + Value("LocalLogFilePth", "/logs") + Value("LogLevel", "3") + Value("Port", "7") +
      Value("LocalLogFilePth", "/again") + "text<DatastoreMaxSise value='5'><Inner/></DatastoreMaxSise>" +
      "<StorageLocations><StorageLocaton id='1' data='/d' metadata='/m'/></StorageLocations>");
  EXPECT_EQ(c.GetLocalLogFilePath(), "");
  EXPECT_EQ(c.GetLogLevel(), 3u);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "Configuration key \"LocalLogFilePth\" is not known and is ignored");
  EXPECT_EQ(records[1].text, "Configuration key \"DatastoreMaxSise\" is not known and is ignored");
  EXPECT_EQ(records[0].severity, QorLogger::LogSeverity::Warning);

  pugi::xml_document document;
  ASSERT_TRUE(
      document.load_string("<ServiceConfiguration><Prot value='1'/><Port value='1'/><Prot/>"
                           "<ListenAdress value='::1'/></ServiceConfiguration>"));
  EXPECT_EQ(UnknownConfigurationKeys(document.child("ServiceConfiguration")),
            (std::vector<std::string>{"Prot", "ListenAdress"}));
  // What the writer writes reads back without a warning.
  XmlServiceConfiguration every;
  QorConfigTest::SetEveryKey(every);
  ASSERT_TRUE(document.load_string(FormatXmlConfiguration(every, true).c_str()));
  EXPECT_TRUE(UnknownConfigurationKeys(document.child("ServiceConfiguration")).empty());
}

TEST(XmlServiceConfigurationTest, QueueSizes) {
  const auto sizesOf = [](const std::string& children) {
    return ReadXmlBody("<ExecutionQueueSizesConfiguration>" + children + "</ExecutionQueueSizesConfiguration>")
        .GetExecutionQueueSizesConfiguration();
  };
  ExecutionQueueSizesConfig expected;
  expected.SetSize(DataWriting, 7);
  EXPECT_EQ(sizesOf("<DataWriting size='7'/>"), expected);

  // Later elements override earlier ones; a missing size changes nothing;
  // "ExecutionQueuesCount" names no queue.
  expected = ExecutionQueueSizesConfig();
  expected.SetSize(DedupeCache, 3);
  EXPECT_EQ(sizesOf("<DedupeCache size='9'/><DedupeCache size='3'/><SimpleFileIo/><SimpleFileIo size=''/>"
                    "<ExecutionQueuesCount size='5'/>"),
            expected);

  // A misspelt queue changes no other queue.
  QorTest::LogCapture log;
  EXPECT_EQ(sizesOf("<DataWritting size='3'/>text"), ExecutionQueueSizesConfig());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "Unknown execution queue \"DataWritting\" in ExecutionQueueSizesConfiguration is ignored");
}

TEST(XmlServiceConfigurationTest, CompressionAlgorithm) {
  const auto read = [](const std::string& attributes) {
    return ReadXmlBody("<CompressionAlgorithm " + attributes + "/>").GetCompressionAlgorithm();
  };
  using Compression::AlgorithmDescription;
  EXPECT_EQ(read("CompressionAlgorithmName='caZStd' CompressionLevel='-4'"),
            (AlgorithmDescription{Compression::caZStd, -4}));
  EXPECT_EQ(read("CompressionAlgorithmName='caNone' CompressionLevel='0'"),
            (AlgorithmDescription{Compression::caNone, 0}));
  // Names are exact.
  EXPECT_EQ(read("CompressionAlgorithmName='caZstd' CompressionLevel='5'"),
            (AlgorithmDescription{Compression::caNone, 5}));
  // Both attributes are needed.
  EXPECT_EQ(read("CompressionAlgorithmName='caZStd' CompressionLevel=''"), AlgorithmDescription());
  EXPECT_EQ(read("CompressionLevel='3'"), AlgorithmDescription());
}
