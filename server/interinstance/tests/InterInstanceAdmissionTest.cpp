// Whom the inter-instance listener admits while its instance registry
// reloads slowly: a shared registry holds its records while it queries its
// table, and the listener's few io threads drive every socket.

#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/coordination/locks/ResourceLockReaderWriterEmpty.h"
#include "server/coordination/tests/CoordinationFakes.h"
#include "server/interinstance/tests/InterInstanceTestWiring.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/tests/StalledPeers.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "tests/fakes/FakeMetadataCache.h"
#include "tests/fakes/FakeRefCountLogService.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>

namespace InterInstanceAdmissionTest {

using namespace std::chrono_literals;
using QorCore::QorResourceLock::QorResourceLockServiceClient;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

constexpr uint8_t kListed = 5;
constexpr uint8_t kStranger = 9;
constexpr uint64_t kRefused = 51;

// A registry whose reload, once held, keeps its records locked (as a shared
// registry does while it queries its table) until the test releases it.
class SlowReloadRegistry : public QorTest::FakeInstanceInfoProvider {
 public:
  using FakeInstanceInfoProvider::FakeInstanceInfoProvider;

  std::vector<QorMisc::ServiceConfig> GetServiceConfigs() override {
    std::shared_lock records(records_);
    return FakeInstanceInfoProvider::GetServiceConfigs();
  }
  void ReloadServiceConfigs() override {
    std::unique_lock records(records_);
    {
      std::unique_lock gate(gateMutex_);
      if (holdNext_) {
        holdNext_ = false;
        held_ = true;
        gateChanged_.notify_all();
        gateChanged_.wait(gate, [this] { return released_; });
      }
    }
    FakeInstanceInfoProvider::ReloadServiceConfigs();
  }

  void HoldNextReload() {
    std::lock_guard gate(gateMutex_);
    holdNext_ = true;
  }
  bool WaitUntilHeld() {
    std::unique_lock gate(gateMutex_);
    return QorTest::WaitFor(gateChanged_, gate, [this] { return held_; });
  }
  void Release() {
    std::lock_guard gate(gateMutex_);
    released_ = true;
    gateChanged_.notify_all();
  }

 private:
  std::shared_mutex records_;
  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  bool holdNext_ = false;
  bool held_ = false;
  bool released_ = false;
};

// The handshake's answer, or nothing when none came within the socket's
// patience.
std::optional<uint64_t> Greet(int port, uint8_t serviceId, uint8_t seed) {
  RemotingTest::RawSocket socket(port);
  if (!socket.Connected()) return std::nullopt;
  return socket.Handshake(RemotingTest::SessionOf(seed), serviceId);
}

TEST(InterInstanceAdmissionTest, ASlowRegistryReloadHoldsUpNoHandshakeAndAdmitsTheSamePeers) {
  auto registry = std::make_shared<SlowReloadRegistry>(1);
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
  registry->SetStored({{static_cast<uint32_t>(port), "127.0.0.1", kListed}});
  registry->ReloadServiceConfigs();
  rig.Listen(port);
  const int reloadsBefore = registry->reloads;

  // A stranger's refused handshake starts a reload, which hangs.
  registry->HoldNextReload();
  EXPECT_EQ(Greet(port, kStranger, 1), std::optional<uint64_t>(kRefused));
  ASSERT_TRUE(registry->WaitUntilHeld());

  // Meanwhile the listed peer is greeted and answered, again and again, more
  // sockets than there are io threads, and strangers are refused.
  auto others = std::async(std::launch::async, [port] {
    bool all = true;
    for (uint8_t i = 0; i < 8; ++i) {
      all = RemotingTest::FreshClientIsAnswered(port, Wire::GetServiceVersion, kListed) && all;
      all = Greet(port, kStranger, static_cast<uint8_t>(10 + i)) == std::optional<uint64_t>(kRefused) && all;
    }
    return all;
  });
  const bool served = others.wait_for(RemotingTest::Patience * 3) == std::future_status::ready;
  EXPECT_TRUE(served) << "sockets waited for the registry's reload";
  // The stranger is listed from now on: the reload in progress finds it.
  registry->SetStored({{static_cast<uint32_t>(port), "127.0.0.1", kListed}, {1, "127.0.0.1", kStranger}});
  registry->Release();
  EXPECT_TRUE(others.get());

  // Once the reload is done the stranger is a listed peer like any other.
  EXPECT_TRUE(QorTest::Eventually([&] { return Greet(port, kStranger, 30) == std::optional<uint64_t>(0); }));
  // Refusals within the reload interval did not queue more reloads.
  EXPECT_LE(registry->reloads - reloadsBefore, 2);
  rig.Listener.reset();
}

}  // namespace InterInstanceAdmissionTest
