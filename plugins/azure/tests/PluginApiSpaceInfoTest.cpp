// The space-info slot of the cloud plug-in as the server uses it: the
// retriever it hands out, beside the datastore factory of the datastore slot,
// counts the configured container at its start and again each minute on the
// second scheduler, holds writes to the configured capacity, and counts no
// more once stopped.

#include "qor/StatisticsSnapshot.h"
#include "plugins/azure/PluginApi.h"
#include "plugins/azure/tests/CloudPluginTestSupport.h"
#include "plugins/common/interfaces/ISpaceInfoRetriever.h"
#include "server/config/JsonServiceConfigurationProvider.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/tests/FakeClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <cstring>

namespace PluginApiSpaceInfoTest {

uint64_t SpaceCounter(const QorMisc::StatisticsSnapshot& snapshot, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&snapshot) + offset, sizeof(value));
  return value;
}

class CloudSpaceInfoSlotTest : public QorCloudPluginTest::CloudFactoryTest {
 protected:
  void SetUp() override {
    CloudFactoryTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string root = directory_.Path().string();
    const std::string json = R"({"instanceInfoDbPath": ")" + root + R"(/instance.db", "datastoreContainerName": ")" +
                             container_ + R"(", "activeDatastoresStoragePath": ")" + root +
                             R"(/active", "datastoresStorageType": 2, "maxAzureStorageSize": 10240})";
    provider_ = std::make_shared<QorMisc::JsonServiceConfigurationProvider>(uint8_t{3}, json.c_str());
    provider_->Reload();
    services_.Host.SecondScheduler = std::make_shared<QorMisc::ScheduledCall>(clock_);
  }
  void TearDown() override {
    space_.reset();
    services_.Host.Datastores.Unbind();
    factory_.reset();
    services_.Host.SecondScheduler.reset();
    CloudFactoryTest::TearDown();
  }

  // Capacity, free, used and used again, as the statistics carry them.
  std::vector<uint64_t> SpaceCounters(QorMisc::ISpaceInfoRetriever& space) {
    QorMisc::StatisticsSnapshot snapshot{};
    space.FillStatistics(snapshot);
    return {SpaceCounter(snapshot, 176), SpaceCounter(snapshot, 184), SpaceCounter(snapshot, 192),
            SpaceCounter(snapshot, 200)};
  }

  QorTest::FakeClock clock_;
  std::shared_ptr<QorMisc::JsonServiceConfigurationProvider> provider_;
  QorAzure::PluginApi api_;
  std::shared_ptr<QorCore::IDatastoreFactory> factory_;
  std::shared_ptr<QorMisc::ISpaceInfoRetriever> space_;
};

TEST_F(CloudSpaceInfoSlotTest, TheSlotsRetrieverCountsTheConfiguredContainerEachMinuteUntilStopped) {
  // As the server does: the retriever first, the factory it counts through
  // bound once built.
  std::shared_ptr<QorMisc::ISpaceInfoRetriever>& space = space_;
  api_.CreateSpaceInfoRetriever(space, provider_.get(), services_.Plugin());
  ASSERT_NE(space, nullptr);
  api_.CreateDatastoreFactory(factory_, provider_.get(), services_.Plugin());
  services_.Host.Datastores.Bind(*factory_);
  client_->CreatePageBlob(container_, "a", 4096);

  space->StartPeriodicUpdate();
  EXPECT_EQ(space->GetUsedSpace(), 4096u) << "counted at the start";
  EXPECT_TRUE(space->HasFreeSpace());
  EXPECT_EQ(SpaceCounters(*space), (std::vector<uint64_t>{10240, 6144, 4096, 4096}));

  // A minute later the recount sees the new blob: the capacity is reached.
  client_->CreatePageBlob(container_, "b", 6144);
  ASSERT_TRUE(clock_.AdvanceAndSettle(60'000 * QorTest::FakeClock::kMs));
  EXPECT_EQ(space->GetUsedSpace(), 10240u);
  EXPECT_FALSE(space->HasFreeSpace()) << "exactly the capacity is full";
  EXPECT_EQ(SpaceCounters(*space), (std::vector<uint64_t>{10240, 0, 10240, 10240}));

  // Stopped, it counts no more.
  space->StopPeriodicUpdate();
  client_->DeleteBlob(container_, "b");
  // Past the time the recount was due, the scheduler runs out of work; a
  // recount still scheduled would have run by then.
  QorTest::SyncPoints points;
  points.Arm("ScheduledCall::Idle");
  clock_.Advance(120'000 * QorTest::FakeClock::kMs);
  EXPECT_TRUE(
      QorTest::Eventually([&] { return points.Hits("ScheduledCall::Idle") >= 1 || space->GetUsedSpace() != 10240u; }));
  EXPECT_EQ(space->GetUsedSpace(), 10240u);
}

}  // namespace PluginApiSpaceInfoTest
