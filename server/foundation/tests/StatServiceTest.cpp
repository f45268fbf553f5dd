/*
 * Drives a StatService through whole lives on a fake clock and a temporary directory: it is built,
 * fed figures, read through a snapshot and destroyed, and the file it leaves is inspected or
 * loaded by a successor. Destruction persists the figures, so many tests end a service on purpose
 * before looking at the file or starting the next one. The fixture holds the path, clock and
 * scheduler that successive services share. The process-wide instance is tested separately, and
 * those tests must leave none behind. The last test pins the byte layout of the file itself.
 */
#include "server/foundation/stats/OperationTimer.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/stats/StatisticsFile.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/tests/FakeClock.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyncPoints.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

using namespace QorMisc;
using QorTest::FakeClock;

namespace {

constexpr int64_t kMs = FakeClock::kMs;

uint64_t CounterOf(const StatisticsSnapshot& snapshot, StatisticsCounter counter) { return snapshot.Counter(counter); }

// Holds what outlives a single service within one test, so that a second Make finds the file the
// first one left. Members are declared in dependency order: path_ is built from dir_ and
// scheduler_ from clock_, so reordering them would read members not yet initialised.
class StatServiceTest : public ::testing::Test {
 protected:
  // The lambdas capture name and addresses by value, because the source is called after this
  // function has returned.
  StatService::HostInfoSource Host(std::string name = "test-host",
                                   std::vector<std::string> addresses = {"10.0.0.5", "192.168.1.2"}) {
    return {[name] { return name; }, [addresses](const std::string&) { return addresses; }};
  }

  // A default host has an empty HostName function, which is the sign to use Host() instead. A null
  // files pointer is handed on as it is. Calling Make again in a test starts a new service over
  // the same file.
  std::unique_ptr<StatService> Make(StatService::HostInfoSource host = {},
                                    std::shared_ptr<Filesystem::IFileFactory> files = nullptr) {
    StatisticsConfiguration configuration;
    configuration.StatisticsStoragePath = path_.string();
    return std::make_unique<StatService>(configuration, scheduler_, clock_, host.HostName ? host : Host(),
                                         std::move(files));
  }

  StatisticsSnapshot Snapshot(const StatService& service) {
    StatisticsSnapshot snapshot;
    service.GetSnapshot(snapshot);
    return snapshot;
  }

  // Index is checked apart from the figures because it is not zero in an empty record: each record
  // carries its own position, and a file in which the two differ is refused on load.
  static void ExpectAllZero(const StatisticsSnapshot& snapshot) {
    for (uint32_t i = 0; i < StatisticsCountersCount; ++i) EXPECT_EQ(snapshot.Counters[i], 0u) << i;
    for (uint32_t i = 0; i < OperationStatisticsCount; ++i) {
      const auto& r = snapshot.Operations[i];
      // The fields are unsigned, so with ordinary figures the sum is zero only when each of them
      // is.
      EXPECT_EQ(r.Count + r.Total + r.Minimum + r.Maximum + r.Average, 0u) << i;
      EXPECT_EQ(r.Index, i);
    }
    for (uint32_t i = 0; i < QueueStatisticsCount; ++i) {
      const auto& r = snapshot.Queues[i];
      EXPECT_EQ(r.Count + r.Total + r.Average + r.Maximum + r.Reserved, 0u) << i;
      EXPECT_EQ(r.Index, i);
    }
  }

  QorTest::TempDirectory dir_;
  // The stats subdirectory does not exist at first. A service has to create it, and tests that
  // place a file before the first service must create it themselves.
  std::filesystem::path path_ = dir_.Path() / "stats" / "statistics.bin";
  FakeClock clock_;
  ScheduledCall scheduler_{clock_};
};

}  // namespace

TEST_F(StatServiceTest, FreshStartIsZeroAndDestructionLeavesAFullFile) {
  {
    // The inner scope ends the service before the file is examined, since its destructor does the
    // writing.
    auto service = Make();
    const auto snapshot = Snapshot(*service);
    ExpectAllZero(snapshot);
    EXPECT_STREQ(snapshot.HostName, "test-host");
    EXPECT_STREQ(snapshot.Addresses[0], "10.0.0.5");
    EXPECT_STREQ(snapshot.Addresses[1], "192.168.1.2");
    EXPECT_STREQ(snapshot.Addresses[2], "");
    EXPECT_TRUE(std::filesystem::is_directory(path_.parent_path()));
  }
  // 2208 is the full layout: 30 counters of 8 bytes (240), 40 operation records of 32 (1280), 11
  // queue records of 32 (352), a 64-byte host name, 16 addresses of 16 bytes (256) and two 8-byte
  // sample counts (16).
  EXPECT_EQ(std::filesystem::file_size(path_), 2208u);
  // Persistence writes to a .tmp neighbour and renames it over the real name, so a leftover here
  // would mean the last step did not happen.
  EXPECT_FALSE(std::filesystem::exists(path_.string() + ".tmp"));
}

TEST_F(StatServiceTest, RestartContinuesFiguresButTakesTheCurrentHost) {
  {
    // The old name and address list are longer than the new ones on purpose, so that anything not
    // cleared on restart would show behind the shorter values.
    auto service = Make(Host("old-host-with-a-long-name", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    service->AddReceivedDataBytes(100);
    service->AddDatastoresCreated(3);
    service->RecordOperationTime(5, 40);
    service->RecordQueueTime(2, 0, 7);
  }
  auto service = Make(Host("new-host", {"10.0.9.9"}));
  const auto snapshot = Snapshot(*service);
  // These figures can only come from the file, as the second service has recorded nothing itself.
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::ReceivedDataBytes), 100u);
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::DatastoresCreated), 3u);
  EXPECT_EQ(snapshot.Operations[5].Count, 1u);
  EXPECT_EQ(snapshot.Operations[5].Maximum, 40u);
  EXPECT_EQ(snapshot.Queues[2].Maximum, 7u);
  EXPECT_STREQ(snapshot.HostName, "new-host");
  // "new-host" takes 8 of the 64 bytes, and the other 56 must be zero. A string comparison stops
  // at the first zero and would miss the tail of the old name.
  EXPECT_EQ(std::memcmp(snapshot.HostName + 8, std::string(56, '\0').data(), 56), 0);
  EXPECT_STREQ(snapshot.Addresses[0], "10.0.9.9");
  // The previous machine's other addresses are gone.
  EXPECT_STREQ(snapshot.Addresses[1], "");
  EXPECT_STREQ(snapshot.Addresses[2], "");
}

TEST_F(StatServiceTest, BadFilesAreLoggedAndStartFromZero) {
  // A valid file with figures and rate samples to start from.
  StatisticsFile good{};
  // Decode refuses a record whose Index differs from its position, so a file built by hand needs
  // these loops before it counts as valid.
  for (uint32_t i = 0; i < OperationStatisticsCount; ++i) good.Block.Operations[i].Index = i;
  for (uint32_t i = 0; i < QueueStatisticsCount; ++i) good.Block.Queues[i].Index = i;
  // Non-zero figures make a wrongly accepted file visible: after a rejection the 77, 5 and 6 must
  // all be gone.
  good.Block.Counters[0] = 77;
  good.WriteRateSamples = 5;
  good.ReadRateSamples = 6;
  const auto bytes = good.Encode();
  const std::string valid(bytes.begin(), bytes.end());

  struct Case {
    const char* what;
    std::function<std::string()> content;
  };
  // Two kinds of damage are covered: a length one byte off either way or empty, and a right length
  // with an index that does not match its slot. The lambdas refer to good and valid, which have to
  // outlive the loop below.
  const std::vector<Case> cases{
      {"2207 bytes", [&] { return valid.substr(0, 2207); }},
      {"2209 bytes", [&] { return valid + '\0'; }},
      {"empty", [] { return std::string(); }},
      {"operation 5 indexed 6",
       [&] {
         auto copy = good;
         copy.Block.Operations[5].Index = 6;
         const auto b = copy.Encode();
         return std::string(b.begin(), b.end());
       }},
      {"queue 10 indexed 0",
       [&] {
         auto copy = good;
         copy.Block.Queues[10].Index = 0;
         const auto b = copy.Encode();
         return std::string(b.begin(), b.end());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(path_.parent_path());
    // Replaces what the previous round's service wrote when it ended; that file is a valid one and
    // would hide the case under test.
    QorTest::WriteWholeFile(path_, c.content());
    QorTest::LogCapture capture;
    auto service = Make();
    ExpectAllZero(Snapshot(*service));
    EXPECT_EQ(service->GetWriteRateSamples(), 0u);
    EXPECT_EQ(service->GetReadRateSamples(), 0u);
    // Ending the service inside the capture makes the single expected record cover its whole life,
    // its closing persistence included.
    service.reset();
    const auto failures = capture.Find("Failed to read stats");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].service, QorLogger::LogService::StatisticsService);
    EXPECT_EQ(failures[0].severity, QorLogger::LogSeverity::Error);
    EXPECT_EQ(failures[0].functionName, "QorMisc::StatService::ReadStats");
  }
  // The valid file itself is taken.
  QorTest::WriteWholeFile(path_, valid);
  // The sample counts are stored beside the counters and must come back with them, otherwise the
  // averages would restart their weighting after each restart.
  auto service = Make();
  EXPECT_EQ(Snapshot(*service).Counters[0], 77u);
  EXPECT_EQ(service->GetWriteRateSamples(), 5u);
  EXPECT_EQ(service->GetReadRateSamples(), 6u);
}

// The file carries no checksum: a damaged one whose counts sit at their
// largest value is taken, and the next sample must not divide by a count that
// wrapped to zero.
TEST_F(StatServiceTest, CountsAtTheirLimitInTheFileDoNotStopTheService) {
  StatisticsFile damaged{};
  for (uint32_t i = 0; i < OperationStatisticsCount; ++i) damaged.Block.Operations[i].Index = i;
  for (uint32_t i = 0; i < QueueStatisticsCount; ++i) damaged.Block.Queues[i].Index = i;
  damaged.Block.Operations[3].Count = UINT64_MAX;
  damaged.Block.Queues[4].Count = UINT64_MAX;
  damaged.WriteRateSamples = UINT64_MAX;
  damaged.ReadRateSamples = UINT64_MAX;
  const auto bytes = damaged.Encode();
  std::filesystem::create_directories(path_.parent_path());
  QorTest::WriteWholeFile(path_, std::string(bytes.begin(), bytes.end()));

  auto service = Make();
  // One sample is added to each record whose count is already at the limit. The maximum still
  // moves to 10 and 2, while the count has to stay at UINT64_MAX.
  service->RecordOperationTime(3, 10);
  service->RecordQueueTime(4, 0, 2);
  service->AddWrittenDataBytes(3000, 0);
  service->AddReadDataBytes(500, 0);
  // Time has to pass before the average is updated, because a tick with no elapsed millisecond is
  // skipped. 3000 bytes in 1000 ms make a sample of 3000 bytes per second.
  clock_.Advance(1000 * kMs);
  service->UpdateAverageRates();
  const auto snapshot = Snapshot(*service);
  EXPECT_EQ(snapshot.Operations[3].Maximum, 10u);
  EXPECT_EQ(snapshot.Queues[4].Maximum, 2u);
  EXPECT_EQ(snapshot.Operations[3].Count, UINT64_MAX);
  // The stored average was 0 and the new sample is 3000, so a mean of the two cannot lie above
  // 3000; a larger figure would point to an overflow in the weighting.
  EXPECT_LE(CounterOf(snapshot, StatisticsCounter::AverageWriteRate), 3000u);
  EXPECT_EQ(service->GetWriteRateSamples(), UINT64_MAX);
}

TEST_F(StatServiceTest, CounterOperationsFeedTheirOwnCounters) {
  auto service = Make();
  struct Case {
    std::function<void(StatService&, uint64_t)> add;
    StatisticsCounter counter;
  };
  // The 999 given as second argument to the written and read calls is not a byte count and must
  // not reach the byte counters.
  const std::vector<Case> cases{
      {[](StatService& s, uint64_t v) { s.AddReceivedDataBytes(v); }, StatisticsCounter::ReceivedDataBytes},
      {[](StatService& s, uint64_t v) { s.AddWrittenDataBytes(v, 999); }, StatisticsCounter::WrittenDataBytes},
      {[](StatService& s, uint64_t v) { s.AddReadDataBytes(v, 999); }, StatisticsCounter::ReadDataBytes},
      {[](StatService& s, uint64_t v) { s.AddNominalBytesSaved(v); }, StatisticsCounter::NominalBytesSaved},
      {[](StatService& s, uint64_t v) { s.AddDeduplicatedBytes(v); }, StatisticsCounter::DeduplicatedBytes},
      {[](StatService& s, uint64_t v) { s.AddReferencesAdded(v); }, StatisticsCounter::ReferencesAdded},
      {[](StatService& s, uint64_t v) { s.AddDedupeCacheHits(v); }, StatisticsCounter::DedupeCacheHits},
      {[](StatService& s, uint64_t v) { s.AddKeysNotFound(v); }, StatisticsCounter::KeysNotFound},
      {[](StatService& s, uint64_t v) { s.AddHashCollisions(v); }, StatisticsCounter::HashCollisions},
      {[](StatService& s, uint64_t v) { s.AddMissingRecords(v); }, StatisticsCounter::MissingRecords},
      {[](StatService& s, uint64_t v) { s.AddPendingCacheHits(v); }, StatisticsCounter::PendingCacheHits},
      {[](StatService& s, uint64_t v) { s.AddPendingCacheMisses(v); }, StatisticsCounter::PendingCacheMisses},
      {[](StatService& s, uint64_t v) { s.AddPendingCacheHitsDropped(v); },
       StatisticsCounter::PendingCacheHitsDropped},
      {[](StatService& s, uint64_t v) { s.AddDatastoresCreated(v); }, StatisticsCounter::DatastoresCreated},
      {[](StatService& s, uint64_t v) { s.AddSmallDatastoresCreated(v); }, StatisticsCounter::SmallDatastoresCreated},
      {[](StatService& s, uint64_t v) { s.AddCompactedBytes(v); }, StatisticsCounter::CompactedBytes},
      {[](StatService& s, uint64_t v) { s.AddCompactedRecords(v); }, StatisticsCounter::CompactedRecords},
      {[](StatService& s, uint64_t v) { s.AddDatastoresDeleted(v); }, StatisticsCounter::DatastoresDeleted},
      {[](StatService& s, uint64_t v) { s.AddSmallDatastoresDeleted(v); }, StatisticsCounter::SmallDatastoresDeleted},
  };
  // Each case adds its own amount, so a call feeding the wrong counter gives a wrong sum: case 0
  // must end at 1001 and case 18 at 1019. The extra 1 shows that calls accumulate rather than
  // overwrite.
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].add(*service, 1000 + i);
    cases[i].add(*service, 1);
  }
  const auto snapshot = Snapshot(*service);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(CounterOf(snapshot, cases[i].counter), 1001 + i) << static_cast<uint32_t>(cases[i].counter);
  }
  // Nothing of this service writes the spare and space counters.
  for (auto counter : {StatisticsCounter::SpareCounter, StatisticsCounter::SpaceInfo0, StatisticsCounter::SpaceInfo1,
                       StatisticsCounter::SpaceInfo2, StatisticsCounter::SpaceInfo3}) {
    EXPECT_EQ(CounterOf(snapshot, counter), 0u);
  }
  // Has to come after the zero check above, since this call does raise SpareCounter.
  service->AddSpareCounter(4);
  EXPECT_EQ(CounterOf(Snapshot(*service), StatisticsCounter::SpareCounter), 4u);
}

// The average is the datastore bytes divided by the datastores that still exist, created minus
// deleted. Here 4000 / 4 gives 1000. Each step changes the count first and the bytes second, and
// then reads the average.
TEST_F(StatServiceTest, AverageDatastoreSize) {
  auto service = Make();
  service->AddDatastoresCreated(4);
  service->AddDatastoreBytes(4000);
  EXPECT_EQ(CounterOf(Snapshot(*service), StatisticsCounter::AverageDatastoreSize), 1000u);
  service->AddDatastoresDeleted(2);
  // The byte change is signed, so a deletion passes a negative amount: 4000 - 1000 leaves 3000,
  // and 3000 / (4 - 2) gives 1500.
  service->AddDatastoreBytes(-1000);
  auto snapshot = Snapshot(*service);
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::DatastoreBytes), 3000u);
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::AverageDatastoreSize), 1500u);
  service->AddDatastoresDeleted(2);  // as many deleted as created
  service->AddDatastoreBytes(-3000);
  EXPECT_EQ(CounterOf(Snapshot(*service), StatisticsCounter::AverageDatastoreSize), 0u);
  // Four created and five deleted would wrap to a huge number in unsigned arithmetic. The average
  // must be 0 here, as it is when the two are equal and the divisor would be zero.
  service->AddDatastoresDeleted(1);  // more deleted than created
  service->AddDatastoreBytes(500);
  EXPECT_EQ(CounterOf(Snapshot(*service), StatisticsCounter::AverageDatastoreSize), 0u);
}

// Two datastores counted at once: the one whose addition came first may
// compute its average last, and must not leave the average of its own
// partial total behind.
TEST_F(StatServiceTest, AverageDatastoreSizeOfTwoConcurrentAdditionsIsTheFinalOne) {
  // The interleaving is forced through a sync point instead of racing threads, so it happens the
  // same way on each run.
  auto service = Make();
  QorTest::SyncPoints points;
  bool nested = false;
  // The first addition stops after adding its bytes; the second one runs
  // whole in between.
  points.SetCallback("StatService::DatastoreBytesAdded", [&] {
    // The nested addition reaches the same sync point again. Without this flag the callback would
    // start another addition each time and never come to an end.
    if (nested) return;
    nested = true;
    service->AddDatastoresCreated(1);
    service->AddDatastoreBytes(3000);
  });
  service->AddDatastoresCreated(1);
  service->AddDatastoreBytes(1000);
  const auto snapshot = Snapshot(*service);
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::DatastoreBytes), 4000u);
  // 4000 bytes over 2 datastores. An average worked out from the first addition's view alone would
  // be 1000 / 1 = 1000, and must not be what remains.
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::AverageDatastoreSize), 2000u);
}

// Covers the arithmetic of both record kinds and the ids at the edge of their ranges: operations
// run from 0 to 39 and queue types from 0 to 10, and anything outside is ignored without an error.
TEST_F(StatServiceTest, OperationAndQueueRecords) {
  auto service = Make();
  service->RecordOperationTime(3, 10);
  service->RecordOperationTime(3, 4);
  service->RecordOperationTime(7, 0);  // a first 0 ms keeps the minimum open
  service->RecordOperationTime(7, 9);
  service->RecordOperationTime(7, 12);
  for (int32_t id : {-1, 40, 1000}) service->RecordOperationTime(id, 5);
  // The second argument varies while the recorded figures follow the third alone: 2 + 1 + 2 gives
  // the total of 5.
  service->RecordQueueTime(4, 123, 2);
  service->RecordQueueTime(4, 456, 1);
  service->RecordQueueTime(4, 0, 2);
  for (int32_t type : {-1, 11}) service->RecordQueueTime(type, 0, 5);
  const auto snapshot = Snapshot(*service);
  const auto& three = snapshot.Operations[3];
  EXPECT_EQ(three.Count, 2u);
  EXPECT_EQ(three.Total, 14u);
  EXPECT_EQ(three.Minimum, 4u);
  EXPECT_EQ(three.Maximum, 10u);
  EXPECT_EQ(three.Average, 7u);
  // A stored minimum of 0 means that none is set yet, so after 0, 9 and 12 the minimum is 9. The
  // zero sample still counts in the average: 21 / 3 = 7.
  EXPECT_EQ(snapshot.Operations[7].Minimum, 9u);
  EXPECT_EQ(snapshot.Operations[7].Average, 7u);
  const auto& queue = snapshot.Queues[4];
  EXPECT_EQ(queue.Count, 3u);
  EXPECT_EQ(queue.Total, 5u);
  // 5 / 3 is cut to 1; averages are whole numbers and are not rounded up.
  EXPECT_EQ(queue.Average, 1u);
  EXPECT_EQ(queue.Maximum, 2u);
  // Adds up the counts of the untouched records, so an out-of-range id that landed in some other
  // slot would be noticed.
  uint64_t others = 0;
  for (uint32_t i = 0; i < OperationStatisticsCount; ++i) {
    if (i != 3 && i != 7) others += snapshot.Operations[i].Count;
  }
  for (uint32_t i = 0; i < QueueStatisticsCount; ++i) {
    if (i != 4) others += snapshot.Queues[i].Count;
  }
  EXPECT_EQ(others, 0u);
}

// Follows the rates over four ticks. A rate is bytes times 1000 over elapsed milliseconds: 3000
// bytes in 1500 ms give 2000, and 500 bytes give 333 after truncation. The first sample is the
// average by itself.
TEST_F(StatServiceTest, RatesPerTick) {
  auto service = Make();
  service->AddWrittenDataBytes(3000, 0);
  service->AddReadDataBytes(500, 0);
  clock_.Advance(1500 * kMs);
  service->UpdateRates();
  service->UpdateAverageRates();
  auto snapshot = Snapshot(*service);
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::WriteRate), 2000u);
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::ReadRate), 333u);
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::AverageWriteRate), 2000u);
  EXPECT_EQ(service->GetWriteRateSamples(), 1u);

  // A tick within the same millisecond is skipped; its bytes count in the next.
  service->AddWrittenDataBytes(1000, 0);
  // The clock has not moved since the last tick, so there is no interval to divide by. The 1000
  // bytes just added must stay pending and not be lost.
  service->UpdateRates();
  service->UpdateAverageRates();
  EXPECT_EQ(CounterOf(Snapshot(*service), StatisticsCounter::WriteRate), 2000u);
  EXPECT_EQ(service->GetWriteRateSamples(), 1u);
  clock_.Advance(1000 * kMs);
  service->UpdateRates();
  service->UpdateAverageRates();
  snapshot = Snapshot(*service);
  // The pending 1000 bytes over 1000 ms give 1000. The average weighs the old value by its
  // samples: (2000 * 1 + 1000) / 2 = 1500.
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::WriteRate), 1000u);
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::AverageWriteRate), 1500u);
  EXPECT_EQ(service->GetWriteRateSamples(), 2u);

  // A quiet second: the rate drops to 0, the average and its samples stay.
  clock_.Advance(1000 * kMs);
  // An interval without bytes is not taken as a sample; otherwise idle time would pull the average
  // down, here to 3000 / 3 = 1000.
  service->UpdateRates();
  service->UpdateAverageRates();
  snapshot = Snapshot(*service);
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::WriteRate), 0u);
  EXPECT_EQ(CounterOf(snapshot, StatisticsCounter::AverageWriteRate), 1500u);
  EXPECT_EQ(service->GetWriteRateSamples(), 2u);
}

TEST_F(StatServiceTest, PeriodicWorkRunsOnTheScheduler) {
  auto service = Make();
  service->AddWrittenDataBytes(5000, 0);
  // No update is called by hand here: moving the clock lets the scheduler run the service's own
  // periodic work. One second is enough for a rate, but not yet for a file.
  ASSERT_TRUE(clock_.RunFor(1000 * kMs, 100 * kMs));
  EXPECT_EQ(CounterOf(Snapshot(*service), StatisticsCounter::WriteRate), 5000u);
  EXPECT_FALSE(std::filesystem::exists(path_));
  // Brings the total to 30 seconds, by which time the file must exist although the service is
  // still running.
  ASSERT_TRUE(clock_.RunFor(29000 * kMs, 500 * kMs));
  EXPECT_EQ(std::filesystem::file_size(path_), 2208u);
}

TEST_F(StatServiceTest, HostInformationLimits) {
  QorTest::LogCapture capture;
  // The name is longer than its 64-byte field and is cut to 63 characters plus the terminating
  // zero. The resolver throws, which must cost only the addresses and not the start of the
  // service.
  auto service = Make({[] { return std::string(100, 'h'); },
                       [](const std::string&) -> std::vector<std::string> {
                         throw std::runtime_error("Host not found (authoritative)");
                       }});
  const auto snapshot = Snapshot(*service);
  EXPECT_EQ(std::string(snapshot.HostName), std::string(63, 'h'));
  for (const auto& slot : snapshot.Addresses) EXPECT_STREQ(slot, "");
  service.reset();
  EXPECT_EQ(capture.Find("Failed to resolve the local addresses").size(), 1u);

  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("10.0.0." + std::to_string(i));
  auto crowded = Make(Host("h", many));
  const auto crowdedSnapshot = Snapshot(*crowded);
  EXPECT_STREQ(crowdedSnapshot.Addresses[15], "10.0.0.15");
}

TEST_F(StatServiceTest, FailedPersistKeepsThePreviousFile) {
  auto service = Make();
  service->AddReceivedDataBytes(1);
  service->PersistStats();
  const std::string before = QorTest::ReadWholeFile(path_);
  ASSERT_EQ(before.size(), 2208u);
  // The temporary file cannot be created: a directory is in its place.
  std::filesystem::create_directories(path_.string() + ".tmp");
  service->AddReceivedDataBytes(1);
  QorTest::LogCapture capture;
  // The failure is logged and not thrown, so the caller goes on; the earlier file must be
  // untouched byte for byte.
  service->PersistStats();
  const auto records = capture.Records();
  EXPECT_EQ(QorTest::ReadWholeFile(path_), before);
  const auto failures = QorTest::LogCapture::Find(records, "Failed to save statistics.");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].functionName, "QorMisc::StatService::PersistStats");
  EXPECT_NE(failures[0].text.find("Failed to open stats file"), std::string::npos);
  // Done before the service ends, as its closing persistence would otherwise meet the same
  // obstacle. The directory is empty, so a plain remove is enough.
  std::filesystem::remove(path_.string() + ".tmp");
}

// The statistics file across a power loss (the fault-injecting factory's
// simulated crash) during the second persistence: the next start finds the
// figures of the last persistence that completed, never a short file.
TEST_F(StatServiceTest, APowerLossDuringPersistenceKeepsTheFiguresLastPersisted) {
  struct Case {
    const char* name;
    std::optional<QorTest::FaultRule> fault;  // none: the second persistence completes
    uint64_t received;                        // what the next start finds
  };
  // The first persistence stores 5 and the second would store 5 + 7 = 12. Only the case without a
  // fault may show 12; a failure at the write, flush or rename of the temporary file must leave 5.
  const std::vector<Case> cases = {
      {"completed", std::nullopt, 12},
      {"the temporary file's write tore", QorTest::FaultRule{QorTest::FileFault::Write, ".tmp", 0, 1, EIO, 100}, 5},
      {"the temporary file's flush failed", QorTest::FaultRule{QorTest::FileFault::Flush, ".tmp", 0, 1}, 5},
      {"the rename failed", QorTest::FaultRule{QorTest::FileFault::Rename, ".tmp", 0, 1}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, or the received bytes of the case before would be added to
    // its own.
    std::filesystem::remove_all(path_.parent_path());
    auto files = std::make_shared<QorTest::FaultInjectingFileFactory>();
    auto service = Make({}, files);
    service->AddReceivedDataBytes(5);
    service->PersistStats();
    service->AddReceivedDataBytes(7);
    // Set only after the first persistence has completed, so that the fault strikes the second
    // one.
    if (c.fault) files->InjectFault(*c.fault);
    service->PersistStats();
    files->SimulateCrash();
    // The dying process writes nothing more.
    files->InjectFault({QorTest::FileFault::Open, "", 0, 0});
    // The destructor persists once more. The open fault set just before stops it from writing the
    // 12 after the simulated crash, which would make each case look completed.
    service.reset();

    // Uses no fault-injecting factory, so it loads what the crash really left on disk.
    auto restarted = Make();
    EXPECT_EQ(CounterOf(Snapshot(*restarted), StatisticsCounter::ReceivedDataBytes), c.received);
  }
}

// The session statistics live as long as the service. Callers get a plain pointer that they must
// not delete, and asking again returns the same object.
TEST_F(StatServiceTest, OwnsTheWriteSessionStatistics) {
  auto service = Make();
  auto* sessions = service->GetWriteSessionStatService();
  ASSERT_NE(sessions, nullptr);
  boost::uuids::uuid session{};
  session.data[0] = 1;
  // The update runs as a callback on the stored entry. The session is new, so its figures start
  // from zero and the sum is 12.
  sessions->UpdateWriteSessionStats(session, [](QorDataStructs::WriteSessionStats& stats) {
    stats.DeduplicatedBytes += 12;
  });
  EXPECT_EQ(sessions->GetWriteSessionStats(session).DeduplicatedBytes, 12u);
  EXPECT_EQ(service->GetWriteSessionStatService(), sessions);
}

// With no storage path configured the counters work as usual, but neither loading nor the closing
// persistence may touch the disk, not even to create a directory.
TEST_F(StatServiceTest, EmptyPathKeepsStatisticsInMemory) {
  StatisticsConfiguration configuration;
  {
    StatService service(configuration, scheduler_, clock_, Host());
    service.AddReceivedDataBytes(5);
    EXPECT_EQ(Snapshot(service).Counters[0], 5u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

// The process instance is created once and fetched anywhere by GetInstance, which is how an
// OperationTimer finds it. A timer with no instance around does nothing, so the one before
// CreateInstance is absent from the count below.
TEST_F(StatServiceTest, ProcessInstanceAndOperationTimer) {
  StatisticsConfiguration configuration;
  configuration.StatisticsStoragePath = path_.string();
  EXPECT_EQ(StatService::GetInstance(), nullptr);
  { OperationTimer timer(31, clock_); }  // no instance: nothing to report to
  auto* instance = StatService::CreateInstance(configuration, scheduler_);
  EXPECT_EQ(StatService::GetInstance(), instance);
  EXPECT_THROW(StatService::CreateInstance(configuration, scheduler_), InvalidOperationException);
  try {
    OperationTimer timer(31, clock_);
    // The part beyond 25 ms is short of a full millisecond and is dropped, so 25 is recorded. The
    // throw shows that the timer reports from its destructor, also while the stack unwinds.
    clock_.Advance(25 * kMs + 999'999);
    throw std::runtime_error("operation failed");
  } catch (const std::runtime_error&) {
  }
  { OperationTimer timer(31, clock_); }
  StatisticsSnapshot snapshot;
  instance->GetSnapshot(snapshot);
  // Two timers count: the one that was unwound with 25 ms, and one during which the clock stood
  // still with 0 ms. The total is therefore 25 as well.
  EXPECT_EQ(snapshot.Operations[31].Count, 2u);
  EXPECT_EQ(snapshot.Operations[31].Maximum, 25u);
  EXPECT_EQ(snapshot.Operations[31].Total, 25u);
  // The instance uses the fixture's scheduler and must be gone before that is destroyed. A
  // leftover would also break later tests that expect to find none.
  StatService::DestroyInstance();
  EXPECT_EQ(StatService::GetInstance(), nullptr);
  EXPECT_EQ(std::filesystem::file_size(path_), 2208u);
}

// Two servers in one process share one statistics service: the first start
// creates it, the last stop destroys it, and it keeps the first server's
// scheduler alive past that server's own end.
TEST_F(StatServiceTest, AcquiredInstanceIsSharedUntilTheLastRelease) {
  StatisticsConfiguration configuration;
  configuration.StatisticsStoragePath = path_.string();
  auto firstScheduler = std::make_shared<ScheduledCall>();
  std::weak_ptr<ScheduledCall> firstSchedulerAlive = firstScheduler;
  // The pointer is moved in, so afterwards only the service keeps this scheduler alive, and the
  // weak pointer can tell when it lets go.
  auto* first = StatService::AcquireInstance(configuration, std::move(firstScheduler));
  StatisticsConfiguration other;
  other.StatisticsStoragePath = (dir_ / "other.bin").string();
  // The second caller joins the existing instance, and its own configuration has no effect; that
  // is why other.bin must not exist at the end.
  auto* second = StatService::AcquireInstance(other, std::make_shared<ScheduledCall>());
  EXPECT_EQ(first, second);
  EXPECT_THROW(StatService::CreateInstance(configuration, scheduler_), InvalidOperationException);

  StatService::ReleaseInstance();
  EXPECT_EQ(StatService::GetInstance(), first);
  EXPECT_FALSE(firstSchedulerAlive.expired());
  // The second release matches the second acquire. It destroys the service, which writes its file
  // to the first caller's path and frees the first scheduler.
  StatService::ReleaseInstance();
  EXPECT_EQ(StatService::GetInstance(), nullptr);
  EXPECT_TRUE(firstSchedulerAlive.expired());
  EXPECT_EQ(std::filesystem::file_size(path_), 2208u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.bin"));
  StatService::ReleaseInstance();  // one release too many: nothing

  // An instance made by CreateInstance is not shared.
  StatService::CreateInstance(configuration, scheduler_);
  EXPECT_THROW(StatService::AcquireInstance(configuration, std::make_shared<ScheduledCall>()),
               InvalidOperationException);
  // A release does not end an instance that was not acquired; only DestroyInstance does.
  StatService::ReleaseInstance();
  EXPECT_NE(StatService::GetInstance(), nullptr);
  StatService::DestroyInstance();
}

// Fixes the byte positions of the file, since a moved field would make files already on disk load
// as wrong figures. Values are put in the last element of each array, so a wrong size or count of
// the elements before it shifts the byte being checked.
TEST(StatisticsFileTest, LayoutAndRoundTrip) {
  StatisticsFile file{};
  for (uint32_t i = 0; i < OperationStatisticsCount; ++i) file.Block.Operations[i].Index = i;
  for (uint32_t i = 0; i < QueueStatisticsCount; ++i) file.Block.Queues[i].Index = i;
  // Eight different bytes reveal the byte order: the lowest, 08, must come first at 29 * 8 = 232,
  // and the highest, 01, last at 239.
  file.Block.Counters[29] = 0x0102030405060708ull;
  file.Block.Operations[39].Average = 0xAABBCCDD;
  file.Block.Queues[10].Maximum = 0x11223344;
  std::strcpy(file.Block.HostName, "host");
  std::strcpy(file.Block.Addresses[15], "10.0.0.1");
  file.WriteRateSamples = 9;
  file.ReadRateSamples = 10;
  const auto bytes = file.Encode();
  EXPECT_EQ(bytes[232], 0x08);  // counter 29, little-endian
  EXPECT_EQ(bytes[239], 0x01);
  // Operation records start at 240 and take 32 bytes each, with the average at offset 24 and the
  // index at 28.
  EXPECT_EQ(bytes[240 + 39 * 32 + 24], 0xDD);
  EXPECT_EQ(bytes[240 + 39 * 32 + 28], 39);  // its index
  // Queue records start at 240 + 40 * 32 = 1520. Here the maximum is at offset 20 and the index at
  // 24, unlike in an operation record.
  EXPECT_EQ(bytes[1520 + 10 * 32 + 20], 0x44);
  EXPECT_EQ(bytes[1520 + 10 * 32 + 24], 10);
  // The host name follows the 11 queue records at 1520 + 352 = 1872, the addresses follow its 64
  // bytes at 1936, and the sample counts follow 16 slots of 16 bytes at 2192.
  EXPECT_EQ(bytes[1872], 'h');
  EXPECT_EQ(bytes[1936 + 15 * 16], '1');
  EXPECT_EQ(bytes[2192], 9);
  EXPECT_EQ(bytes[2200], 10);
  const auto decoded = StatisticsFile::Decode(bytes.data(), bytes.size());
  ASSERT_TRUE(decoded);
  // Compares the whole object, so the unused bytes behind the host name and in the empty address
  // slots must also come back as zero.
  EXPECT_EQ(std::memcmp(&*decoded, &file, sizeof(file)), 0);
  EXPECT_FALSE(StatisticsFile::Decode(bytes.data(), bytes.size() - 1));
}
