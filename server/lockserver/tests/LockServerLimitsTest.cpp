// The lock server's listener under peers that stall or drip their requests:
// fresh clients are answered throughout, and the stalled sockets are closed
// at their deadline.

#include "server/lockserver/LockServer.h"
#include "server/coordination/messages/ResourceLockRequest.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/tests/StalledPeers.h"
#include "server/remoting/wire/RemoteOperationType.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

namespace LockServerLimitsTest {

using namespace std::chrono_literals;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

TEST(LockServerLimitsTest, StalledAndDrippingRequestsLockNobodyOutAndLoseTheirSockets) {
  constexpr auto kDeadline = 4s;
  QorLockServer::LockServerOptions options;
  options.Port = RemotingTest::FreePort();
  options.Limits.Transfers.Base = kDeadline;
  QorLockServer::LockServer server(options, [] {});
  // As many of each as the lock server has io threads, four times over.
  RemotingTest::StalledPeers peers(options.Port, 4 * options.IoThreads, Wire::TryLockResource,
                                   sizeof(Wire::QorResourceLock::ResourceLockRequest), 3, 1s);
  int probes = 0;
  const auto longest = peers.ProbeUntilAllClosed(
      [&] { return RemotingTest::FreshClientIsAnswered(options.Port, Wire::GetServiceVersion, 4); },
      kDeadline + RemotingTest::Patience, &probes);
  std::cout << "fresh clients: " << probes << ", the slowest answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms" << std::endl;
  // Milliseconds when the machine is quiet; the bound leaves room for a loaded one.
  EXPECT_LT(longest, 3s);
  EXPECT_EQ(peers.Look(), peers.Count());
  EXPECT_GE(peers.FirstClose(), kDeadline - 500ms);
  EXPECT_LT(peers.LastClose(), kDeadline + RemotingTest::Patience / 2);
}

}  // namespace LockServerLimitsTest
