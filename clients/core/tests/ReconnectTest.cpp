// One reconnect after a communication error: a server restarted on its port,
// one still down, one that fails again, two threads failing together, and a
// built-in server, which is never reconnected.

#include "clients/api/tests/RecordingStorageApi.h"
#include "clients/core/ReconnectingCall.h"
#include "clients/core/tests/CoreClientTestSupport.h"
#include "qor/HostStatus.h"
#include "qor/QorErrorCodes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ReconnectTestNames {

using namespace CoreClientTest;
using RemoteClientTest::ScriptedReply;
using RemoteClientTest::ScriptedRequest;

constexpr uint8_t kId = 17;

class ReconnectTest : public CoreClientFixture {
 protected:
  void Connect(uint32_t sockets = 1) {
    ASSERT_EQ(client->qor_connect(kId, "127.0.0.1", static_cast<uint32_t>(server.Port()), sockets), 0u);
    before = DescriptorOf(kId);
  }

  RestartableServer server;
  QorCoreClient::DescriptorPtr before;
};

TEST_F(ReconnectTest, ARestartedServerIsReconnectedWithTheSameClientId) {
  Connect();
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), 0u);
  server.Stop();
  server.Start();
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), 0u);
  const auto after = DescriptorOf(kId);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->ClientId, before->ClientId);
  EXPECT_NE(after->ConnectionId, before->ConnectionId);
  EXPECT_EQ(after->Port, before->Port);
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.SessionsSeen(), 2u);
  // The connection now in use stays: no further reconnect.
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), 0u);
  EXPECT_EQ(DescriptorOf(kId)->ConnectionId, after->ConnectionId);
}

TEST_F(ReconnectTest, AServerStillDownTakesTheInstanceAway) {
  Connect();
  server.Stop();
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), QorHostStatus::NoSuchInstance);
  EXPECT_EQ(DescriptorOf(kId), nullptr);
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), QorHostStatus::NoSuchInstance);
}

TEST_F(ReconnectTest, AServerThatFailsAgainAfterTheReconnectGives50) {
  server.SetScript([](const ScriptedRequest&) { return std::optional<std::vector<uint8_t>>(); });
  Connect();
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), QorDataStructs::QorRemotingGeneralCommunicationError);
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.SessionsSeen(), 2u);
  const auto after = DescriptorOf(kId);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->ClientId, before->ClientId);
  EXPECT_NE(after->ConnectionId, before->ConnectionId);
}

TEST_F(ReconnectTest, TwoThreadsFailingTogetherReconnectOnce) {
  // The first two requests are held until both have arrived, then both
  // connections are dropped; later requests are answered.
  std::mutex mutex;
  std::condition_variable arrived;
  int held = 0;
  server.SetScript([&](const ScriptedRequest& request) -> std::optional<std::vector<uint8_t>> {
    std::unique_lock lock(mutex);
    if (held >= 2) return ScriptedReply(request, 0);
    ++held;
    arrived.notify_all();
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return held >= 2; });
    return std::nullopt;
  });
  Connect(2);
  uint64_t results[2] = {99, 99};
  std::thread first([&] { results[0] = client->qor_cleanup_remote_resources(kId); });
  std::thread second([&] { results[1] = client->qor_cleanup_remote_resources(kId); });
  first.join();
  second.join();
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  EXPECT_EQ(held, 2);
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.SessionsSeen(), 2u);
  EXPECT_EQ(DescriptorOf(kId)->ClientId, before->ClientId);
}

TEST_F(ReconnectTest, ABuiltinServerAnswering50IsNotReconnected) {
  FlatApiTest::RecordingStorageApi builtin;
  builtin.Behaviour = [] { return uint64_t{QorDataStructs::QorRemotingGeneralCommunicationError}; };
  auto descriptor = std::make_shared<QorCoreClient::QorConnectioneDescriptor>();
  descriptor->InstanceId = kId;
  descriptor->StorageApi = &builtin;
  descriptor->IsBuiltinServer = true;
  {
    const auto hold = State().Registry.Lock().LockExclusive();
    State().Registry.Insert(descriptor);
  }
  EXPECT_EQ(client->qor_cleanup_remote_resources(kId), QorDataStructs::QorRemotingGeneralCommunicationError);
  EXPECT_EQ(builtin.Calls, (std::vector<std::string>{"CleanupRemoteResources"}));
  EXPECT_EQ(DescriptorOf(kId), descriptor);
  EXPECT_FALSE(State().Registry.Lock().IsWriteLocked());
  EXPECT_EQ(State().Registry.Lock().GetReaders(), 0u);
  {
    const auto hold = State().Registry.Lock().LockExclusive();
    State().Registry.Erase(kId);
  }
}

TEST_F(ReconnectTest, AnOperationThatThrowsLeavesNoHoldBehind) {
  Connect();
  EXPECT_THROW(QorCoreClient::ExecuteWithReconnect(State().Registry, kId,
                                                   [](const QorCoreClient::QorConnectioneDescriptor&) -> uint64_t {
                                                     throw std::runtime_error("operation failed");
                                                   }),
               std::runtime_error);
  // After a reconnect, on the repeat, too.
  int calls = 0;
  EXPECT_THROW(QorCoreClient::ExecuteWithReconnect(State().Registry, kId,
                                                   [&](const QorCoreClient::QorConnectioneDescriptor&) -> uint64_t {
                                                     if (++calls == 1) return 50;
                                                     throw std::runtime_error("repeat failed");
                                                   }),
               std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(State().Registry.Lock().IsWriteLocked());
  EXPECT_EQ(State().Registry.Lock().GetReaders(), 0u);
  EXPECT_EQ(client->qor_remove_instance(kId), 0u);
}

}  // namespace ReconnectTestNames
