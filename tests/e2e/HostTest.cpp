// The qor_server host as a separate process: a start without plug-ins, the
// default configuration, an orderly stop on SIGINT and SIGTERM, and the
// state a killed host leaves.

#include "server/api/tests/ServerTestSupport.h"
#include "tests/e2e/HostProcess.h"

#include <gtest/gtest.h>

#include <csignal>

namespace HostTestNames {

using QorEndToEnd::HostProcess;
using QorServerTest::CountOccurrences;
using QorServerTest::ServerDirectory;

constexpr auto kHostStartTimeout = std::chrono::seconds(120);
constexpr const char* kHostStarted = "Storage server started";

const std::filesystem::path kHostExecutable = QOR_SERVER_EXECUTABLE;

uint8_t CleanShutdownFlag(const std::filesystem::path& configuration) {
  QorApi::IStorageApi* server = nullptr;
  EXPECT_EQ(StartServerWithFilesystemStorageXmlConfig(configuration.string().c_str(), 0, &server), 0u);
  if (server == nullptr) return 2;
  uint8_t clean = 2;
  EXPECT_EQ(server->IsCleanShutdown(clean), 0u);
  EXPECT_EQ(StopServer(server), 0u);
  return clean;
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
  {
    HostProcess host(kHostExecutable, {}, workingDirectory.Path());
    ASSERT_TRUE(host.WaitForOutput(kHostStarted, kHostStartTimeout)) << host.Output() << host.Errors();
    EXPECT_NE(host.Output().find("Logs are written to " + (workingDirectory / "qor-data" / "logs").string()),
              std::string::npos)
        << host.Output();
    host.Signal(GetParam());
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
  }
  const auto configuration = workingDirectory / "qor-data" / "qor-server.xml";
  ASSERT_TRUE(std::filesystem::exists(configuration));
  EXPECT_EQ(CleanShutdownFlag(configuration), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStopTest, ::testing::Values(SIGINT, SIGTERM));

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
  // Cleared at the very first start and again after the host was killed.
  EXPECT_EQ(CountOccurrences(directory.Logs(), "Datastore metadata cache has been cleared because of dirty shutdown"),
            2u);
}

}  // namespace HostTestNames
