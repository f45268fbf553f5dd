// The inter-instance listener under listed peers that stall or drip their
// requests: fresh clients are answered throughout, and the stalled sockets
// are closed at their deadline.

#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/coordination/locks/ResourceLockReaderWriterEmpty.h"
#include "server/coordination/messages/ClientId.h"
#include "server/coordination/tests/CoordinationFakes.h"
#include "server/interinstance/InterInstanceCommunicationServer.h"
#include "server/interinstance/InterInstanceCommunicationService.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/tests/StalledPeers.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/interinstance/tests/InterInstanceTestWiring.h"
#include "tests/fakes/FakeMetadataCache.h"
#include "tests/fakes/FakeRefCountLogService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

namespace InterInstanceListenerLimitsTest {

using namespace std::chrono_literals;
using QorCore::QorResourceLock::QorResourceLockServiceClient;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

constexpr uint8_t kListedPeer = 5;

TEST(InterInstanceListenerLimitsTest, StalledAndDrippingRequestsLockNobodyOutAndLoseTheirSockets) {
  constexpr auto kDeadline = 4s;
  // Each service after what it uses, so that each ends before it.
  auto registry = std::make_shared<QorTest::FakeInstanceInfoProvider>(1);
  QorTest::FakeRefCountLogService refCountLogs;
  QorTest::FakeMetadataCache cache;
  QorResourceLockServiceClient locks(QorCore::QorResourceLock::QorResourceLockServiceClientServices{registry.get()}, 48,
                                     [](uint32_t, QorMisc::IInstanceInfoProvider*) {
                                       return std::make_unique<QorTest::RecordingLockBackEnd>(
                                           std::make_shared<QorTest::RecordingLockBackEnd::Shared>());
                                     });
  locks.SwitchToSingleInstanceMode();
  ::QorResourceLock::ResourceLockReaderWriterEmpty mirror;
  ::QorResourceLock::ResourceLockContainer lockTable(mirror, 100);
  QorTest::InterInstanceRig rig(1, {*registry, locks, lockTable, cache, &refCountLogs});
  const int port = RemotingTest::FreePort();
  // The peers come from a listed instance's address, so they are admitted.
  registry->SetStored({{static_cast<uint32_t>(port), "127.0.0.1", kListedPeer}});
  registry->ReloadServiceConfigs();
  QorRemoteServer::Remoting::ListenerLimits limits;
  limits.Transfers.Base = kDeadline;
  rig.Listen(port, "127.0.0.1", limits);

  const size_t count = 4 * QorCore::InterInstanceCommunication::InterInstanceCommunicationServer::IoThreadsCount;
  RemotingTest::StalledPeers peers(port, count, Wire::NotifyOtherInstanceStarted, sizeof(Wire::ClientId), kListedPeer,
                                   1s);
  int probes = 0;
  const auto longest = peers.ProbeUntilAllClosed(
      [&] { return RemotingTest::FreshClientIsAnswered(port, Wire::GetServiceVersion, kListedPeer); },
      kDeadline + RemotingTest::Patience, &probes);
  std::cout << "fresh clients: " << probes << ", the slowest answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms" << std::endl;
  // Milliseconds when the machine is quiet; the bound leaves room for a loaded one.
  EXPECT_LT(longest, 3s);
  EXPECT_EQ(peers.Look(), peers.Count());
  EXPECT_GE(peers.FirstClose(), kDeadline - 500ms);
  EXPECT_LT(peers.LastClose(), kDeadline + RemotingTest::Patience / 2);
  rig.Listener.reset();
}

}  // namespace InterInstanceListenerLimitsTest
