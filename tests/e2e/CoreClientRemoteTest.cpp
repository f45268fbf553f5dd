// The core client as a host loads it (qor_core_client and its two exports)
// with a remote qor_server that is killed and restarted on its port, and a
// built-in server beside it.

#include "qor/CoreClientExports.h"
#include "qor/HostStatus.h"
#include "qor/QorErrorCodes.h"
#include "server/host/DefaultConfiguration.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/HostProcess.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace CoreClientRemoteTestNames {

using QorEndToEnd::HostProcess;

constexpr auto kCoreHostStartTimeout = std::chrono::seconds(120);
const std::filesystem::path kCoreHostExecutable = QOR_SERVER_EXECUTABLE;

struct CoreClientDeleter {
  void operator()(ICoreClient* client) const { DestroyCoreClient(client); }
};

std::unique_ptr<HostProcess> StartHost(const QorTest::TempDirectory& directory, int port) {
  auto host = std::make_unique<HostProcess>(
      kCoreHostExecutable, std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)}, directory.Path());
  EXPECT_TRUE(host->WaitForOutput("Storage server started", kCoreHostStartTimeout)) << host->Output() << host->Errors();
  return host;
}

TEST(CoreClientRemoteTest, AKilledServerIsReconnectedOnceItIsBackAndForgottenWhileDown) {
  QorTest::TempDirectory hostDirectory, builtinDirectory;
  const int port = RemotingTest::FreePort();
  auto host = StartHost(hostDirectory, port);

  std::unique_ptr<ICoreClient, CoreClientDeleter> client(CreateCoreClient());
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->qor_initialize(), 1u);
  ASSERT_EQ(client->qor_connect(9, "127.0.0.1", static_cast<uint32_t>(port), 2), 0u);
  ASSERT_EQ(
      client->qor_start_builtin_server(0, QorHost::FormatDefaultJsonConfiguration(builtinDirectory.Path(), 0).c_str()),
      0u);
  EXPECT_EQ(client->qor_cleanup_remote_resources(9), 0u);
  // The remote server does not offer configuration updates: its code comes
  // back unmapped.
  EXPECT_EQ(client->qor_update_configuration(9, "{}"), QorDataStructs::QorInvalidConfiguration);

  host->Signal(SIGKILL);
  EXPECT_EQ(host->Wait(), -SIGKILL);
  host = StartHost(hostDirectory, port);
  EXPECT_EQ(client->qor_cleanup_remote_resources(9), 0u);

  // A second object sees the same instances.
  std::unique_ptr<ICoreClient, CoreClientDeleter> other(CreateCoreClient());
  uint8_t clean = 7;
  EXPECT_EQ(other->qor_is_clean_shutdown(0, &clean), 0u);
  EXPECT_EQ(clean, 0);
  other.reset();

  host->Signal(SIGKILL);
  EXPECT_EQ(host->Wait(), -SIGKILL);
  EXPECT_EQ(client->qor_cleanup_remote_resources(9), QorHostStatus::NoSuchInstance);
  EXPECT_EQ(client->qor_cleanup_remote_resources(9), QorHostStatus::NoSuchInstance);
  EXPECT_EQ(client->qor_cleanup_remote_resources(0), 0u);

  EXPECT_EQ(client->qor_shutdown(), 0u);
  EXPECT_EQ(client->qor_cleanup_remote_resources(0), QorHostStatus::NoSuchInstance);
  // Initialised again after a shutdown.
  EXPECT_EQ(client->qor_initialize(), 1u);
  EXPECT_EQ(client->qor_shutdown(), 0u);
}

}  // namespace CoreClientRemoteTestNames
