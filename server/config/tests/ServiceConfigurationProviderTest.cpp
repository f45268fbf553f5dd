#include "server/config/XmlConfigurationFile.h"
#include "server/config/XmlServiceConfigurationProvider.h"
#include "server/config/tests/ConfigurationTestSupport.h"
#include "server/foundation/errors/QorException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace QorMisc;

namespace {

class XmlProviderTest : public ::testing::Test {
 protected:
  void Write(const std::string& body) { QorConfigTest::WriteConfigurationFile(path_, body); }
  std::string Path() const { return path_.string(); }

  static std::string Value(const std::string& key, const std::string& value) {
    return "<" + key + " value=\"" + value + "\"/>";
  }

  QorTest::TempDirectory dir_;
  std::filesystem::path path_ = dir_ / "qor.xml";
};

uint64_t CodeOf(const std::function<void()>& action, std::string* message = nullptr) {
  try {
    action();
  } catch (const QorException& e) {
    if (message != nullptr) *message = e.what();
    return e.GetErrorCode();
  }
  return 0;
}

}  // namespace

TEST_F(XmlProviderTest, GroupsDerivedAtReload) {
  Write(Value("LocalLogFilePath", "/var/log/qor") + Value("LockServiceLogFilePath", "/var/log/lock/") +
        Value("ReferenceCountLogsStoragePath", "/rc/") + Value("RefCountLogsLocationType", "0") +
        Value("DatastoreMaxSize", "4096") + Value("DatastoreMaxBlockSize", "512") +
        Value("DatastoreParallelWriteThreads", "3") + Value("MetadataAccount", "AccountName=m") +
        Value("ActiveDatastoresStoragePath", "/active") + Value("DatastoreMetadataCacheSize", "11") +
        Value("DatastoreMetadataCacheMaxSizeInBytes", "12") + Value("DatastoreMetadataCacheOnDiskMaxSizeInBytes", "13") +
        Value("DatastoreMetadataCacheStoragePath", "/mdc") + Value("StatisticsStoragePath", "/stats.bin") +
        Value("FileSystemObjectsRegistryType", "1") + Value("DatastoresStorageType", "2") +
        Value("CrashPointsManagerPort", "7100") + Value("CrashPointsManagerLogPath", "/crash/cp.log") +
        "<DeduplicationCacheInstances><RedisInstance host='r' password='p' port='1'/></DeduplicationCacheInstances>"
        "<ExecutionQueueSizesConfiguration><DataWriting size='7'/></ExecutionQueueSizesConfiguration>");
  XmlServiceConfigurationProvider provider(7, Path());
  provider.Reload();

  EXPECT_EQ(provider.GetInstanceId(), 7u);
  EXPECT_EQ(provider.GetLocalLogFilePath(), "/var/log/qor/qor_%Y-%m-%d.%N.log");
  EXPECT_EQ(provider.GetLockServiceLogFilePath(), "/var/log/lock/QorResourceLock.%N.log");
  EXPECT_EQ(provider.GetReferenceCountLogsPath(7), "/rc/7");
  EXPECT_EQ(provider.GetReferenceCountLogsPath(), "/rc/7");
  EXPECT_EQ(provider.GetReferenceCountLogsPath(300), "/rc/44");
  EXPECT_EQ(provider.GetRefCountLogsLocationType(), 2u);
  EXPECT_EQ(provider.GetDatastoreConfiguration(), (DatastoreConfiguration{7, 4096, 512, 3, "AccountName=m", "/active"}));
  EXPECT_EQ(provider.GetDatastoreMetadataCacheConfiguration(),
            (DatastoreMetadataCacheConfiguration{11, 12, 13, "/mdc"}));
  EXPECT_EQ(provider.GetStatisticsConfiguration().StatisticsStoragePath, "/stats.bin");
  EXPECT_EQ(provider.GetStatisticsConfiguration().PersistIntervalSeconds, 30u);
  EXPECT_EQ(provider.GetDeduplicationCacheInstances(), (RedisInstanceList{{"r", "p", 1}}));
  EXPECT_EQ(provider.GetFileSystemObjectsRegistryType(), 1u);
  EXPECT_EQ(provider.GetDatastoresStorageType(), 2u);
  EXPECT_EQ(provider.GetMiscStorageAccount(), (StorageAccount{255, 255, ""}));
  EXPECT_EQ(provider.GetExecutionQueueSize(DataWriting), (ExecutionQueueSize{7, DataWriting}));
  EXPECT_EQ(provider.GetExecutionQueueSize(DataReadingMain), (ExecutionQueueSize{16, DataReadingMain}));
  EXPECT_EQ(CodeOf([&] { provider.GetExecutionQueueSize(ExecutionQueuesCount); }), 8u);
  const CrashPointsConfiguration crash = provider.GetCrashPointsConfiguration();
  EXPECT_EQ(crash.Port, 7100u);
  EXPECT_EQ(crash.GetLogPath(), "/crash/cp.log");
  EXPECT_EQ(crash.GetMemoryDumpsDirectory(), "");
  EXPECT_EQ(crash.Flag, 1);
}

TEST_F(XmlProviderTest, PathJoinsAndLocationTypes) {
  const struct {
    std::string localLogFilePath;
    std::string expectedLog;
    std::string referenceCountLogsPath;
    std::string expectedRc;
    std::string locationType;
    uint32_t expectedLocationType;
  } cases[] = {
      {"", "qor_%Y-%m-%d.%N.log", "/rc", "/rc3", "1", 1},
      {"/logs/", "/logs/qor_%Y-%m-%d.%N.log", "", "3", "2", 2},
      {"logs", "logs/qor_%Y-%m-%d.%N.log", "/rc/", "/rc/3", "0", 2},
  };
  for (const auto& c : cases) {
    Write(Value("LocalLogFilePath", c.localLogFilePath) +
          Value("ReferenceCountLogsStoragePath", c.referenceCountLogsPath) +
          Value("RefCountLogsLocationType", c.locationType));
    XmlServiceConfigurationProvider provider(3, Path());
    provider.Reload();
    EXPECT_EQ(provider.GetLocalLogFilePath(), c.expectedLog);
    EXPECT_EQ(provider.GetLockServiceLogFilePath(), "QorResourceLock.%N.log");
    EXPECT_EQ(provider.GetReferenceCountLogsPath(), c.expectedRc);
    EXPECT_EQ(provider.GetRefCountLogsLocationType(), c.expectedLocationType);
  }
}

TEST_F(XmlProviderTest, BeforeTheFirstReload) {
  XmlServiceConfigurationProvider provider(1, Path());
  EXPECT_EQ(provider.GetRefCountLogsLocationType(), 0u);
  EXPECT_EQ(provider.GetLocalLogFilePath(), "");
  EXPECT_EQ(provider.GetCrashPointsConfiguration(), CrashPointsConfiguration::BuiltIn());
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { provider.GetConfiguration(); }, [&] { provider.GetMiscStorageAccount(); },
           [&] { provider.GetDatastoresStorageType(); }, [&] { provider.GetReferenceCountLogsPath(); },
           [&] { provider.GetExecutionQueueSize(0); }}) {
    EXPECT_EQ(CodeOf(call), 7u);
  }
}

// A missing, unreadable or malformed file, or one without the root element,
// fails with 106 naming the file; it never turns into the defaults.
TEST_F(XmlProviderTest, UnusableFilesAreRefused) {
  const auto messageFor = [&](const std::string& content, bool create = true) {
    std::filesystem::remove(path_);
    if (create) QorTest::WriteWholeFile(path_, content);
    XmlServiceConfigurationProvider provider(1, Path());
    std::string message;
    EXPECT_EQ(CodeOf([&] { provider.Reload(); }, &message), 106u) << content;
    EXPECT_NE(message.find(Path()), std::string::npos) << message;
    return message;
  };
  EXPECT_NE(messageFor("", false).find("open failed with 2 for "), std::string::npos);
  EXPECT_NE(messageFor("").find("No document element found"), std::string::npos);
  EXPECT_NE(messageFor("<ServiceConfiguration><Port value='1'></ServiceConfiguration>").find("mismatch"),
            std::string::npos);
  EXPECT_NE(messageFor("<Configuration/>").find("has no \"ServiceConfiguration\" element"), std::string::npos);
  // A JSON text in a file whose name does not end in ".json" is read as XML:
  // the parser's reason alone ("No document element found") would not say
  // that the name is what to change. A text that merely fails as XML keeps
  // the parser's reason.
  for (const std::string json : {"{\"port\": 6666}", "\n  [1]", "\xEF\xBB\xBF{}"}) {
    const std::string message = messageFor(json);
    EXPECT_NE(message.find("it holds JSON, and only a file named *.json is read as JSON"), std::string::npos)
        << message;
  }
  EXPECT_EQ(messageFor("port: 6666").find("JSON"), std::string::npos);
  // A directory in place of the file.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  XmlServiceConfigurationProvider provider(1, Path());
  std::string message;
  EXPECT_EQ(CodeOf([&] { provider.Reload(); }, &message), 106u);
  EXPECT_NE(message.find("not a regular file"), std::string::npos);
}

// A file in UTF-16 is converted to UTF-8 as it is parsed, and the parser drops
// a surrogate without its pair: "/srv/a", U+DE00 alone and "b" would become
// "/srv/ab", another folder than the one written. Such a file is refused,
// naming the file and where the unit is; a well-formed pair reads as its
// character.
TEST_F(XmlProviderTest, Utf16FilesWithLoneSurrogatesAreRefused) {
  const auto encode = [](const std::u16string& text, bool bigEndian) {
    std::string bytes;
    for (const char16_t unit : u"\xFEFF" + text) {
      const char high = static_cast<char>(unit >> 8);
      const char low = static_cast<char>(unit & 0xFF);
      bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
  };
  const auto file = [](const std::u16string& path) {
    return u"<ServiceConfiguration><LocalLogFilePath value=\"" + path + u"\"/></ServiceConfiguration>";
  };
  for (const bool bigEndian : {false, true}) {
    // The unit's byte offset: the mark, then the text before it.
    const std::u16string before = u"<ServiceConfiguration><LocalLogFilePath value=\"/srv/a";
    const std::string offset = std::to_string(2 * (1 + before.size()));
    const std::u16string high(1, char16_t{0xD83D});
    const std::u16string low(1, char16_t{0xDE00});
    const struct {
      std::u16string path;
      std::string error;
    } cases[] = {
        {u"/srv/a" + low + u"b", "lone UTF-16 surrogate at offset " + offset},
        {u"/srv/a" + high + u"b", "lone UTF-16 surrogate at offset " + offset},
        {u"/srv/a" + high, "lone UTF-16 surrogate at offset " + offset},
        {u"/srv/a" + low + high + u"b", "lone UTF-16 surrogate at offset " + offset},
        {u"/srv/a" + high + low + u"b", ""},
    };
    for (const auto& c : cases) {
      QorTest::WriteWholeFile(path_, encode(file(c.path), bigEndian));
      XmlServiceConfigurationProvider provider(1, Path());
      std::string message;
      const uint64_t code = CodeOf([&] { provider.Reload(); }, &message);
      if (c.error.empty()) {
        EXPECT_EQ(code, 0u) << message;
        EXPECT_EQ(provider.GetConfiguration()->GetLocalLogFilePath(),
                  "/srv/a\xF0\x9F\x98\x80"
                  "b");
        continue;
      }
      EXPECT_EQ(code, 106u) << bigEndian << " " << c.error;
      EXPECT_NE(message.find(Path()), std::string::npos) << message;
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
    }
    // A stray byte after the last whole unit (a file of odd length) is not
    // read: the value stays whole, and a lone unit is found where it is.
    QorTest::WriteWholeFile(path_, encode(file(u"/srv/a" + high + low + u"b"), bigEndian) + "<");
    XmlServiceConfigurationProvider whole(1, Path());
    whole.Reload();
    EXPECT_EQ(whole.GetConfiguration()->GetLocalLogFilePath(),
              "/srv/a\xF0\x9F\x98\x80"
              "b");
    QorTest::WriteWholeFile(path_, encode(file(u"/srv/a" + high + u"b"), bigEndian) + "<");
    std::string message;
    EXPECT_EQ(CodeOf([&] { XmlServiceConfigurationProvider(1, Path()).Reload(); }, &message), 106u);
    EXPECT_NE(message.find("lone UTF-16 surrogate at offset " + offset), std::string::npos) << message;
  }
}

// The parser puts a NUL in place of a reference to character 0, and of one
// so large that it wraps to 0, and the attribute's value then ends there:
// "/srv/a&#0;b" would read as "/srv/a", another folder than the one written.
// Such a file is refused naming the file and the attribute, never the value;
// references to characters, and text that only looks like one, read as before.
TEST_F(XmlProviderTest, ReferencesToNoCharacterAreRefused) {
  const struct {
    std::string value;
    std::string read;  // empty: refused
  } cases[] = {
      {"/srv/a&#0;b", ""},
      {"/srv/a&#x0;b", ""},
      {"/srv/a&#000;b", ""},
      {"/srv/a&#x100000000;b", ""},
      {"/srv/a&#4294967296;b", ""},
      {"/srv/a&#x110000;b", ""},
      {"/srv/a&#65;b", "/srv/aAb"},
      {"/srv/a&#x10FFFF;b",
       "/srv/a\xF4\x8F\xBF\xBF"
       "b"},
      {"/srv/a&amp;#0;b", "/srv/a&#0;b"},
      {"/srv/a&#X0;b", "/srv/a&#X0;b"},
      {"/srv/a&#0b", "/srv/a&#0b"},
  };
  for (const auto& c : cases) {
    // A comment may hold the same text without effect.
    Write("<!-- &#0; -->" + Value("MiscAccount", "AccountKey=k") + Value("LocalLogFilePath", c.value));
    XmlServiceConfigurationProvider provider(1, Path());
    std::string message;
    const uint64_t code = CodeOf([&] { provider.Reload(); }, &message);
    if (!c.read.empty()) {
      EXPECT_EQ(code, 0u) << c.value << ": " << message;
      if (code == 0) {
        EXPECT_EQ(provider.GetConfiguration()->GetLocalLogFilePath(), c.read) << c.value;
      }
      continue;
    }
    EXPECT_EQ(code, 106u) << c.value;
    EXPECT_NE(message.find(Path()), std::string::npos) << message;
    EXPECT_NE(message.find("attribute \"value\" of LocalLogFilePath holds a reference to no character"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("srv"), std::string::npos) << message;
  }
}

// Sharing storage with other instances, an instance speaks to the lock server
// and its peers under its instance id, and ids from 250 up name other senders
// there (client libraries, the lock server, in-process callers, nobody): the
// lock server would refuse every lock of such an instance, so its configuration
// is refused at once, naming the mode and the range. Alone, the id is only a
// name and stays accepted; a reload keeps the previous configuration.
TEST_F(XmlProviderTest, MultiInstanceModeRefusesReservedInstanceIds) {
  const std::string shared = Value("RunningInSingleInstanceMode", "0") + Value("DatastoreMaxSize", "100");
  const struct {
    uint8_t instanceId;
    bool sharedStorage;
    bool accepted;
  } cases[] = {{0, true, true},    {249, true, true},  {250, true, false}, {251, true, false}, {252, true, false},
               {254, true, false}, {255, true, false}, {250, false, true}, {255, false, true}};
  for (const auto& c : cases) {
    Write(c.sharedStorage ? shared : Value("DatastoreMaxSize", "100"));
    XmlServiceConfigurationProvider provider(c.instanceId, Path());
    std::string message;
    const uint64_t code = CodeOf([&] { provider.Reload(); }, &message);
    if (c.accepted) {
      EXPECT_EQ(code, 0u) << int(c.instanceId) << ": " << message;
      continue;
    }
    EXPECT_EQ(code, 106u) << int(c.instanceId);
    const std::string expected = "Instance id " + std::to_string(c.instanceId) +
                                 " is reserved: with RunningInSingleInstanceMode off an instance id is 0 to 249\n";
    EXPECT_EQ(message.substr(0, expected.size()), expected);
  }

  Write(Value("DatastoreMaxSize", "100"));
  XmlServiceConfigurationProvider provider(250, Path());
  provider.Reload();
  Write(shared);
  EXPECT_EQ(CodeOf([&] { provider.Reload(); }), 106u);
  EXPECT_TRUE(provider.GetConfiguration()->GetRunningInSingleInstanceMode());
}

// An edited file is picked up by the next Reload; a file that became invalid
// fails the Reload and every getter keeps the previous values.
TEST_F(XmlProviderTest, ReloadPicksUpEditsAndSurvivesBadOnes) {
  Write(Value("DatastoreMaxSize", "100") + Value("LocalLogFilePath", "/a") + Value("MiscAccount", "AccountName=m"));
  XmlServiceConfigurationProvider provider(1, Path());
  provider.Reload();
  const std::shared_ptr<const IServiceConfiguration> first = provider.GetConfiguration();

  Write(Value("DatastoreMaxSize", "200") + Value("LocalLogFilePath", "/b") + Value("MiscAccount", "AccountName=n"));
  provider.Reload();
  EXPECT_EQ(provider.GetConfiguration()->GetDatastoreMaxSize(), 200u);
  EXPECT_EQ(provider.GetDatastoreConfiguration().DatastoreMaxSize, 200u);
  EXPECT_EQ(provider.GetLocalLogFilePath(), "/b/qor_%Y-%m-%d.%N.log");
  EXPECT_EQ(provider.GetMiscStorageAccount().ConnectionString, "AccountName=n");
  // A snapshot taken earlier is unchanged.
  EXPECT_EQ(first->GetDatastoreMaxSize(), 100u);

  const auto expectUnchanged = [&] {
    EXPECT_EQ(provider.GetConfiguration()->GetDatastoreMaxSize(), 200u);
    EXPECT_EQ(provider.GetDatastoreConfiguration().DatastoreMaxSize, 200u);
    EXPECT_EQ(provider.GetLocalLogFilePath(), "/b/qor_%Y-%m-%d.%N.log");
    EXPECT_EQ(provider.GetMiscStorageAccount().ConnectionString, "AccountName=n");
    EXPECT_EQ(provider.GetCrashPointsConfiguration().Port, 6670u);
  };
  Write(Value("DatastoreMaxSize", "abc") + Value("LocalLogFilePath", "/c"));
  EXPECT_THROW(provider.Reload(), std::invalid_argument);
  expectUnchanged();
  Write(Value("Port", "70000") + Value("LocalLogFilePath", "/c"));
  EXPECT_EQ(CodeOf([&] { provider.Reload(); }), 106u);
  expectUnchanged();
  // A crash-point path that does not fit its record.
  Write(Value("CrashPointsManagerLogPath", std::string(300, 'x')) + Value("CrashPointsManagerPort", "1") +
        Value("LocalLogFilePath", "/c"));
  EXPECT_EQ(CodeOf([&] { provider.Reload(); }), 106u);
  expectUnchanged();
  // The refusals made while the file is read: a size of 0 and a reference to
  // no character.
  Write(Value("DatastoreMaxSize", "0") + Value("LocalLogFilePath", "/c"));
  EXPECT_EQ(CodeOf([&] { provider.Reload(); }), 106u);
  expectUnchanged();
  Write(Value("DatastoreMaxSize", "300") + Value("LocalLogFilePath", "/c&#0;d"));
  EXPECT_EQ(CodeOf([&] { provider.Reload(); }), 106u);
  expectUnchanged();
  std::filesystem::remove(path_);
  EXPECT_EQ(CodeOf([&] { provider.Reload(); }), 106u);
  expectUnchanged();
}

// Readers keep using their snapshots while another thread reloads; run under
// the address sanitizer this catches a configuration freed under a reader.
TEST_F(XmlProviderTest, SnapshotsOutliveConcurrentReloads) {
  Write(Value("DatastoreMaxSize", "100") + Value("LocalLogFilePath", "/var/log/qor"));
  XmlServiceConfigurationProvider provider(1, Path());
  provider.Reload();
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    for (int i = 0; i < 200; ++i) provider.Reload();
    stop = true;
  });
  do {
    const std::shared_ptr<const IServiceConfiguration> snapshot = provider.GetConfiguration();
    ASSERT_EQ(snapshot->GetLocalLogFilePath(), "/var/log/qor");
    ASSERT_EQ(snapshot->GetDatastoreMaxSize(), 100u);
    ASSERT_EQ(provider.GetExecutionQueueSize(DataWriting).Size, 32u);
  } while (!stop);
  reloader.join();
}

// A MaxFileSize of 0 refuses every file a byte (8, far from the setting; 0
// means "no bound" for other keys): refused by name, and a reload to it keeps
// the configuration it had.
TEST_F(XmlProviderTest, AMaximumFileSizeOfZeroIsRefusedByName) {
  Write(Value("MaxFileSize", "5"));
  XmlServiceConfigurationProvider provider(0, Path());
  provider.Reload();
  Write(Value("MaxFileSize", "0"));
  std::string message;
  EXPECT_EQ(CodeOf([&] { provider.Reload(); }, &message), 106u);
  const std::string expected =
      "MaxFileSize (\"maxFileSize\" in JSON) is 0: no file could hold a byte; it must be from 1 to "
      "18446744073709551615";
  EXPECT_EQ(message.substr(0, expected.size()), expected);
  EXPECT_EQ(provider.GetConfiguration()->GetMaxFileSize(), 5u);
  Write(Value("MaxFileSize", "1"));
  EXPECT_EQ(CodeOf([&] { provider.Reload(); }, &message), 0u) << message;
  EXPECT_EQ(provider.GetConfiguration()->GetMaxFileSize(), 1u);
}
