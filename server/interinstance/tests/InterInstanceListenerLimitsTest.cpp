// The inter-instance listener under listed peers that stall or drip their
// requests: fresh clients are answered throughout, and the stalled sockets
// are closed at their deadline.

#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/coordination/locks/ResourceLockReaderWriterEmpty.h"
#include "server/coordination/messages/ClientId.h"
#include "server/coordination/tests/CoordinationFakes.h"
#include "server/foundation/ServiceContext.h"
#include "server/interinstance/InterInstanceCommunicationServer.h"
#include "server/interinstance/InterInstanceCommunicationService.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/tests/StalledPeers.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/interinstance/tests/InterInstanceTestWiring.h"
#include "tests/fakes/FakeMetadataCache.h"
#include "tests/fakes/FakeRefCountLogService.h"
#include "tests/fakes/ServiceContextBuilder.h"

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
  QorCore::ServiceContext services;
  QorTest::ServiceContextBuilder build(services);
  auto registry = build.Install<QorTest::FakeInstanceInfoProvider>(1);
  build.Install<QorTest::FakeRefCountLogService>();
  build.Install<QorTest::FakeMetadataCache>();
  build.LockClient(48, QorResourceLockServiceClient::SingleInstance, [](uint32_t, QorMisc::IInstanceInfoProvider*) {
    return std::make_unique<QorTest::RecordingLockBackEnd>(std::make_shared<QorTest::RecordingLockBackEnd::Shared>());
  });
  services.ResourceLockReaderWriter = std::make_shared<::QorResourceLock::ResourceLockReaderWriterEmpty>();
  services.ResourceLockContainer =
      std::make_shared<::QorResourceLock::ResourceLockContainer>(*services.ResourceLockReaderWriter, 100);
  QorTest::InstallInterInstance(services, 1);
  const int port = RemotingTest::FreePort();
  // The peers come from a listed instance's address, so they are admitted.
  registry->SetStored({{static_cast<uint32_t>(port), "127.0.0.1", kListedPeer}});
  registry->ReloadServiceConfigs();
  QorRemoteServer::Remoting::ListenerLimits limits;
  limits.Transfers.Base = kDeadline;
  auto server = std::make_shared<QorCore::InterInstanceCommunication::InterInstanceCommunicationServer>(
      port, QorTest::ListenerServicesOf(services), "127.0.0.1", limits);
  services.InterInstanceCommunicationServer = server;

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
  services.InterInstanceCommunicationServer.reset();
  server.reset();
}

}  // namespace InterInstanceListenerLimitsTest
