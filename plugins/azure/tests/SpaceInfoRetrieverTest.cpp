/*
 * Checks where the space retriever takes its used and free space from: the running total in the
 * statistics until a container count has succeeded, and that count from then on. The fixture gives
 * the retriever a JSON capacity, a settable byte total and a late-bound datastore factory, and
 * tests change the first two while a retriever exists. A factory made by the fixture sends its
 * requests through a counting transport, so a test can show that a question was answered without
 * one. Tests that count the container start that factory before they call Update.
 */
#include "plugins/azure/AzureDatastoreFactory.h"
#include "plugins/azure/SpaceInfoRetriever.h"
#include "plugins/azure/tests/CloudPluginTestSupport.h"
#include "server/config/JsonServiceConfigurationProvider.h"
#include "tests/support/LogCapture.h"
#include "tests/fakes/FakeDatastoreFactory.h"
#include "tests/fakes/SessionStatsOnly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace {

// Reports a fixed running total of datastore bytes.
class DatastoreBytesOnly : public QorTest::SessionStatsOnly {
 public:
  void GetSnapshot(QorMisc::StatisticsSnapshot& snapshot) const override {
    snapshot.Counter(QorMisc::StatisticsCounter::DatastoreBytes) = datastoreBytes;
  }
  uint64_t datastoreBytes = 0;
};

// Counts a request before passing it to the real transport, so one that throws is counted too. The
// counter is atomic, so sends from several threads are not lost.
class CountingTransport : public QorAzureStorage::IHttpTransport {
 public:
  QorAzureStorage::HttpResponse Send(const QorAzureStorage::HttpRequest& request) override {
    ++requests;
    return real_.Send(request);
  }
  std::atomic<int> requests{0};

 private:
  QorAzureStorage::CurlHttpTransport real_;
};

// Reads by byte offset rather than by field, so the tests pin the layout of the snapshot as well
// as its values. The offset must leave at least eight bytes before the end of the structure.
uint64_t At(const QorMisc::StatisticsSnapshot& snapshot, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&snapshot) + offset, sizeof(value));
  return value;
}

class CloudSpaceInfoTest : public QorCloudPluginTest::CloudFactoryTest {
 protected:
  void SetUp() override {
    CloudFactoryTest::SetUp();
    // The factory's services and Space() point at the same statistics object.
    services_.StatService = &statistics_;
    SetCapacity(10000);
  }
  void TearDown() override {
    datastores_.Unbind();
    CloudFactoryTest::TearDown();
  }
  // A retriever that already exists sees the new capacity, so tests may call this between two
  // questions.
  void SetCapacity(uint64_t capacity) {
    const std::string json = R"({"maxAzureStorageSize": )" + std::to_string(capacity) + "}";
    provider_.SetJsonConfiguration(json.c_str());
    provider_.Reload();
  }
  void UseFactory(std::shared_ptr<QorCore::IDatastoreFactory> factory) {
    // The old binding goes before the assignment can release the old factory, so it never refers
    // to a destroyed object.
    datastores_.Unbind();
    factory_ = std::move(factory);
    datastores_.Bind(*factory_);
  }
  void StartFactory() {
    UseFactory(std::make_shared<QorAzure::AzureDatastoreFactory>(configuration_, container_, 3, services_.Factory(),
                                                                 transport_));
  }
  QorAzure::CloudSpaceInfoServices Space() {
    return {.Configuration = provider_,
            .Scheduler = *services_.Host.SecondScheduler,
            .Datastores = datastores_,
            .Statistics = &statistics_};
  }

  QorMisc::JsonServiceConfigurationProvider provider_{uint8_t{3}, "{}"};
  std::shared_ptr<QorCore::IDatastoreFactory> factory_;
  QorMisc::LateBound<QorCore::IDatastoreFactory> datastores_;
  DatastoreBytesOnly statistics_;
  std::shared_ptr<CountingTransport> transport_ = std::make_shared<CountingTransport>();
};

}  // namespace

TEST_F(CloudSpaceInfoTest, BeforeTheFirstCountTheStatisticsTotalIsTheUsedSpace) {
  struct Case {
    uint64_t capacity;
    uint64_t datastoreBytes;
    bool free;
  };
  // A total equal to the capacity already counts as full. With 12000 of 10000 the free space must
  // be 0: the unsigned subtraction would otherwise wrap to a huge number. A capacity of 0 leaves
  // no room even with nothing stored.
  const Case cases[] = {{10000, 5000, true}, {10000, 10000, false}, {10000, 12000, false}, {0, 0, false}};
  QorAzure::SpaceInfoRetriever space(Space());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.datastoreBytes << " of " << c.capacity);
    SetCapacity(c.capacity);
    statistics_.datastoreBytes = c.datastoreBytes;
    EXPECT_EQ(space.HasFreeSpace(), c.free);
    QorMisc::StatisticsSnapshot snapshot{};
    space.FillStatistics(snapshot);
    EXPECT_EQ(At(snapshot, 176), c.capacity);
    EXPECT_EQ(At(snapshot, 184), c.datastoreBytes < c.capacity ? c.capacity - c.datastoreBytes : 0u);
    // Without a count, offsets 192 and 200 hold the same number. After a count, 192 follows the
    // container instead, as the next test shows.
    EXPECT_EQ(At(snapshot, 192), c.datastoreBytes);
    EXPECT_EQ(At(snapshot, 200), c.datastoreBytes);
  }
}

TEST_F(CloudSpaceInfoTest, TheCountOfTheContainerReplacesTheStatisticsAndSurvivesAFailedListing) {
  StartFactory();
  client_->CreatePageBlob(container_, "a", 4096);
  client_->CreatePageBlob(container_, "b", 1024);
  // A total of 1 cannot be mistaken for the count, 4096 + 1024 = 5120, so the check after Update
  // proves which source was used.
  statistics_.datastoreBytes = 1;
  QorAzure::SpaceInfoRetriever space(Space());
  space.Update();
  EXPECT_EQ(space.GetUsedSpace(), 5120u);

  SetCapacity(5120);
  const int before = transport_->requests.load();
  EXPECT_FALSE(space.HasFreeSpace()) << "exactly the capacity is full";
  SetCapacity(5121);
  EXPECT_TRUE(space.HasFreeSpace());
  EXPECT_EQ(transport_->requests.load(), before) << "asking sends no request";

  // With the container gone, the next Update cannot list it. The failure is logged once and the
  // earlier 5120 stays; the figure does not fall back to the statistics total of 1.
  client_->DeleteContainer(container_);
  QorTest::LogCapture log;
  space.Update();
  EXPECT_EQ(QorTest::LogCapture::Find(log.Records(), "Failed to update datastores container size").size(), 1u);
  EXPECT_EQ(space.GetUsedSpace(), 5120u);
  QorMisc::StatisticsSnapshot snapshot{};
  space.FillStatistics(snapshot);
  EXPECT_EQ(At(snapshot, 192), 5120u);
}

TEST_F(CloudSpaceInfoTest, AnotherKindOfDatastoreFactoryIsReportedAndNotCounted) {
  UseFactory(std::make_shared<QorTest::FakeDatastoreFactory>());
  statistics_.datastoreBytes = 700;
  QorAzure::SpaceInfoRetriever space(Space());
  QorTest::LogCapture log;
  space.Update();
  EXPECT_EQ(QorTest::LogCapture::Find(log.Records(), "interacts with non azure datastore factory").size(), 1u);
  QorMisc::StatisticsSnapshot snapshot{};
  space.FillStatistics(snapshot);
  // No count was made, so the statistics total is still the used space.
  EXPECT_EQ(At(snapshot, 192), 700u);
}
