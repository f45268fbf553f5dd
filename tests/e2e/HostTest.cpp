// The qor_server host as a separate process: a start without plug-ins, the
// default configuration and its listener, an orderly stop on SIGINT, SIGTERM
// and a remote StopInstance, the command line, and the state a killed host
// leaves.

#include "qor/RemoteClientExports.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/CleanShutdown.h"
#include "tests/e2e/HostProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace HostTestNames {

using QorEndToEnd::CleanShutdownFlag;
using QorEndToEnd::CleanShutdownFlagOfJson;
using QorEndToEnd::HostProcess;
using QorServerTest::CountOccurrences;
using QorServerTest::ServerDirectory;

constexpr auto kHostStartTimeout = std::chrono::seconds(120);
constexpr const char* kHostStarted = "Storage server started";

const std::filesystem::path kHostExecutable = QOR_SERVER_EXECUTABLE;

std::string LogsBelow(const std::filesystem::path& directory) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) text += QorTest::ReadWholeFile(entry.path());
  return text;
}

TEST(HostTest, WithoutAPluginsFolderTheStartFailsWith7AndLogsNothing) {
  ServerDirectory directory;
  QorTest::TempDirectory elsewhere;
  const auto copy = elsewhere / "qor_server";
  std::filesystem::copy_file(kHostExecutable, copy);
  HostProcess host(copy, {"--config", directory.ConfigurationPath().string()}, elsewhere.Path(),
                   kHostExecutable.parent_path().string());
  const int status = host.Wait();
  EXPECT_NE(status, 0);
  EXPECT_NE(host.Errors().find("QorInvalidOperation(7)"), std::string::npos) << host.Errors();
  EXPECT_TRUE(directory.Logs().empty());
}

class HostStopTest : public ::testing::TestWithParam<int> {};

TEST_P(HostStopTest, TheDefaultConfigurationStartsAndAStopSignalStopsCleanly) {
  QorTest::TempDirectory workingDirectory;
  const int port = RemotingTest::FreePort();
  {
    HostProcess host(kHostExecutable, {"--listen", "127.0.0.1:" + std::to_string(port)}, workingDirectory.Path());
    ASSERT_TRUE(host.WaitForOutput(kHostStarted, kHostStartTimeout)) << host.Output() << host.Errors();
    EXPECT_NE(host.Output().find("Logs are written to " + (workingDirectory / "qor-data" / "logs").string()),
              std::string::npos)
        << host.Output();
    EXPECT_NE(host.Output().find("Serving the storage API over TCP on 127.0.0.1, port " + std::to_string(port)),
              std::string::npos)
        << host.Output();
    host.Signal(GetParam());
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
  }
  // The default configuration listens on 6666; --listen did not change it.
  const auto configuration = workingDirectory / "qor-data" / "qor-server.json";
  ASSERT_TRUE(std::filesystem::exists(configuration));
  EXPECT_NE(QorTest::ReadWholeFile(configuration).find("\"port\": 6666"), std::string::npos);
  EXPECT_EQ(CleanShutdownFlagOfJson(configuration), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStopTest, ::testing::Values(SIGINT, SIGTERM));

TEST(HostTest, ARemoteStopInstanceStopsTheHostCleanly) {
  QorTest::TempDirectory workingDirectory;
  const int port = RemotingTest::FreePort();
  {
    HostProcess host(kHostExecutable, {"--listen", "127.0.0.1:" + std::to_string(port)}, workingDirectory.Path());
    ASSERT_TRUE(host.WaitForOutput(kHostStarted, kHostStartTimeout)) << host.Output() << host.Errors();
    QorApi::IStorageApi* client = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", port, 1, &client), 0u);
    EXPECT_EQ(StopInstance(client), 0u);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
    EXPECT_EQ(Disconnect(client), 0u);
    EXPECT_NE(host.Output().find("Received Interrupt; stopping the storage server."), std::string::npos)
        << host.Output();
  }
  EXPECT_EQ(CountOccurrences(LogsBelow(workingDirectory / "qor-data" / "logs"), "Stop request received."), 1u);
  EXPECT_EQ(CleanShutdownFlagOfJson(workingDirectory / "qor-data" / "qor-server.json"), 1);
}

TEST(HostTest, ListeningNeedsAPortAndAJsonConfiguration) {
  ServerDirectory directory;  // an XML configuration
  const std::vector<std::vector<std::string>> refused = {
      {"--listen", "0"},
      {"--listen", "65536"},
      {"--listen", "127.0.0.1:"},
      {"--listen", ":6666"},
      {"--listen", "127.0.0.1:66a"},
      {"--listen"},
      {"--config", directory.ConfigurationPath().string(), "--listen", "127.0.0.1:6666"},
  };
  for (const auto& arguments : refused) {
    HostProcess host(kHostExecutable, arguments, directory.Root());
    EXPECT_EQ(host.Wait(), 2) << arguments.back();
  }
  EXPECT_TRUE(directory.Logs().empty());
}

// A refused command line stops the host before it writes anything: status 2,
// the offending option named on stderr beside the usage; --help prints the
// usage alone.
TEST(HostTest, ABadCommandLineIsNamedAndChangesNothing) {
  QorTest::TempDirectory workingDirectory;
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--bogus"}, "qor_server: unrecognised option '--bogus'"},
      {{"--conf", "server.json"}, "qor_server: unrecognised option '--conf'"},
      {{"--listen"}, "qor_server: the required argument for option '--listen' is missing"},
      {{"--listen", "6666", "--listen", "6667"}, "'--listen' cannot be specified more than once"},
      {{"server.json"}, "qor_server: unexpected argument 'server.json'"},
      {{"--azure-table", "t", "--instance", "256"}, "qor_server: --instance takes a number up to 255"},
  };
  for (const auto& [arguments, error] : refused) {
    HostProcess host(kHostExecutable, arguments, workingDirectory.Path());
    EXPECT_EQ(host.Wait(), 2) << error;
    EXPECT_NE(host.Errors().find(error), std::string::npos) << host.Errors();
    EXPECT_NE(host.Errors().find("usage: qor_server"), std::string::npos) << host.Errors();
  }
  EXPECT_FALSE(std::filesystem::exists(workingDirectory.Path() / "qor-data"));

  HostProcess help(kHostExecutable, {"--help"}, workingDirectory.Path());
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_EQ(help.Output().rfind("usage: qor_server [--config <file.json|file.xml>]", 0), 0u) << help.Output();
  EXPECT_FALSE(std::filesystem::exists(workingDirectory.Path() / "qor-data"));
}

TEST(HostTest, AKilledHostLeavesADirtyShutdownBehind) {
  ServerDirectory directory;
  // An orderly run first: the host's start then restores instead of clearing.
  EXPECT_EQ(CleanShutdownFlag(directory.ConfigurationPath()), 0);
  {
    HostProcess host(kHostExecutable, {"--config", directory.ConfigurationPath().string()}, directory.Root());
    ASSERT_TRUE(host.WaitForOutput(kHostStarted, kHostStartTimeout)) << host.Output() << host.Errors();
    host.Signal(SIGKILL);
    EXPECT_EQ(host.Wait(), -SIGKILL);
  }
  EXPECT_EQ(CleanShutdownFlag(directory.ConfigurationPath()), 0);
  // Cleared once: after the host was killed (the very first start had no
  // earlier shutdown to judge).
  EXPECT_EQ(CountOccurrences(directory.Logs(), "Datastore metadata cache has been cleared because of dirty shutdown"),
            1u);
}

// The console tells of a start that recovered from a run that did not stop
// cleanly, and only of that one: neither the very first start nor one after
// an orderly stop says so.
TEST(HostTest, AStartAfterAKillSaysSoOnTheConsole) {
  ServerDirectory directory;
  const std::vector<std::string> arguments{"--config", directory.ConfigurationPath().string()};
  constexpr const char* kRecovered = "The previous run of the storage server did not stop cleanly";
  const auto start = [&](int stopSignal, int expected) {
    HostProcess host(kHostExecutable, arguments, directory.Root());
    EXPECT_TRUE(host.WaitForOutput(kHostStarted, kHostStartTimeout)) << host.Output() << host.Errors();
    const std::string output = host.Output();
    host.Signal(stopSignal);
    EXPECT_EQ(host.Wait(), expected) << host.Errors();
    return output.find(kRecovered) != std::string::npos;
  };
  EXPECT_FALSE(start(SIGKILL, -SIGKILL)) << "the first start";
  EXPECT_TRUE(start(SIGINT, 0)) << "the start after the kill";
  EXPECT_FALSE(start(SIGINT, 0)) << "the start after an orderly stop";
}

// A stop whose save of the statistics fails (its folder replaced by a plain
// file once the server runs here; a failed persist of the dedupe cache takes
// the same way) is no orderly stop: the host says which save failed and
// exits with 1. Nothing the next start recovers from was left behind, so
// that start is an ordinary one.
TEST(HostTest, AStopWhoseSaveFailsSaysSoAndExitsWith1) {
  struct SaveCase {
    const char* name;
    std::function<void(QorMisc::XmlServiceConfiguration&, const std::filesystem::path&)> change;
    std::string cause;
  };
  const std::vector<SaveCase> cases = {
      {"statistics",
       [](QorMisc::XmlServiceConfiguration& configuration, const std::filesystem::path& folder) {
         configuration.SetStatisticsStoragePath((folder / "statistics.bin").string());
       },
       "Failed to save the statistics: the file "},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerDirectory directory;
    const auto folder = directory.Root() / "saved";
    std::filesystem::create_directories(folder);
    // A start refuses a path through a file: the file comes in the way of
    // the save only once the server runs.
    const auto getInTheWay = [&folder] {
      std::filesystem::remove_all(folder);
      QorTest::WriteWholeFile(folder, "a file, no folder");
    };
    directory.Rewrite([&](QorMisc::XmlServiceConfiguration& configuration) { c.change(configuration, folder); });
    const std::vector<std::string> arguments{"--config", directory.ConfigurationPath().string()};
    {
      HostProcess host(kHostExecutable, arguments, directory.Root());
      ASSERT_TRUE(host.WaitForOutput(kHostStarted, kHostStartTimeout)) << host.Output() << host.Errors();
      getInTheWay();
      host.Signal(SIGINT);
      EXPECT_EQ(host.Wait(), 1) << host.Output() << host.Errors();
      EXPECT_NE(host.Errors().find(c.cause), std::string::npos) << host.Errors();
      EXPECT_EQ(host.Output().find("Storage server stopped."), std::string::npos) << host.Output();
    }
    // The next start finds the clean stop recorded (its own stop fails the
    // same save again).
    std::filesystem::remove(folder);
    std::filesystem::create_directories(folder);
    QorApi::IStorageApi* server = nullptr;
    ASSERT_EQ(StartServerWithFilesystemStorageXmlConfig(directory.ConfigurationPath().string().c_str(), 0, &server),
              0u);
    uint8_t clean = 2;
    EXPECT_EQ(server->IsCleanShutdown(clean), 0u);
    EXPECT_EQ(clean, 1);
    getInTheWay();
    EXPECT_NE(StopServer(server), 0u);
  }
}

}  // namespace HostTestNames
