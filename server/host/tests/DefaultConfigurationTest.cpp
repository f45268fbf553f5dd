// The host's default configuration in its two forms: the JSON text reads back
// as the XML form's object (with the listener's port), and files are written
// once, never over an existing one.

#include "server/config/JsonConfigurationReader.h"
#include "server/config/XmlConfigurationFile.h"
#include "server/foundation/tests/support/FaultSweep.h"
#include "server/host/DefaultConfiguration.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <string>

namespace DefaultConfigurationTest {

QorMisc::XmlServiceConfiguration ReadJson(const std::string& text) {
  QorMisc::XmlServiceConfiguration configuration;
  std::vector<std::string> unknown;
  QorMisc::ReadJsonConfiguration(text.c_str(), configuration, &unknown);
  // Every member the host writes is one the reader knows.
  EXPECT_TRUE(unknown.empty()) << unknown.front();
  return configuration;
}

TEST(DefaultConfigurationTest, TheJsonFormReadsBackAsTheXmlForm) {
  QorTest::TempDirectory directory;
  const auto xml = QorHost::MakeDefaultConfiguration(directory.Path() / "data");
  const auto json = ReadJson(QorHost::FormatDefaultJsonConfiguration(directory.Path() / "data", 6666));
#define QOR_EXPECT_SAME(Key) EXPECT_EQ(json.Get##Key(), xml.Get##Key()) << #Key
  QOR_EXPECT_SAME(StorageLocations);
  QOR_EXPECT_SAME(DatastoresStorageType);
  QOR_EXPECT_SAME(RunningInSingleInstanceMode);
  QOR_EXPECT_SAME(ActiveDatastoresStoragePath);
  QOR_EXPECT_SAME(LocalLogFilePath);
  QOR_EXPECT_SAME(DatastoreMetadataCacheStoragePath);
  QOR_EXPECT_SAME(StatisticsStoragePath);
  QOR_EXPECT_SAME(EventsDbPath);
  QOR_EXPECT_SAME(InstanceInfoDbPath);
  QOR_EXPECT_SAME(CompactionQueueDbLocation);
  QOR_EXPECT_SAME(FileSystemObjectsRegistryType);
  QOR_EXPECT_SAME(RegistryDbLocation);
  QOR_EXPECT_SAME(SimpleFilesLocation);
  QOR_EXPECT_SAME(SimpleFilesTempLocalLocation);
  QOR_EXPECT_SAME(DedupedFilesLocation);
  QOR_EXPECT_SAME(ReferenceCountLogsStoragePath);
  QOR_EXPECT_SAME(RefCountLogsLocationType);
  QOR_EXPECT_SAME(UseBuiltInDedupeCache);
  QOR_EXPECT_SAME(BuiltInDedupeCacheSize);
  QOR_EXPECT_SAME(PersistBuiltInDedupeCachePath);
  QOR_EXPECT_SAME(PersistBuiltInDedupeCacheIntervalMinutes);
  QOR_EXPECT_SAME(GeneratingRefCountLogsEnabled);
  QOR_EXPECT_SAME(CompressionAlgorithm);
#undef QOR_EXPECT_SAME
  EXPECT_EQ(json.GetPort(), 6666u);
  EXPECT_EQ(json.GetListenAddress(), "");
  EXPECT_EQ(ReadJson(QorHost::FormatDefaultJsonConfiguration(directory.Path(), 0)).GetPort(), 0u);
}

TEST(DefaultConfigurationTest, EachFormIsWrittenOnceByItsExtension) {
  QorTest::TempDirectory directory;
  const auto json = directory / "nested" / "qor-server.json";
  ASSERT_TRUE(QorHost::WriteDefaultConfigurationIfMissing(json, directory.Path()));
  EXPECT_EQ(ReadJson(QorTest::ReadWholeFile(json)).GetPort(), QorHost::DefaultListenerPort);
  EXPECT_FALSE(std::filesystem::exists(json.string() + ".partial"));
  QorTest::WriteWholeFile(json, "{\"port\": 1}");
  EXPECT_FALSE(QorHost::WriteDefaultConfigurationIfMissing(json, directory.Path()));
  EXPECT_EQ(QorTest::ReadWholeFile(json), "{\"port\": 1}");

  const auto xml = directory / "qor-server.xml";
  ASSERT_TRUE(QorHost::WriteDefaultConfigurationIfMissing(xml, directory.Path()));
  EXPECT_EQ(QorMisc::LoadXmlConfigurationFile(xml.string())->GetLocalLogFilePath(),
            QorHost::MakeDefaultConfiguration(directory.Path()).GetLocalLogFilePath());
}

// A folder of the configuration that is a file (a "qor-data" file in the
// working folder) is named as that folder, not as a temporary file the user
// never asked for; nothing is written.
TEST(DefaultConfigurationTest, AFolderThatIsAFileIsNamed) {
  QorTest::TempDirectory directory;
  const auto folder = directory / "qor-data";
  QorTest::WriteWholeFile(folder, "in the way");
  try {
    QorHost::WriteDefaultConfigurationIfMissing(folder / "qor-server.json", folder);
    ADD_FAILURE() << "written into a file";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("the folder " + folder.string() + " of the configuration is a file"), std::string::npos)
        << text;
    EXPECT_EQ(text.find(".partial"), std::string::npos) << text;
  }
  EXPECT_EQ(QorTest::ReadWholeFile(folder), "in the way");
}

// Whatever call fails, and wherever the power fails afterwards, the JSON file
// is either missing (the next start writes it) or whole, never empty or cut;
// once the call has returned, it is there.
TEST(DefaultConfigurationTest, TheJsonFormIsWholeOrMissingAfterAFailureAndAPowerLoss) {
  QorTest::FaultSweep sweep;
  const auto target = [](const std::filesystem::path& directory) { return directory / "qor-data" / "qor-server.json"; };
  sweep.Run = [&](const std::shared_ptr<QorTest::FaultInjectingFileFactory>& files,
                  const std::filesystem::path& directory, const QorTest::SweepStep&) {
    QorHost::WriteDefaultConfigurationIfMissing(target(directory), directory, *files);
  };
  sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool threw) {
    const std::string whole = QorHost::FormatDefaultJsonConfiguration(directory, QorHost::DefaultListenerPort);
    if (!std::filesystem::exists(target(directory))) {
      EXPECT_TRUE(threw) << QorTest::Describe(step) << ": the call returned, but the file is gone";
    } else {
      EXPECT_EQ(QorTest::ReadWholeFile(target(directory)), whole) << QorTest::Describe(step);
    }
    // A later start writes it, or keeps the whole one.
    QorHost::WriteDefaultConfigurationIfMissing(target(directory), directory);
    EXPECT_EQ(QorTest::ReadWholeFile(target(directory)), whole) << QorTest::Describe(step);
  };
  EXPECT_GT(QorTest::SweepFaults(sweep), 0u);
}

}  // namespace DefaultConfigurationTest
