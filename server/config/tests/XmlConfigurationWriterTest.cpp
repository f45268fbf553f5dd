#include "server/config/JsonConfigurationReader.h"
#include "server/config/XmlConfigurationFile.h"
#include "server/config/XmlConfigurationForm.h"
#include "server/config/XmlServiceConfiguration.h"
#include "server/config/tests/ConfigurationTestSupport.h"
#include "server/foundation/errors/QorException.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

using namespace QorMisc;

namespace {

// The comments and element names below the root of a written document.
struct Written {
  std::vector<std::string> comments;
  std::vector<std::string> elements;
};

Written Inspect(const IServiceConfiguration& configuration, bool withInternalKeys) {
  pugi::xml_document document;
  configuration.SaveToXml(document.append_child("ServiceConfiguration"), withInternalKeys);
  Written written;
  for (const auto& node : document.child("ServiceConfiguration").children()) {
    if (node.type() == pugi::node_comment) written.comments.push_back(node.value());
    if (node.type() == pugi::node_element) written.elements.push_back(node.name());
  }
  return written;
}

const std::vector<std::string> InternalKeys = {"CheckDatastoresAfterCompaction", "CrashPointsManagerPort",
                                               "CrashPointsManagerLogPath", "MemoryDumpsDirectoryPath",
                                               "StartCrashPointManagerListener"};

}  // namespace

// Saved, loaded back through the file: every key comes back, a negative
// compression level and secrets included; the file is private to its owner.
TEST(XmlConfigurationWriterTest, FileRoundTrip) {
  QorTest::TempDirectory dir;
  XmlServiceConfiguration original;
  QorConfigTest::SetEveryKey(original);
  const std::string path = (dir / "qor.xml").string();
  SaveXmlConfigurationFile(original, path, true);
  QorConfigTest::ExpectSameValues(original, *LoadXmlConfigurationFile(path));

  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // Saving over an existing, more open file leaves it private, and no
  // temporary file behind.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  SaveXmlConfigurationFile(original, path, true);
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
  // The same configuration always gives the same bytes.
  EXPECT_EQ(QorTest::ReadWholeFile(path), FormatXmlConfiguration(original, true));
  EXPECT_EQ(FormatXmlConfiguration(original, false), FormatXmlConfiguration(original, false));
}

TEST(XmlConfigurationWriterTest, InternalKeysOnlyWithTheFlag) {
  XmlServiceConfiguration original;
  QorConfigTest::SetEveryKey(original);
  const Written with = Inspect(original, true);
  const Written without = Inspect(original, false);
  EXPECT_EQ(with.elements.size(), 63u);
  EXPECT_EQ(without.elements.size(), 58u);
  for (const auto& key : InternalKeys) {
    EXPECT_EQ(std::count(with.elements.begin(), with.elements.end(), key), 1) << key;
    EXPECT_EQ(std::count(without.elements.begin(), without.elements.end(), key), 0) << key;
  }
  // They follow the thread-pool group, before the built-in dedupe cache group.
  const auto at = std::find(with.elements.begin(), with.elements.end(), "ExecutionQueueSizesConfiguration");
  ASSERT_NE(at, with.elements.end());
  EXPECT_EQ(std::vector<std::string>(at + 1, at + 6), InternalKeys);

  // Without the flag the internal keys read back as their defaults.
  pugi::xml_document document;
  original.SaveToXml(document.append_child("ServiceConfiguration"), false);
  const XmlServiceConfiguration read(document.child("ServiceConfiguration"));
  EXPECT_EQ(read.GetCrashPointsManagerPort(), 6670u);
  EXPECT_FALSE(read.GetCheckDatastoresAfterCompaction());
  EXPECT_EQ(read.GetPort(), 7777u);
}

TEST(XmlConfigurationWriterTest, FourteenHelpComments) {
  const std::vector<size_t> lengths = {208, 1029, 103, 103, 318, 114, 16, 544, 399, 502, 32, 29, 38, 41};
  for (const bool withInternalKeys : {false, true}) {
    const Written written = Inspect(XmlServiceConfiguration(), withInternalKeys);
    ASSERT_EQ(written.comments.size(), 14u);
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(written.comments[i].size(), lengths[i]) << "comment " << i + 1;
  }
  const Written written = Inspect(XmlServiceConfiguration(), false);
  EXPECT_EQ(written.comments[6], " Stores events. ");
  EXPECT_EQ(written.comments[13], " Azure-related configuration parameters. ");
  EXPECT_EQ(written.comments[0].substr(0, 26), "\n\t\tLogger configuration.\n\n");
  EXPECT_EQ(written.comments[1].substr(written.comments[1].size() - 80),
            "\t\t\t- MaxActiveDatastores - maximum simultaneously opened for write datastores.\n\t");
}

// A configuration read from JSON names its entries after the JSON members,
// yet the XML written from it uses the keys and reads back the same values.
TEST(XmlConfigurationWriterTest, JsonConfigurationRoundTripsThroughXml) {
  XmlServiceConfiguration fromJson;
  ReadJsonConfiguration(
      R"({"datastoreMaxSize": 100, "port": 0, "localLogFilePath": "/logs", "datastoreContainerName": "",
          "storageAccounts": [{"id": 1, "qorServiceId": 2, "connectionString": "AccountName=x"}],
          "executionQueueSizesConfiguration": {"DataWriting": 9}})",
      fromJson);
  pugi::xml_document document;
  fromJson.SaveToXml(document.append_child("ServiceConfiguration"), true);
  EXPECT_TRUE(document.child("ServiceConfiguration").child("DatastoreMaxSize"));
  EXPECT_FALSE(document.child("ServiceConfiguration").child("datastoreMaxSize"));
  const XmlServiceConfiguration read(document.child("ServiceConfiguration"));
  EXPECT_EQ(read.GetDatastoreMaxSize(), 100u);
  EXPECT_EQ(read.GetPort(), 0u);
  EXPECT_EQ(read.GetLocalLogFilePath(), "/logs");
  EXPECT_EQ(read.GetStorageAccounts(), (StorageAccountList{{1, 2, "AccountName=x"}}));
  EXPECT_EQ(read.GetExecutionQueueSizesConfiguration().GetSize(DataWriting), 9u);
  // An empty text cannot be expressed in the file: it reads back as the default.
  EXPECT_EQ(read.GetDatastoreContainerName(), "datastores");
}

// A value given by a setter to an entry that was never named is not lost.
TEST(XmlConfigurationWriterTest, SetterValuesOfUnnamedEntriesAreWritten) {
  XmlServiceConfiguration configuration;
  configuration.SetLocalLogFilePath("/var/log/qor");
  configuration.SetBuiltInDedupeCacheSize(42);
  pugi::xml_document document;
  configuration.SaveToXml(document.append_child("ServiceConfiguration"), false);
  const XmlServiceConfiguration read(document.child("ServiceConfiguration"));
  EXPECT_EQ(read.GetLocalLogFilePath(), "/var/log/qor");
  EXPECT_EQ(read.GetBuiltInDedupeCacheSize(), 42u);
  EXPECT_FALSE(document.child("ServiceConfiguration").child("EventsDbPath"));
}

TEST(XmlConfigurationWriterTest, UnnamedCompressionAlgorithmIsRefusedBeforeWriting) {
  XmlServiceConfiguration configuration;
  configuration.SetCompressionAlgorithm({7, 1});
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("ServiceConfiguration");
  try {
    configuration.SaveToXml(root, true);
    FAIL() << "no exception";
  } catch (const QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidConfiguration);
  }
  EXPECT_FALSE(root.first_child());

  QorTest::TempDirectory dir;
  EXPECT_THROW(SaveXmlConfigurationFile(configuration, (dir / "qor.xml").string(), true), QorException);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}
