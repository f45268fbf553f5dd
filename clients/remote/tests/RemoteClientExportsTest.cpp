// The four exports of qor_remote_client: connecting and its failures, handles
// that are not live, stopping a server, parallel calls on one session, the
// library's log file, and a server that goes away under a client.

#include "clients/remote/tests/ScriptedServer.h"
#include "qor/ApiClientExports.h"
#include "qor/RemoteClientExports.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RemoteClientExportsTestNames {

using RemoteClientTest::AppendBytes;
using RemoteClientTest::Copy;
using RemoteClientTest::ScriptedReply;
using RemoteClientTest::ScriptedRequest;
using RemoteClientTest::ScriptedServer;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

// A recognisable non-null value that is compared but not dereferenced; it shows whether Connect
// wrote to its out pointer.
QorApi::IStorageApi* const kUntouched = reinterpret_cast<QorApi::IStorageApi*>(0x5A5A);

// The payload the scripted servers below send in answer to GetServiceVersion: a single u64 of 1.
std::vector<uint8_t> VersionPayload() {
  std::vector<uint8_t> payload;
  AppendBytes(payload, uint64_t{1});
  return payload;
}

// Every log file of a directory, oldest name first.
std::string LogText(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) files.push_back(entry.path());
  // directory_iterator gives entries in an unspecified order, so the names are sorted before the
  // texts are joined.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& file : files) text += QorTest::ReadWholeFile(file);
  return text;
}

// Each case must return its own code and leave the out pointer alone, whether the refusal comes
// from the argument check or from a later failure to connect.
TEST(RemoteClientExportsTest, ConnectRefusesWhatItCannotReachAndLeavesTheOutPointer) {
  // Nothing is expected to listen on this port. The cases with a bad connection count use it too,
  // so getting as far as connecting would give them the communication code instead of the expected
  // one.
  const int closedPort = RemotingTest::FreePort();
  struct Case {
    const char* Name;
    const char* Host;
    int32_t Port;
    int32_t Connections;
    uint64_t Expected;
  };
  // Bad arguments, including a host name that does not resolve, map to the invalid-parameter code;
  // only the closed port yields the communication error. 0 and 1025 are the nearest counts outside
  // the accepted range of 1 to 1024.
  const std::vector<Case> cases = {
      {"a host that does not resolve", "no-such-host.invalid", 6666, 1, QorDataStructs::QorInvalidParameter},
      {"a closed port", "127.0.0.1", closedPort, 1, QorDataStructs::QorRemotingGeneralCommunicationError},
      {"no host", nullptr, 6666, 1, QorDataStructs::QorInvalidParameter},
      {"port 0", "127.0.0.1", 0, 1, QorDataStructs::QorInvalidParameter},
      {"port 65536", "127.0.0.1", 65536, 1, QorDataStructs::QorInvalidParameter},
      {"no connection", "127.0.0.1", closedPort, 0, QorDataStructs::QorInvalidParameter},
      {"a negative count", "127.0.0.1", closedPort, -1, QorDataStructs::QorInvalidParameter},
      {"too many connections", "127.0.0.1", closedPort, 1025, QorDataStructs::QorInvalidParameter},
  };
  for (const auto& testCase : cases) {
    // Reset for each case, so that a write made by one case cannot hide in the next.
    QorApi::IStorageApi* handle = kUntouched;
    EXPECT_EQ(Connect(testCase.Host, testCase.Port, testCase.Connections, &handle), testCase.Expected)
        << testCase.Name;
    EXPECT_EQ(handle, kUntouched) << testCase.Name;
  }
  // A null out pointer has to be refused before connecting, as there would be nowhere to put the
  // handle.
  EXPECT_EQ(Connect("127.0.0.1", closedPort, 1, nullptr), QorDataStructs::QorInvalidParameter);
}

// Handles are valid from Connect until the first Disconnect, and anything else is refused by
// looking it up in the registry rather than by using it as an object.
TEST(RemoteClientExportsTest, OnlyLiveHandlesOfConnectAreDisconnectedOrStopped) {
  ScriptedServer server;
  QorApi::IStorageApi* handle = nullptr;
  ASSERT_EQ(Connect("localhost", server.Port(), 1, &handle), 0u);
  ASSERT_NE(handle, nullptr);

  int notAHandle = 0;
  // The address of a local int poses as a handle. A call that treated it as a connection would
  // access unrelated memory; the later check that the int is still 0 catches a write.
  auto* foreign = reinterpret_cast<QorApi::IStorageApi*>(&notAHandle);
  EXPECT_EQ(Disconnect(foreign), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(StopInstance(foreign), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(notAHandle, 0);
  // Null is the one value that is not a live handle and still disconnects successfully.
  EXPECT_EQ(Disconnect(nullptr), 0u);

  EXPECT_EQ(Disconnect(handle), 0u);
  // The first Disconnect removed the handle from the registry, so the same value is now as unknown
  // as the foreign one.
  EXPECT_EQ(Disconnect(handle), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(StopInstance(handle), QorDataStructs::QorInvalidParameter);
  // Opening and closing a session and the refused calls must not send any request to the server.
  EXPECT_TRUE(server.Requests().empty());
}

// The export ignores the status inside a reply but not the lack of a reply: a hang-up throws in
// the exchange and comes back as the communication error.
TEST(RemoteClientExportsTest, StopInstanceSucceedsWhateverTheServerAnswers) {
  ScriptedServer server;
  QorApi::IStorageApi* handle = nullptr;
  ASSERT_EQ(Connect("127.0.0.1", server.Port(), 1, &handle), 0u);
  for (const int64_t status : {int64_t{0}, int64_t{9}, int64_t{QorDataStructs::QorRemotingInvalidRequest}}) {
    // The status is captured by value, because the script stays installed after this iteration's
    // variable is gone.
    server.SetScript([status](const ScriptedRequest& request) { return ScriptedReply(request, status); });
    EXPECT_EQ(StopInstance(handle), 0u) << status;
  }
  // One request per status is expected, and the first is checked for its header: the stop
  // operation, no payload and the service id 250.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Copy(requests[0].Header.Operation), Wire::StopInstance);
  EXPECT_EQ(Copy(requests[0].Header.PayloadSize), 0u);
  EXPECT_EQ(Copy(requests[0].Header.ServiceId), 250);

  // A server that hangs up instead of answering.
  server.SetScript([](const ScriptedRequest&) { return std::nullopt; });
  EXPECT_EQ(StopInstance(handle), QorDataStructs::QorRemotingGeneralCommunicationError);
  // Disconnecting still succeeds although the failed exchange has cost the session its only
  // socket.
  EXPECT_EQ(Disconnect(handle), 0u);
}

// Shows that a session's sockets are used in parallel: the script holds back its answers until
// four calls have been inside it at the same time.
TEST(RemoteClientExportsTest, FourSocketsCarryFourSlowCallsAtOnce) {
  ScriptedServer server;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most = 0;
  // The script is entered for several calls at once, so the mutex guards both counters. Raising
  // `inside` and updating `most` under one lock makes the peak exact.
  server.SetScript([&](const ScriptedRequest& request) -> std::optional<std::vector<uint8_t>> {
    std::unique_lock lock(mutex);
    // The wait below tests the peak, not the current number. Once the first call leaves, `inside`
    // falls to 3, and a call that woke later would go on waiting for a fourth; `most` stays at 4.
    most = std::max(most, ++inside);
    changed.notify_all();
    // Each call is answered only once all four are in the server together.
    QorTest::WaitFor(changed, lock, [&] { return most >= 4; });
    --inside;
    return ScriptedReply(request, 0, VersionPayload());
  });
  QorApi::IStorageApi* handle = nullptr;
  // Four connections are needed: with three, the fourth call would wait for a socket to be given
  // back and the peak could not reach 4.
  ASSERT_EQ(Connect("127.0.0.1", server.Port(), 4, &handle), 0u);
  // Started at 99 so that a result no caller wrote cannot pass for success.
  std::vector<uint64_t> results(4, 99);
  std::vector<std::thread> callers;
  const auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < results.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it; each thread writes only its
    // own element, so the results need no lock.
    callers.emplace_back([&, i] {
      QorDataStructs::ServiceVersion version;
      results[i] = GetServiceVersion(handle, &version);
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, RemotingTest::Patience);
  EXPECT_EQ(results, std::vector<uint64_t>(4, 0));
  // Read without the lock, which is fine because the callers have been joined and have their
  // replies, so no call is left to change it.
  EXPECT_EQ(most, 4);
  EXPECT_EQ(Disconnect(handle), 0u);
}

// Follows the library's logger through installation, refused settings, a logged failure and two
// replacements, reading the files only after a replacement has made the earlier logger deliver its
// records.
TEST(RemoteClientExportsTest, InitLoggingWritesItsFirstRecordAtDebug) {
  QorTest::TempDirectory directory;
  // The directory does not exist yet and has a space in its name; InitLogging has to create it.
  const auto logs = directory / "client logs";
  const std::u16string logsText = logs.u16string();
  // The last value is the minimal severity: 0 lets debug records through, while the 2 used further
  // down holds them back.
  const QorRemoteClient::LoggingSettings settings{logsText.c_str(), u"qor_remote_%N.log", 1048576, 10, 0};
  ASSERT_EQ(InitLogging(&settings), 0u);

  // Settings that cannot work install nothing: the logger above stays.
  std::filesystem::create_directories(directory / "quiet");
  const std::u16string quietText = (directory / "quiet").u16string();
  const std::u16string underAFile = (directory / "file" / "logs").u16string();
  // A regular file takes the place of the parent directory, so "file/logs" cannot be created and
  // the first refused case gets the filesystem code.
  QorTest::WriteWholeFile(directory / "file", "not a directory");
  const std::vector<std::pair<QorRemoteClient::LoggingSettings, uint64_t>> refused = {
      {{underAFile.c_str(), u"x_%N.log", 1048576, 10, 0}, QorDataStructs::QorFilesystemError},
      {{nullptr, u"x_%N.log", 1048576, 10, 0}, QorDataStructs::QorInvalidParameter},
      {{quietText.c_str(), nullptr, 1048576, 10, 0}, QorDataStructs::QorInvalidParameter},
      {{quietText.c_str(), u"x_%N.log", 0, 10, 0}, QorDataStructs::QorInvalidParameter},
      {{quietText.c_str(), u"x_%N.log", 1048576, 0, 0}, QorDataStructs::QorInvalidParameter},
  };
  // The cases in the list after the first each spoil one setting and keep the others usable, so
  // the code can be traced to that setting.
  for (const auto& [refusedSettings, expected] : refused) EXPECT_EQ(InitLogging(&refusedSettings), expected);
  EXPECT_EQ(InitLogging(nullptr), QorDataStructs::QorInvalidParameter);
  // The refused calls that named this usable directory must not have left a log file in it.
  EXPECT_TRUE(std::filesystem::is_empty(directory / "quiet"));

  // A failure goes to the installed logger.
  QorApi::IStorageApi* handle = nullptr;
  // This connection failure passes through the exports' frame, whose record is looked for in the
  // log text below.
  EXPECT_EQ(Connect("127.0.0.1", RemotingTest::FreePort(), 1, &handle),
            QorDataStructs::QorRemotingGeneralCommunicationError);

  // Installing another logger delivers everything the first one holds.
  const QorRemoteClient::LoggingSettings silent{quietText.c_str(), u"quiet_%N.log", 1048576, 10, 2};
  ASSERT_EQ(InitLogging(&silent), 0u);
  // Read only after the replacement above; before it, records could still be waiting in the first
  // logger's queue.
  const std::string text = LogText(logs);
  const std::string first = "debug ";
  // rfind with position 0 tries only the start of the text, so this requires the first record to
  // be the debug one.
  EXPECT_EQ(text.rfind(first, 0), 0u) << text;
  const std::string message = "Initialized remote client logging to write logs at " + logs.string();
  EXPECT_NE(text.find("[QorRemoteClient::InitLogging]\n[Unspecified] " + message + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("QorRemoteClient::ExecuteWithErrorHandling"), std::string::npos) << text;
  EXPECT_NE(text.find("Exception message: Connect socket failed"), std::string::npos) << text;

  // Below the minimal severity (info), the debug record is dropped.
  const QorRemoteClient::LoggingSettings fresh{logsText.c_str(), u"again_%N.log", 1048576, 10, 0};
  // Installing a third logger makes the quiet one deliver what it holds, so the absence checked
  // next is not just a record still queued.
  ASSERT_EQ(InitLogging(&fresh), 0u);
  EXPECT_EQ(LogText(directory / "quiet").find("Initialized remote client logging"), std::string::npos);
}

// Five threads keep logging through different paths while this one replaces the logger 200 times;
// a writer freed too early would show up as a crash or as a report from a memory checker.
TEST(RemoteClientExportsTest, ALoggerReplacedWhileOtherThreadsLogIsNotFreedUnderThem) {
  // InitLogging may run while calls on other threads log: each record is
  // written to the logger of its moment, which must outlive that write even
  // when a new one replaces it meanwhile.
  QorTest::TempDirectory directory;
  const std::u16string logs = directory.Path().u16string();
  // Two settings with different file patterns in one directory, so that successive loggers write
  // to different files.
  const QorRemoteClient::LoggingSettings settings[2] = {{logs.c_str(), u"a_%N.log", 1 << 20, 2, 0},
                                                        {logs.c_str(), u"b_%N.log", 1 << 20, 2, 0}};
  ASSERT_EQ(InitLogging(&settings[0]), 0u);
  ScriptedServer server;
  // A log-file list that is no array: the reader logs its refusal.
  server.SetScript([](const ScriptedRequest& request) {
    // The payload is the two characters of an empty JSON object, which the log-list call must
    // report as a deserialization error.
    return ScriptedReply(request, 0, std::vector<uint8_t>{'{', '}'});
  });
  QorApi::IStorageApi* handle = nullptr;
  ASSERT_EQ(Connect("127.0.0.1", server.Port(), 2, &handle), 0u);
  // Used by the call that is meant to fail while connecting, so nothing should listen here.
  const int nobodyListens = RemotingTest::FreePort();
  const auto session = QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{1}});

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  // Calls that log: failures logged by the connection's frame, by the
  // log-list reader, by the exports' frame and by an assertion, and a session
  // opened.
  const std::vector<std::function<bool()>> loggingCalls = {
      [&] { return handle->CreateDirectoryA(session, nullptr) == QorDataStructs::QorInvalidParameter; },
      [&] {
        std::vector<QorDataStructs::LogFileDescription> descriptions;
        return handle->GetLogFilesDescriptionsList(descriptions) == QorDataStructs::QorDeserializationError;
      },
      [&] {
        QorApi::IStorageApi* none = nullptr;
        return Connect("127.0.0.1", nobodyListens, 1, &none) == QorDataStructs::QorRemotingGeneralCommunicationError;
      },
      // A null array of records: refused by an assertion, which reports to
      // the log as well.
      [&] {
        std::vector<QorDataStructs::QorErrorCodes> codes;
        return handle->DeleteRecords(nullptr, 1, session, codes) == QorDataStructs::QorAssertionFailed;
      },
      // Not a failure: the transport logs every session it opens.
      [&] {
        QorApi::IStorageApi* other = nullptr;
        return Connect("127.0.0.1", server.Port(), 1, &other) == 0 && Disconnect(other) == 0;
      },
  };
  std::vector<std::thread> callers;
  for (const auto& call : loggingCalls) {
    // `call` refers to an element of loggingCalls, not to a copy made by the loop, and that list
    // outlives the threads, which are joined before the test ends.
    callers.emplace_back([&stop, &calls, &call] {
      while (!stop.load()) {
        // Each function returns whether its call gave the expected code, so the race must not
        // change results either.
        EXPECT_TRUE(call());
        ++calls;
      }
    });
  }
  // Starting at 1 makes the first replacement switch to the second settings, as the first are
  // already installed; i = 200 ends on the first again.
  for (int i = 1; i <= 200; ++i) EXPECT_EQ(InitLogging(&settings[i % 2]), 0u);
  // Calls logged while loggers came and went.
  EXPECT_TRUE(QorTest::Eventually([&] { return calls.load() >= loggingCalls.size(); }));
  // Set only after at least five calls in total have completed, so the replacements cannot pass
  // the test without logging having taken place.
  stop = true;
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(Disconnect(handle), 0u);
}

// The loss of the server must surface as error codes only: the process survives, later calls fail
// with the communication code, and the handle can still be disconnected.
TEST(RemoteClientExportsTest, AServerThatGoesAwayFailsCallsButNotTheClient) {
  // Held by pointer so that the server can be destroyed in the middle of the test while the
  // client's session stays open.
  auto server = std::make_unique<ScriptedServer>();
  server->SetScript([](const ScriptedRequest& request) { return ScriptedReply(request, 0, VersionPayload()); });
  QorApi::IStorageApi* handle = nullptr;
  ASSERT_EQ(Connect("127.0.0.1", server->Port(), 2, &handle), 0u);
  QorDataStructs::ServiceVersion version;
  // Proves that the session works before the server goes, so the failures that follow come from
  // its loss.
  ASSERT_EQ(GetServiceVersion(handle, &version), 0u);
  server.reset();

  // Large writes into sockets whose peer has gone: no SIGPIPE ends the
  // process, every call fails, and a session without sockets fails at once.
  const QorDataStructs::Uuid client{{1}};
  // 4 << 20 is 4194304 bytes, sent as the data of a single record whose metadata gives the same
  // size.
  std::vector<uint8_t> data(4 << 20, 1);
  QorDataStructs::QorRecordMetadata metadata;
  metadata.DataSize = static_cast<uint32_t>(data.size());
  QorDataStructs::QorRecordId id;
  uint64_t code = 0;
  // Four rounds against a session of two sockets: a failed exchange gives up its socket, so later
  // rounds also cover a session that has none left.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(WriteRawRecords(handle, &client, 1, data.data(), static_cast<int32_t>(data.size()), 1, &metadata,
                              nullptr, &id, &code, 0),
              QorDataStructs::QorRemotingGeneralCommunicationError)
        << i;
  }
  // A small request must fail with the same code as the large writes.
  EXPECT_EQ(GetServiceVersion(handle, &version), QorDataStructs::QorRemotingGeneralCommunicationError);
  // Disconnecting only removes the handle and releases the connection, so it succeeds without a
  // server.
  EXPECT_EQ(Disconnect(handle), 0u);
}

}  // namespace RemoteClientExportsTestNames
