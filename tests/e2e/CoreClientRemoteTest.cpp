// The core client as a host loads it (qor_core_client and its two exports)
// with a remote qor_server that is killed and restarted on its port, and a
// built-in server beside it; and what a flush reports about records the
// killed server had not committed yet.

#include "qor/CoreClientExports.h"
#include "qor/HostStatus.h"
#include "qor/QorErrorCodes.h"
#include "server/host/DefaultConfiguration.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/HostProcess.h"
#include "tests/support/CoreClientCall.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

constexpr uint8_t kRemoteId = 9;
constexpr uint32_t kRecordSize = 4096;

// Records no other test writes: `seed` makes them distinct.
std::vector<uint8_t> Records(uint32_t count, uint32_t seed) {
  std::vector<uint8_t> data(static_cast<size_t>(count) * kRecordSize);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>((i * 131 + seed * 7919 + (i / kRecordSize) * 17) ^ (i >> 9));
  }
  return data;
}

using RecordCall = QorTest::CoreClientCall;

class UnflushedRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = RemotingTest::FreePort();
    host = StartHost(hostDirectory, port);
    ASSERT_EQ(client->qor_initialize(), 1u);
    ASSERT_EQ(client->qor_connect(kRemoteId, "127.0.0.1", static_cast<uint32_t>(port), 2), 0u);
  }
  void TearDown() override { EXPECT_EQ(client->qor_shutdown(), 0u); }

  void RestartServer() {
    host->Signal(SIGKILL);
    EXPECT_EQ(host->Wait(), -SIGKILL);
    host = StartHost(hostDirectory, port);
  }
  // Ids of the records written, with every status 0.
  std::vector<uint64_t> Write(const std::vector<uint8_t>& data) {
    RecordCall call(data.size() / kRecordSize);
    EXPECT_EQ(client->qor_write_records(kRemoteId, data.data(), call.Ids.data(), 2, kRecordSize,
                                        static_cast<uint32_t>(call.Ids.size()), nullptr, &RecordCall::Done, &call,
                                        nullptr, &call.Aggregate, call.Statuses.data()),
              0u);
    EXPECT_TRUE(call.Wait());
    EXPECT_TRUE(call.AllSucceeded());
    return call.Ids;
  }
  // Whether every record of `ids` reads back as `expected`.
  bool ReadsBack(const std::vector<uint64_t>& ids, const std::vector<uint8_t>& expected) {
    RecordCall call(ids.size());
    call.Ids = ids;
    std::vector<uint8_t> data(expected.size(), 0xCC);
    EXPECT_EQ(client->qor_read_records(kRemoteId, data.data(), call.Ids.data(), kRecordSize,
                                       static_cast<uint32_t>(ids.size()), nullptr, &RecordCall::Done, &call, nullptr,
                                       &call.Aggregate, call.Statuses.data()),
              0u);
    EXPECT_TRUE(call.Wait());
    return call.AllSucceeded() && data == expected;
  }

  QorTest::TempDirectory hostDirectory;
  int port = 0;
  std::unique_ptr<HostProcess> host;
  std::unique_ptr<ICoreClient, CoreClientDeleter> client{CreateCoreClient()};
};

// The server is killed with records written but not flushed: the reconnect
// (inside the flush, or inside a later write) must not let the flush report
// them durable. The failed flush settles the loss: the records written again
// are flushed and read back.
TEST_F(UnflushedRecordsTest, AFlushAfterTheServerLostUnflushedRecordsFailsOnceAndTheRewriteIsDurable) {
  for (const bool reconnectInWrite : {false, true}) {
    SCOPED_TRACE(reconnectInWrite ? "reconnect in a write" : "reconnect in the flush");
    const uint32_t seed = reconnectInWrite ? 10 : 20;
    const auto lost = Records(3, seed);
    const auto later = Records(2, seed + 1);
    const auto firstIds = Write(lost);
    RestartServer();
    std::vector<uint64_t> laterIds;
    if (reconnectInWrite) laterIds = Write(later);
    EXPECT_EQ(client->qor_flush(kRemoteId), QorHostStatus::CommunicationFailed);
    // They really are gone: a flush that succeeded would have lied.
    EXPECT_FALSE(ReadsBack(firstIds, lost));

    const auto lostIds = Write(lost);
    if (reconnectInWrite) laterIds = Write(later);
    EXPECT_EQ(client->qor_flush(kRemoteId), 0u);
    RestartServer();
    EXPECT_TRUE(ReadsBack(lostIds, lost));
    if (reconnectInWrite) {
      EXPECT_TRUE(ReadsBack(laterIds, later));
    }
  }
}

// A reconnect with nothing unflushed, before anything was written or after a
// flush, leaves the flush as it was: the flushed records survive the kill.
TEST_F(UnflushedRecordsTest, AReconnectWithNothingUnflushedKeepsTheFlushSuccessful) {
  RestartServer();
  EXPECT_EQ(client->qor_flush(kRemoteId), 0u);
  const auto data = Records(3, 30);
  const auto ids = Write(data);
  EXPECT_EQ(client->qor_flush(kRemoteId), 0u);
  RestartServer();
  EXPECT_EQ(client->qor_flush(kRemoteId), 0u);
  EXPECT_TRUE(ReadsBack(ids, data));
}

}  // namespace CoreClientRemoteTestNames
