// The start and stop exports over real in-process servers: what the library
// exports, argument checks, the start/stop cycle with the clean-shutdown
// flag, the shared global pool, failed starts and the JSON start.

#include "platform/crash/CrashPoints.h"
#include "server/api/plugins/PluginManager.h"
#include "server/api/server/QorServer.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/datastores/cache/DatastoreMetadataCache.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/events/EventsDatabase.h"
#include "server/foundation/sqlite/SQLiteDatabase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

namespace {

using QorServerTest::CountOccurrences;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

// "Service uuid is: " and a 36-character lower-case UUID with its dashes.
bool HasServiceUuidLine(const std::string& logs) {
  const std::string prefix = "Service uuid is: ";
  const size_t at = logs.find(prefix);
  // Room is needed for 36 UUID characters and the line break after them. With the 17-character
  // prefix at position 0 that is at least 54 characters, which makes index 53, read last, valid.
  if (at == std::string::npos || logs.size() < at + prefix.size() + 37) return false;
  const std::string uuid = logs.substr(at + prefix.size(), 36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Dashes split the 36 characters into groups of 8, 4, 4, 4 and 12; the other positions must
    // hold lower-case hex digits.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The line must end right after the UUID, so a longer value is not accepted for its first 36
  // characters.
  return logs[at + prefix.size() + 36] == '\n';
}

// The datastores whose metadata the server's cache holds in memory.
std::vector<uint64_t> MetadataCacheIds(QorApi::IStorageApi& api) {
  // Reaches behind the API into the in-process server. A reference cast throws std::bad_cast when
  // the object is of another type, so this works only for a QorServer that uses this cache class.
  auto& server = dynamic_cast<QorServer::QorServer&>(api);
  auto& cache = dynamic_cast<QorCore::DatastoreMetadataCache&>(*server.GetServices().DatastoreMetadataCache);
  return cache.GetIds();
}

// Probes by asking for the pool: the getter throws InvalidOperationException while there is none.
// Any other exception passes through and fails the test.
bool GlobalPoolExists() {
  try {
    QorMisc::Concurrency::GetGlobalThreadPool();
    return true;
  } catch (const QorMisc::InvalidOperationException&) {
    return false;
  }
}

std::vector<std::string> EventMessages(QorApi::IStorageApi& server) {
  std::vector<QorDataStructs::EventRecord> events;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one.
  EXPECT_EQ(server.ListEvents(0, UINT64_MAX, events), 0u);
  std::vector<std::string> messages;
  for (const auto& event : events) messages.emplace_back(event.GetMessage());
  return messages;
}

// Compares whole messages, so a text that is only part of a logged event does not count.
bool HasEvent(QorApi::IStorageApi& server, const std::string& message) {
  const auto messages = EventMessages(server);
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

TEST(LocalServerExportsTest, TheLibraryExportsExactlyItsSevenFunctions) {
  // Lists the dynamic symbols the built library defines, one line each with address, type and
  // name. Symbols it merely imports are left out.
  const std::string command = std::string("nm -D --defined-only ") + QOR_LOCAL_SERVER_LIBRARY;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    // A line with fewer than three fields leaves the name empty and is skipped.
    if (!name.empty()) names.insert(name);
  }
  // A non-zero status, for example when nm is missing or cannot read the library, stops the test
  // here instead of showing up as an empty export list.
  ASSERT_EQ(::pclose(pipe), 0);
  // Comparing whole sets makes an additional export fail just as a missing one does.
  EXPECT_EQ(names, (std::set<std::string>{
                       "GetCustomMemoryAllocators", "SetMaxAllocatedBytes", "StartServerWithAzureStorage",
                       "StartServerWithFilesystemStorageInlineJsonConfig", "StartServerWithFilesystemStorageXmlConfig",
                       "StopServer", "GetLastServerErrorText"}));
}

TEST(LocalServerExportsTest, BadArgumentsAreRefusedAndStopIsHarmless) {
  // An address no server can have. It stays in the variable as long as the exports do not write to
  // it, which shows that a refused start leaves the caller's pointer alone.
  auto* const untouched = reinterpret_cast<QorApi::IStorageApi*>(0x1);
  QorApi::IStorageApi* server = untouched;
  EXPECT_EQ(StartServerWithFilesystemStorageXmlConfig(nullptr, 0, &server), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(nullptr, 0, &server),
            QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(StartServerWithAzureStorage(nullptr, 0, 0, &server), QorDataStructs::QorInvalidParameter);
  ServerDirectory directory;
  EXPECT_EQ(StartServerWithFilesystemStorageXmlConfig(directory.ConfigurationPath().string().c_str(), 0, nullptr),
            QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(server, untouched);

  // No cloud plug-in in this build: refused with 7, nothing kept. A name
  // with a surrogate pair is well-formed and gets as far.
  EXPECT_EQ(StartServerWithAzureStorage(u"configuration", 0, 6669, &server), QorDataStructs::QorInvalidOperation);
  EXPECT_EQ(StartServerWithAzureStorage(u"table\xD83D\xDE00", 0, 6669, &server), QorDataStructs::QorInvalidOperation);
  EXPECT_EQ(server, untouched);
  // A table name with a surrogate out of its pair names no table: a lone
  // high surrogate at the end was dropped, which would have started on the
  // table "table".
  const std::vector<std::u16string> illFormed = {u"table\xD800", u"table\xDC00", u"\xD800table", u"\xDE00\xD83Dtable"};
  // The four names end in a lone high surrogate, end in a lone low one, begin with a lone high
  // one, and hold a pair in reversed order.
  for (size_t i = 0; i < illFormed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(StartServerWithAzureStorage(illFormed[i].c_str(), 0, 6669, &server), QorDataStructs::QorInvalidParameter);
    // The error text must name the bad argument, since the code 'invalid parameter' alone would
    // not say which one it was.
    EXPECT_NE(std::string(GetLastServerErrorText()).find("'tableName'"), std::string::npos) << GetLastServerErrorText();
    EXPECT_EQ(server, untouched);
  }

  // Stopping null succeeds and does nothing, so a caller may stop unconditionally after a failed
  // start that left its pointer null.
  EXPECT_EQ(StopServer(nullptr), 0u);
  // Not a server of this library: refused, never dereferenced.
  EXPECT_EQ(StopServer(untouched), QorDataStructs::QorInvalidParameter);
  // None of the refused starts above may leave the process-wide pool behind.
  EXPECT_FALSE(GlobalPoolExists());
}

TEST(LocalServerExportsTest, StartStopStartKeepsTheCleanShutdownAndTheEvents) {
  ServerDirectory directory;
  {
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    EXPECT_TRUE(GlobalPoolExists());

    QorDataStructs::ServiceVersion version;
    EXPECT_EQ(server->GetServiceVersion(version), 0u);
    // Compared byte by byte, which pins the layout the caller receives as well as the values.
    const uint8_t expectedVersion[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&version, expectedVersion, sizeof(expectedVersion)), 0);
    QorDataStructs::ServiceInfo info;
    EXPECT_EQ(server->GetServiceInfo(info), 0u);
    const uint8_t expectedInfo[12] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&info, expectedInfo, sizeof(expectedInfo)), 0);

    // 7 is neither answer, so a call that reports success without writing the flag is noticed. The
    // restarts below use the same value.
    uint8_t clean = 7;
    EXPECT_EQ(server->IsCleanShutdown(clean), 0u);
    EXPECT_EQ(clean, 0);  // a data directory never stopped before
    EXPECT_TRUE(HasEvent(*server.Get(), "Storage service started."));
    std::vector<QorDataStructs::EventRecord> none;
    // A limit of 0 lists nothing, although the start event is already there.
    EXPECT_EQ(server->ListEvents(0, 0, none), 0u);
    EXPECT_TRUE(none.empty());

    // A committed datastore puts its metadata into the cache.
    const auto batch = QorServerTest::MakeRecords(QorServerTest::Variants(1, 4), 4096);
    std::vector<QorDataStructs::QorRecordId> ids;
    std::vector<QorDataStructs::QorErrorCodes> errors;
    // Write and flush must name the same session, because the flush is what commits the datastore
    // that session wrote.
    const auto session = QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{7}});
    ASSERT_EQ(server->WriteRawRecords(session, batch.Data.data(), batch.Metadata.data(), nullptr, ids, 4,
                                      static_cast<uint32_t>(batch.Data.size()), 0, errors, 4096),
              0u);
    QorDataStructs::WriteSessionStats statistics;
    ASSERT_EQ(server->Flush(session, statistics, 1), 0u);
    // The four records of 4096 bytes go into one datastore, so the cache holds exactly one
    // identifier, the one in the first record's id.
    EXPECT_EQ(MetadataCacheIds(*server.Get()), std::vector<uint64_t>{ids[0].GetDatastoreId().ToUInt64()});
  }
  // Leaving the scope stopped the only server, and the pool goes with the last one.
  EXPECT_FALSE(GlobalPoolExists());

  // Read after the stop, so the lines written while shutting down are included.
  const std::string firstLogs = directory.Logs();
  EXPECT_TRUE(HasServiceUuidLine(firstLogs));
  EXPECT_NE(firstLogs.find("Will be using built-in dedupe cache"), std::string::npos);
  EXPECT_NE(firstLogs.find("Running in single instance mode set to true"), std::string::npos);
  // A new data folder has no earlier shutdown to judge and nothing failed in
  // it: no dirty shutdown, no exception.
  EXPECT_EQ(CountOccurrences(firstLogs, "Datastore metadata cache has been cleared because of dirty shutdown"), 0u);
  EXPECT_EQ(CountOccurrences(firstLogs, "First start in this data folder"), 1u);
  EXPECT_EQ(CountOccurrences(firstLogs, "Exception"), 0u) << firstLogs;
  // The orderly stop wrote the cache to disk; the second start restores it from this file.
  EXPECT_TRUE(std::filesystem::exists(directory.Root() / "metadata-cache" / "qor-ds-md-cache.bin"));

  {
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    uint8_t clean = 7;
    EXPECT_EQ(server->IsCleanShutdown(clean), 0u);
    EXPECT_EQ(clean, 1);
    // This event was written while the first server was stopping. Reading it through the second
    // shows that the event log outlives a server.
    EXPECT_TRUE(HasEvent(*server.Get(), "Shutting down storage service."));
    EXPECT_EQ(MetadataCacheIds(*server.Get()).size(), 1u);  // restored
  }
  const std::string allLogs = directory.Logs();
  // Restored, not cleared, after the orderly stop.
  EXPECT_EQ(CountOccurrences(allLogs, "Datastore metadata cache has been cleared because of dirty shutdown"), 0u);
  EXPECT_EQ(CountOccurrences(allLogs, "Failed to restore datastore metadata cache"), 0u);
  // The log holds both runs, so two starts are counted and the zero counts above cover the restart
  // too.
  EXPECT_EQ(CountOccurrences(allLogs, "QOR service started."), 2u);
}

// Sequence numbers are 64-bit: an event log that went past 2^31 (an old or
// damaged database) still pages to its end, each event once.
TEST(LocalServerExportsTest, EventsPageOnPastThirtyOneBitSequenceNumbers) {
  ServerDirectory directory;
  // Beyond 2^31 - 1 = 2,147,483,647, so a sequence number held in 32 signed bits anywhere on the
  // way would not survive.
  constexpr int64_t kHigh = int64_t{3'000'000'000};
  const std::string events = (directory.Root() / "events.db").string();
  { QorCore::EventsDatabase schema(events); }
  {
    // The scope above created the Events table and closed it again. The row must be in place
    // before the server starts, so that the server's own events are numbered after it.
    QorMisc::SQLiteDatabase database(events);
    database.OpenDatabase();
    database.ExecuteNonQuery("INSERT INTO Events (SequenceNumber, Timestamp, Type, Message) VALUES (?, ?, ?, ?);",
                             {kHigh, "2020-01-01T00:00:00", 0, "old"});
    database.CloseDatabase();
  }
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());

  // A client pages one event at a time from the largest number it has seen.
  std::vector<int64_t> seen;
  // The number is an exclusive lower bound: a page starts with the first event after it, so
  // passing on the last number seen moves forward.
  uint64_t after = 0;
  // The bound ends the test even if paging never runs dry; the size check below then reports it.
  for (int page = 0; page < 100; ++page) {
    std::vector<QorDataStructs::EventRecord> listed;
    ASSERT_EQ(server->ListEvents(after, 1, listed), 0u);
    if (listed.empty()) break;
    ASSERT_EQ(listed.size(), 1u);
    const auto sequenceNumber = int64_t{listed[0].SequenceNumber};
    if (!seen.empty()) {
      ASSERT_GT(sequenceNumber, seen.back()) << "the same event again: paging would never end";
    }
    seen.push_back(sequenceNumber);
    after = static_cast<uint64_t>(sequenceNumber);
  }
  ASSERT_GE(seen.size(), 2u);
  EXPECT_LT(seen.size(), 100u);
  EXPECT_EQ(seen[0], kHigh);
  EXPECT_EQ(seen[1], kHigh + 1);  // the server's own start event
  // Beyond the largest 64-bit sequence number there is nothing.
  std::vector<QorDataStructs::EventRecord> none;
  // Turned into a signed 64-bit number this would be -1, and every event would count as later. The
  // answer must be empty instead.
  EXPECT_EQ(server->ListEvents(UINT64_MAX, 10, none), 0u);
  EXPECT_TRUE(none.empty());
}

TEST(LocalServerExportsTest, TwoServersShareTheProcessPoolUntilTheLastStops) {
  ServerDirectory firstDirectory;
  ServerDirectory secondDirectory;
  // Started through the exports rather than RunningServer, since this test chooses the order of
  // the stops and stops one server twice.
  QorApi::IStorageApi* first = nullptr;
  QorApi::IStorageApi* second = nullptr;
  ASSERT_EQ(StartServerWithFilesystemStorageXmlConfig(firstDirectory.ConfigurationPath().string().c_str(), 0, &first),
            0u);
  ASSERT_EQ(
      StartServerWithFilesystemStorageXmlConfig(secondDirectory.ConfigurationPath().string().c_str(), 0, &second), 0u);

  EXPECT_EQ(StopServer(first), 0u);
  // The variable still holds the address of the stopped server, which must no longer be accepted
  // as a running one.
  EXPECT_EQ(StopServer(first), QorDataStructs::QorInvalidParameter);  // a second stop touches nothing
  EXPECT_TRUE(GlobalPoolExists());
  QorMisc::StatisticsSnapshot statistics;
  QorMisc::SpaceInfo space;
  // The remaining server must keep answering after the other has stopped, including the compaction
  // request below.
  EXPECT_EQ(second->GetStatistics(statistics, space), 0u);
  EXPECT_EQ(second->ForceCompaction(), 0u);
  EXPECT_TRUE(HasEvent(*second, "Storage service started."));

  EXPECT_EQ(StopServer(second), 0u);
  EXPECT_FALSE(GlobalPoolExists());
  // The second server logged on to its own end.
  EXPECT_NE(secondDirectory.Logs().find("are stopping"), std::string::npos);
}

// The process's statistics are those of the server that started first: a
// later server whose own configuration names a file, stopping while a server
// without one still runs, has nothing to save and stops in order.
TEST(LocalServerExportsTest, AServerStoppingBesideOneWithoutStatisticsFileStopsInOrder) {
  ServerDirectory firstDirectory([](QorMisc::XmlServiceConfiguration& c) { c.SetStatisticsStoragePath(""); });
  ServerDirectory secondDirectory;
  // No file named by an empty path: nothing is written in the working folder.
  const bool strayBefore = std::filesystem::exists(".tmp");
  QorApi::IStorageApi* first = nullptr;
  QorApi::IStorageApi* second = nullptr;
  ASSERT_EQ(StartServerWithFilesystemStorageXmlConfig(firstDirectory.ConfigurationPath().string().c_str(), 0, &first),
            0u);
  ASSERT_EQ(StartServerWithFilesystemStorageXmlConfig(secondDirectory.ConfigurationPath().string().c_str(), 0, &second),
            0u);
  // The order matters: the second server has a statistics file configured and must stop while the
  // first, which has none, is still running.
  EXPECT_EQ(StopServer(second), 0u) << GetLastServerErrorText();
  // Compared with the state before the start rather than with 'absent', because the working folder
  // may already hold such a file.
  EXPECT_EQ(std::filesystem::exists(".tmp"), strayBefore);
  EXPECT_EQ(StopServer(first), 0u) << GetLastServerErrorText();
}

TEST(LocalServerExportsTest, EveryStartSelectsThePluginOfItsConfiguration) {
  ServerDirectory directory;
  { RunningServer first(directory); }
  // Each module of the plugins folder is loaded once; the selection is made
  // again by the next start.
  const size_t loaded = QorPlugin::PluginManager::Instance().GetPlugins().size();
  // The manager is shared by the whole process, so earlier tests may have loaded modules already.
  // Only a lower bound is certain here, and the count is compared with itself after the second
  // start.
  EXPECT_GE(loaded, 1u);
  // Clears the selection the first start made, so that it cannot carry over and hide a second
  // start that selects nothing.
  QorPlugin::PluginManager::Instance().SetCurrentPlugin(nullptr);
  RunningServer second(directory);
  EXPECT_TRUE(second.Started());
  EXPECT_EQ(QorPlugin::PluginManager::Instance().GetPlugins().size(), loaded);
}

TEST(LocalServerExportsTest, AShutdownThatCouldNotPersistTheCacheIsNotClean) {
  ServerDirectory directory;
  const auto cacheDirectory = directory.Root() / "metadata-cache";
  {
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    // The cache's file cannot be written where its directory was.
    std::filesystem::remove_all(cacheDirectory);
    QorTest::WriteWholeFile(cacheDirectory, "in the way");
    // Stopped all the same, and the caller is told why it was not clean.
    server.Stop(QorDataStructs::QorFilesystemError);
    const std::string cause = GetLastServerErrorText();
    // Searching backwards from position 0 can match only at the very beginning, so this checks
    // that the text starts with the sentence.
    EXPECT_EQ(cause.rfind("The storage server stopped, but not cleanly (the next start treats it as a crash): Failed "
                          "to persist datastore metadata cache: ",
                          0),
              0u)
        << cause;
    // After the fixed sentence, the cause must name the path that could not be written.
    EXPECT_NE(cause.find(cacheDirectory.string()), std::string::npos) << cause;
  }
  const std::string logs = directory.Logs();
  EXPECT_NE(logs.find("Failed to persist datastore metadata cache"), std::string::npos);
  EXPECT_NE(logs.find("Shutdown did not complete cleanly"), std::string::npos);
  // Clears the way for the restart. The answer below then reflects how the last shutdown went and
  // not an obstacle that is still there.
  std::filesystem::remove(cacheDirectory);

  RunningServer restarted(directory);
  ASSERT_TRUE(restarted.Started());
  uint8_t clean = 7;
  EXPECT_EQ(restarted->IsCleanShutdown(clean), 0u);
  // The earlier server did stop, yet the flag must read 0, because its cache was not saved.
  EXPECT_EQ(clean, 0);
}

TEST(LocalServerExportsTest, AFailedStartGivesEverythingBack) {
  // An unknown registry type is refused at start rather than leaving the
  // server without a registry.
  ServerDirectory directory([](QorMisc::XmlServiceConfiguration& c) { c.SetFileSystemObjectsRegistryType(5); });
  auto* const untouched = reinterpret_cast<QorApi::IStorageApi*>(0x1);
  QorApi::IStorageApi* server = untouched;
  EXPECT_EQ(StartServerWithFilesystemStorageXmlConfig(directory.ConfigurationPath().string().c_str(), 0, &server),
            QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(server, untouched);
  EXPECT_FALSE(GlobalPoolExists());

  // Writes the configuration again without the bad registry type. Starting in the same directory
  // shows that the failed attempt left nothing behind that blocks the next one.
  directory.Rewrite();
  RunningServer started(directory);
  EXPECT_TRUE(started.Started());
  started.Stop();
  // The refused start got far enough to write its cause to the log, unlike the configurations in
  // the next test, which are refused before a log exists.
  EXPECT_NE(directory.Logs().find("Unknown file system objects registry type 5"), std::string::npos);
}

// A program that starts the server through the library gets the checks a
// host's start gets: a configuration that can never work is refused naming
// what is wrong, before anything is written (no log either).
TEST(LocalServerExportsTest, AStartRefusesAConfigurationThatCannotWork) {
  // The change receives the root because each case runs in its own directory, whose path is not
  // known when the table is built. The cause is a part of the expected error text.
  struct RefusedCase {
    const char* name;
    std::function<void(QorMisc::XmlServiceConfiguration&, const std::filesystem::path& root)> change;
    std::string cause;
  };
  const std::vector<RefusedCase> cases = {
      {"a log folder that is a file",
       [](QorMisc::XmlServiceConfiguration& c, const std::filesystem::path& root) {
         // The loop below creates this file in every case's directory before the change is
         // applied.
         c.SetLocalLogFilePath((root / "in-the-way").string());
       },
       "configuration member \"LocalLogFilePath\" names "},
      {"a statistics path that is a folder",
       [](QorMisc::XmlServiceConfiguration& c, const std::filesystem::path& root) {
         std::filesystem::create_directories(root / "a-folder");
         c.SetStatisticsStoragePath((root / "a-folder").string());
       },
       "configuration member \"StatisticsStoragePath\" names "},
      {"datastores in local files with no storage location",
       [](QorMisc::XmlServiceConfiguration& c, const std::filesystem::path&) { c.SetStorageLocations({}); },
       "No storage location is configured"},
      {"a datastore storage type no plug-in builds",
       [](QorMisc::XmlServiceConfiguration& c, const std::filesystem::path&) { c.SetDatastoresStorageType(7); },
       "DatastoresStorageType (\"datastoresStorageType\" in JSON) is 7; it must be 1 (local files) or 2"},
      {"a ref-count logs location type no plug-in builds",
       [](QorMisc::XmlServiceConfiguration& c, const std::filesystem::path&) { c.SetRefCountLogsLocationType(9); },
       "RefCountLogsLocationType (\"refCountLogsLocationType\" in JSON) is 9; it must be 1 (local files) or 2"},
      {"a simple files location type no plug-in builds",
       [](QorMisc::XmlServiceConfiguration& c, const std::filesystem::path&) { c.SetSimpleFilesLocationType(3); },
       "SimpleFilesLocationType (\"simpleFilesLocationType\" in JSON) is 3; it must be 1 (local files) or 2"},
      {"a built-in dedupe cache location type no plug-in builds",
       [](QorMisc::XmlServiceConfiguration& c, const std::filesystem::path&) {
         // The largest 32-bit value. The message must show it as 4294967295, which a signed
         // conversion would turn into -1.
         c.SetBuiltInDedupeCacheLocationType(4294967295u);
       },
       "BuiltInDedupeCacheLocationType (\"builtInDedupeCacheLocationType\" in JSON) is 4294967295; it must be 1 "
       "(local files) or 2 (cloud storage)"},
      {"a maximum file size no byte fits",
       [](QorMisc::XmlServiceConfiguration& c, const std::filesystem::path&) { c.SetMaxFileSize(0); },
       "MaxFileSize (\"maxFileSize\" in JSON) is 0: no file could hold a byte"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerDirectory directory;
    QorTest::WriteWholeFile(directory.Root() / "in-the-way", "a file, no folder");
    // The directory must exist before the change can use its path, so a working configuration is
    // written first and then replaced.
    directory.Rewrite(
        [&](QorMisc::XmlServiceConfiguration& configuration) { c.change(configuration, directory.Root()); });
    QorApi::IStorageApi* server = nullptr;
    const uint64_t code =
        StartServerWithFilesystemStorageXmlConfig(directory.ConfigurationPath().string().c_str(), 0, &server);
    // A start that wrongly succeeds is stopped here, so its pool and files do not disturb the
    // remaining cases.
    if (server != nullptr) StopServer(server);
    EXPECT_EQ(code, QorDataStructs::QorInvalidConfiguration);
    const std::string cause = GetLastServerErrorText();
    EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
    // The directory is new for each case, so an empty log shows that this very start wrote none.
    EXPECT_TRUE(directory.Logs().empty());
    EXPECT_FALSE(GlobalPoolExists());
  }
}

TEST(LocalServerExportsTest, OperationsTriggerTheirCrashPointAndTimeThemselves) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  QorMisc::StatisticsSnapshot before;
  QorMisc::SpaceInfo space;
  ASSERT_EQ(server->GetStatistics(before, space), 0u);
  // The counter belongs to the process and earlier tests may have raised it, so only the
  // difference counts. The operation count below is compared in the same way.
  const uint64_t hitsBefore = GetCrashPointHitCount(46);

  std::vector<QorDataStructs::QorRecordId> ids;
  std::vector<QorDataStructs::QorErrorCodes> errors;
  // A write of no records, with null buffers and no session. Its result is ignored, because the
  // test only needs the operation to be entered once.
  server->WriteRawRecords(QorRemoteCommon::WriteSession::None(), nullptr, nullptr, nullptr, ids, 0, 0, 1, errors, 0);

  QorMisc::StatisticsSnapshot after;
  ASSERT_EQ(server->GetStatistics(after, space), 0u);
  EXPECT_EQ(GetCrashPointHitCount(46), hitsBefore + 1);
  EXPECT_EQ(after.Operations[27].Count, before.Operations[27].Count + 1);
}

// Builds a full configuration below root. The secret goes in twice, as miscAccount and as a
// connection string, which are the two places the log must mask. Text is inserted without JSON
// escaping, so the root path and the secret must not need any.
std::string JsonConfiguration(const std::filesystem::path& root, int port, const std::string& secret) {
  const auto at = [&root](const char* name) { return (root / name).string(); };
  std::ostringstream json;
  json << "{\"storageLocations\":[{\"id\":0,\"dataPath\":\"" << at("data") << "\",\"metadataPath\":\""
       << at("metadata") << "\"}],"
       << "\"localLogFilePath\":\"" << at("logs") << "\","
       << "\"datastoreMetadataCacheStoragePath\":\"" << at("metadata-cache") << "\","
       << "\"statisticsStoragePath\":\"" << at("statistics.bin") << "\","
       << "\"eventsDbPath\":\"" << at("events.db") << "\","
       << "\"instanceInfoDbPath\":\"" << at("instance.db") << "\","
       << "\"compactionQueueDbLocation\":\"" << at("compaction-queue.db") << "\","
       << "\"useBuiltInDedupeCache\":true,\"builtInDedupeCacheSize\":134217728,"
       << "\"persistBuiltInDedupeCachePath\":\"" << at("dedupe-cache") << "\","
       << "\"referenceCountLogsStoragePath\":\"" << at("ref-count-logs") << "/\","
       << "\"miscAccount\":\"" << secret << "\","
       << "\"storageAccounts\":[{\"id\":1,\"qorServiceId\":0,\"connectionString\":\"" << secret << "\"}],"
       << "\"port\":" << port << "}";
  return json.str();
}

TEST(LocalServerExportsTest, JsonStartAndConfigurationUpdateWithoutSecretsInTheLog) {
  QorTest::TempDirectory root;
  const std::string secret = "AccountKey=do-not-log-me";
  QorApi::IStorageApi* server = nullptr;
  ASSERT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(JsonConfiguration(root.Path(), 0, secret).c_str(), 0,
                                                             &server),
            0u);
  // The same settings are sent again: the point is that the update is accepted and written to the
  // log, not that it changes anything.
  EXPECT_EQ(server->UpdateConfiguration(JsonConfiguration(root.Path(), 0, secret).c_str()), 0u);
  EXPECT_EQ(server->UpdateConfiguration("{not json"), QorDataStructs::QorDeserializationError);
  EXPECT_EQ(server->UpdateConfiguration(nullptr), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(StopServer(server), 0u);

  std::string logs;
  // Reads every file in the folder, so the secret is looked for in whatever the server logged and
  // not in one expected file.
  for (const auto& entry : std::filesystem::directory_iterator(root / "logs")) {
    logs += QorTest::ReadWholeFile(entry.path());
  }
  // Of the three updates only the first was valid; the malformed and the null one must not log a
  // new configuration.
  EXPECT_EQ(CountOccurrences(logs, "Configuration has been updated. New config is:\n"), 1u);
  EXPECT_NE(logs.find("\"connectionString\":\"***\""), std::string::npos);
  EXPECT_NE(logs.find("\"miscAccount\":\"***\""), std::string::npos);
  // Covers the whole run, so the start must not log the secret either.
  EXPECT_EQ(logs.find(secret), std::string::npos);
}

TEST(LocalServerExportsTest, AnXmlServerRefusesConfigurationUpdates) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  // An empty object is well-formed JSON, so the refusal comes from how this server was started and
  // not from parsing.
  EXPECT_EQ(server->UpdateConfiguration("{}"), QorDataStructs::QorInvalidOperation);
}

}  // namespace
