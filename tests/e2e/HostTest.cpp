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

}  // namespace HostTestNames
