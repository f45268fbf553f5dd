// The host's start-up check of the configuration's folder and file paths: a
// path of the wrong kind is refused naming the member as the configuration's
// form spells it, the path and what it must be; the default configuration,
// paths not made yet and paths not set pass.

#include "server/config/ConfiguredPathKinds.h"
#include "server/host/DefaultConfiguration.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace ConfiguredPathKindsTest {

using QorMisc::CheckConfiguredPathKinds;
using QorMisc::ConfigurationForm;

struct Member {
  const char* json;
  const char* xml;
  bool folder;
  std::function<void(QorMisc::XmlServiceConfiguration&, const std::string&)> set;
};

const Member kMembers[] = {
    {"localLogFilePath", "LocalLogFilePath", true,
     [](QorMisc::XmlServiceConfiguration& c, const std::string& p) { c.SetLocalLogFilePath(p); }},
    {"simpleFilesLocation", "SimpleFilesLocation", true,
     [](QorMisc::XmlServiceConfiguration& c, const std::string& p) { c.SetSimpleFilesLocation(p); }},
    {"dedupedFilesLocation", "DedupedFilesLocation", true,
     [](QorMisc::XmlServiceConfiguration& c, const std::string& p) { c.SetDedupedFilesLocation(p); }},
    {"statisticsStoragePath", "StatisticsStoragePath", false,
     [](QorMisc::XmlServiceConfiguration& c, const std::string& p) { c.SetStatisticsStoragePath(p); }},
    {"eventsDbPath", "EventsDbPath", false,
     [](QorMisc::XmlServiceConfiguration& c, const std::string& p) { c.SetEventsDbPath(p); }},
};

TEST(ConfiguredPathKindsTest, APathOfTheWrongKindIsRefusedNamingMemberPathAndWhatItMustBe) {
  for (const Member& member : kMembers) {
    for (const ConfigurationForm form : {ConfigurationForm::Json, ConfigurationForm::Xml}) {
      SCOPED_TRACE(std::string(member.json) + (form == ConfigurationForm::Json ? " (JSON)" : " (XML)"));
      QorTest::TempDirectory directory;
      auto configuration = QorHost::MakeDefaultConfiguration(directory.Path() / "data");
      const auto wrong = directory.Path() / "wrong";
      if (member.folder) {
        QorTest::WriteWholeFile(wrong, "a file");
      } else {
        std::filesystem::create_directories(wrong);
      }
      member.set(configuration, wrong.string());
      try {
        CheckConfiguredPathKinds(configuration, form);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(
            std::string(e.what()),
            std::string("configuration member \"") + (form == ConfigurationForm::Json ? member.json : member.xml) +
                "\" names " + wrong.string() +
                (member.folder ? ": Not a directory; it must name a folder" : ": Is a directory; it must name a file"));
      }
    }
  }
}

TEST(ConfiguredPathKindsTest, PathsOfTheRightKindNotMadeYetOrNotSetPass) {
  QorTest::TempDirectory directory;
  auto configuration = QorHost::MakeDefaultConfiguration(directory.Path() / "data");
  // Nothing made yet: the server makes it all.
  EXPECT_NO_THROW(CheckConfiguredPathKinds(configuration, ConfigurationForm::Json));
  for (const Member& member : kMembers) {
    SCOPED_TRACE(member.json);
    const auto right = directory.Path() / (std::string(member.json) + "-right");
    if (member.folder) {
      std::filesystem::create_directories(right);
    } else {
      QorTest::WriteWholeFile(right, "a file");
    }
    member.set(configuration, right.string());
    EXPECT_NO_THROW(CheckConfiguredPathKinds(configuration, ConfigurationForm::Json));
    member.set(configuration, "");
    EXPECT_NO_THROW(CheckConfiguredPathKinds(configuration, ConfigurationForm::Xml));
  }
}

// A file in the way of a path is no path "not made yet": nothing can be made
// there. A folder's path with a trailing slash after a file's name, or one
// below a file, would start a server that writes no log, as a log folder that
// is a file would; a file's path below a file fails on first use.
TEST(ConfiguredPathKindsTest, APathThroughAFileIsRefused) {
  for (const Member& member : kMembers) {
    SCOPED_TRACE(member.json);
    QorTest::TempDirectory directory;
    const auto file = directory.Path() / "a-file";
    QorTest::WriteWholeFile(file, "in the way");
    for (const std::string& path : {file.string() + "/", (file / "below").string()}) {
      SCOPED_TRACE(path);
      auto configuration = QorHost::MakeDefaultConfiguration(directory.Path() / "data");
      member.set(configuration, path);
      try {
        CheckConfiguredPathKinds(configuration, ConfigurationForm::Json);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("configuration member \"") + member.json + "\" names " + path + ": Not a directory" +
                      (member.folder ? "; it must name a folder" : "; the folders on its way must be folders"));
      }
    }
  }
}

}  // namespace ConfiguredPathKindsTest
