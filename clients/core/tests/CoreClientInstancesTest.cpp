// Instances through the core client object: objects that share them, remote
// connections to scripted servers (connect, replace, fail, remove) and
// built-in servers started through qor_local_server (plug-ins next to the
// test binary).

#include "clients/core/tests/CoreClientTestSupport.h"
#include "qor/HostStatus.h"
#include "qor/LocalServerExports.h"
#include "qor/RemoteClientExports.h"
#include "server/foundation/errors/Assert.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

namespace CoreClientInstancesTestNames {

using namespace CoreClientTest;

// Requests (operation 72, CleanupRemoteResources) a scripted server received.
size_t CleanupRequests(RestartableServer& server) {
  // Requests() gives the whole record since the server object was built, so the count is
  // cumulative: a second cleanup on the same server makes it 2, not 1.
  size_t count = 0;
  for (const auto& request : server.Requests()) count += request.Header.Operation == 72 ? 1 : 0;
  return count;
}

// TearDown runs after the locals of a test body are gone. A test that leaves remote ids registered
// therefore also checks that qor_shutdown returns 0 once the scripted servers have closed.
class CoreClientInstancesTest : public CoreClientFixture {};

TEST_F(CoreClientInstancesTest, ObjectsShareInstancesAndDestroyingOneStopsNothing) {
  RestartableServer low, high;
  // The expected result is 1 here, whereas the other calls of these tests report success as 0.
  ASSERT_EQ(client->qor_initialize(), 1u);
  auto other = MakeClient();
  // Ids 0 and 255 are the two ends of the uint8_t range.
  ASSERT_EQ(other->qor_connect(0, "127.0.0.1", static_cast<uint32_t>(low.Port()), 1), 0u);
  ASSERT_EQ(client->qor_connect(255, "127.0.0.1", static_cast<uint32_t>(high.Port()), 1), 0u);

  // Each id reaches its own server, whichever object connected it.
  EXPECT_EQ(client->qor_cleanup_remote_resources(0), 0u);
  // Id 0 was connected by `other` and is used through `client`, id 255 the other way round. A
  // registry kept per object would fail both calls.
  EXPECT_EQ(other->qor_cleanup_remote_resources(255), 0u);
  EXPECT_EQ(CleanupRequests(low), 1u);
  EXPECT_EQ(CleanupRequests(high), 1u);

  // The registry and the runtime hang on the process-wide State(), not on the object, so both ids
  // must outlive the object that connected one of them.
  other.reset();
  EXPECT_EQ(RegisteredInstances(), 2u);
  EXPECT_TRUE(State().Runtime.IsInitialized());
  EXPECT_EQ(client->qor_cleanup_remote_resources(0), 0u);
  EXPECT_EQ(CleanupRequests(low), 2u);
  EXPECT_EQ(DescriptorOf(1), nullptr);
}

TEST_F(CoreClientInstancesTest, UnknownIdsAreNotAFailureToRemoveAndUnmappedElsewhere) {
  // 7 is neither of the two answers, so the check at the end shows that a refused call leaves the
  // output alone.
  uint8_t clean = 7;
  // Removing an id that was never registered succeeds, so a host may remove without asking first.
  EXPECT_EQ(client->qor_remove_instance(4), 0u);
  EXPECT_EQ(client->qor_cleanup_remote_resources(4), QorHostStatus::NoSuchInstance);
  EXPECT_EQ(client->qor_update_configuration(4, "{}"), QorHostStatus::NoSuchInstance);
  EXPECT_EQ(client->qor_is_clean_shutdown(4, &clean), QorHostStatus::NoSuchInstance);
  EXPECT_EQ(clean, 7);
}

TEST_F(CoreClientInstancesTest, ASecondConnectDisconnectsTheFirstAndTakesANewClientId) {
  RestartableServer first, second;
  ASSERT_EQ(client->qor_connect(3, "127.0.0.1", static_cast<uint32_t>(first.Port()), 1), 0u);
  // The pointer is kept across the second connect: the old ids and the old handle are compared
  // with the new ones further down.
  const auto before = DescriptorOf(3);
  ASSERT_NE(before, nullptr);
  EXPECT_FALSE(before->IsBuiltinServer);
  EXPECT_EQ(before->Host, "127.0.0.1");
  EXPECT_EQ(before->Port, static_cast<uint32_t>(first.Port()));
  EXPECT_FALSE(before->ClientId.IsNil());
  EXPECT_FALSE(before->ConnectionId.IsNil());
  // The high four bits of byte 6 hold a UUID's version: a byte of 0x4A shifted right by 4 gives 4.
  EXPECT_EQ(before->ClientId.Bytes[6] >> 4, 4);  // version 4

  // The port and the connection count both differ from the first call, so the descriptor shows
  // whether the new arguments were stored.
  ASSERT_EQ(client->qor_connect(3, "127.0.0.1", static_cast<uint32_t>(second.Port()), 2), 0u);
  const auto after = DescriptorOf(3);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after->ClientId, before->ClientId);
  EXPECT_NE(after->ConnectionId, before->ConnectionId);
  EXPECT_EQ(after->ConnectionsCount, 2u);
  // The first handle is no live connection any more.
  EXPECT_EQ(Disconnect(before->StorageApi), 8u);
  EXPECT_EQ(client->qor_cleanup_remote_resources(3), 0u);
  // The id now leads to the second server alone: the cleanup request adds 1 there and nothing at
  // the first.
  EXPECT_EQ(CleanupRequests(first), 0u);
  EXPECT_EQ(CleanupRequests(second), 1u);
}

TEST_F(CoreClientInstancesTest, AFailedConnectLeavesTheIdWithoutDescriptor) {
  RestartableServer server;
  ASSERT_EQ(client->qor_connect(5, "127.0.0.1", static_cast<uint32_t>(server.Port()), 1), 0u);
  const auto old = DescriptorOf(5);
  // The arguments are valid this time; the connect fails because nothing listens on the port.
  const QorTest::ClosedPort closed;
  EXPECT_EQ(client->qor_connect(5, "127.0.0.1", closed.Port(), 1), QorHostStatus::ConnectFailed);
  // The earlier connection is given up even though its replacement failed. There is no falling
  // back to the first server, and its handle is dead as well.
  EXPECT_EQ(DescriptorOf(5), nullptr);
  EXPECT_EQ(Disconnect(old->StorageApi), 8u);
  EXPECT_EQ(client->qor_cleanup_remote_resources(5), QorHostStatus::NoSuchInstance);

  // Arguments Connect refuses fail the same way; a port beyond i32 does not
  // wrap into a valid one.
  EXPECT_EQ(client->qor_connect(5, "127.0.0.1", 0xFFFFFFFFu, 1), QorHostStatus::ConnectFailed);
  // As a signed 32-bit number this connection count would be -2147483647; it must be refused, not
  // converted.
  EXPECT_EQ(client->qor_connect(5, "127.0.0.1", static_cast<uint32_t>(server.Port()), 0x80000001u),
            QorHostStatus::ConnectFailed);
  EXPECT_EQ(client->qor_connect(5, "127.0.0.1", static_cast<uint32_t>(server.Port()), 0), QorHostStatus::ConnectFailed);
  // A null host has a status of its own and is not reported as a failed connect.
  EXPECT_EQ(client->qor_connect(5, nullptr, static_cast<uint32_t>(server.Port()), 1), QorHostStatus::InvalidParameter);
  EXPECT_EQ(RegisteredInstances(), 0u);
}

TEST_F(CoreClientInstancesTest, BuiltinServersStartRestartAndFailCleanly) {
  QorTest::TempDirectory first, second;
  // The text is kept in a variable because the descriptor must hold it unchanged and the restart
  // uses it again.
  const auto json = BuiltinConfiguration(first.Path());
  ASSERT_EQ(client->qor_start_builtin_server(0, json.c_str()), 0u);
  ASSERT_EQ(client->qor_start_builtin_server(255, BuiltinConfiguration(second.Path()).c_str()), 0u);
  const auto started = DescriptorOf(0);
  ASSERT_NE(started, nullptr);
  EXPECT_TRUE(started->IsBuiltinServer);
  EXPECT_EQ(started->JsonConfiguration, json);
  // A built-in server has a client id but no connection, so its connection id stays nil, unlike
  // that of a remote instance.
  EXPECT_TRUE(started->ConnectionId.IsNil());
  EXPECT_FALSE(started->ClientId.IsNil());
  // Starting from 7, the expected 0 proves that the call wrote its answer.
  uint8_t clean = 7;
  EXPECT_EQ(client->qor_is_clean_shutdown(255, &clean), 0u);
  EXPECT_EQ(clean, 0);

  // A restart stops the running server first.
  ASSERT_EQ(client->qor_start_builtin_server(0, json.c_str()), 0u);
  const auto restarted = DescriptorOf(0);
  EXPECT_NE(restarted->ClientId, started->ClientId);
  // Stopping the replaced server's handle gives 8, the same code a replaced remote handle gives on
  // Disconnect.
  EXPECT_EQ(StopServer(started->StorageApi), 8u);

  // A failed start reports its status and leaves no server for the id.
  const uint64_t failed = client->qor_start_builtin_server(0, "{ not json");
  EXPECT_NE(failed, 0u);
  EXPECT_EQ(DescriptorOf(0), nullptr);
  // The running server was stopped before the new start failed, so the handle from the restart is
  // dead too.
  EXPECT_EQ(StopServer(restarted->StorageApi), 8u);
  EXPECT_EQ(client->qor_start_builtin_server(0, nullptr), QorHostStatus::InvalidParameter);

  // Id 0 went with the failed start, so 255 is the last one. It is removed here because the
  // directories are locals of this body and go before TearDown shuts the client down.
  EXPECT_EQ(client->qor_remove_instance(255), 0u);
  EXPECT_EQ(RegisteredInstances(), 0u);
}

TEST_F(CoreClientInstancesTest, AnIdKeepsItsKindUntilRemoved) {
  QorTest::TempDirectory directory;
  RestartableServer server;
  ASSERT_EQ(client->qor_start_builtin_server(1, BuiltinConfiguration(directory.Path()).c_str()), 0u);
  ASSERT_EQ(client->qor_connect(2, "127.0.0.1", static_cast<uint32_t>(server.Port()), 1), 0u);
  const auto builtin = DescriptorOf(1);
  const auto remote = DescriptorOf(2);

  // A call of the wrong kind is a broken precondition: it throws through the interface instead of
  // returning a status.
  EXPECT_THROW(client->qor_connect(1, "127.0.0.1", static_cast<uint32_t>(server.Port()), 1), AssertionFailedException);
  EXPECT_THROW(client->qor_start_builtin_server(2, BuiltinConfiguration(directory.Path()).c_str()),
               AssertionFailedException);
  // Nothing changed, and the write hold was given back.
  EXPECT_EQ(DescriptorOf(1), builtin);
  // Comparing the pointers shows that the very same descriptors are still registered, not equal
  // new ones.
  EXPECT_EQ(DescriptorOf(2), remote);
  EXPECT_FALSE(State().Registry.Lock().IsWriteLocked());

  // Removal frees the id for either kind, so the remote connect that was refused above now
  // succeeds.
  EXPECT_EQ(client->qor_remove_instance(1), 0u);
  ASSERT_EQ(client->qor_connect(1, "127.0.0.1", static_cast<uint32_t>(server.Port()), 1), 0u);
  EXPECT_FALSE(DescriptorOf(1)->IsBuiltinServer);
}

}  // namespace CoreClientInstancesTestNames
