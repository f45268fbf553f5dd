#include "server/foundation/stats/StatService.h"
#include "server/foundation/stats/StatisticsFile.h"
#include "server/foundation/tests/FakeClock.h"
#include "server/foundation/tests/support/FaultSweep.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>

using namespace QorMisc;

namespace {

constexpr uint64_t kOldBytes = 111;
constexpr uint64_t kAddedBytes = 222;

StatService::HostInfoSource StatSweepHost() {
  return {[] { return std::string("sweep-host"); }, [](const std::string&) { return std::vector<std::string>{}; }};
}

std::filesystem::path StatSweepFile(const std::filesystem::path& directory) { return directory / "statistics.bin"; }

// A service's life over the file: it loads the file, counts, and persists
// when it ends.
void StatSweepLife(const std::filesystem::path& directory, uint64_t received,
                   std::shared_ptr<Filesystem::IFileFactory> files) {
  QorTest::FakeClock clock;
  ScheduledCall scheduler(clock);
  StatisticsConfiguration configuration;
  configuration.StatisticsStoragePath = StatSweepFile(directory).string();
  StatService service(configuration, scheduler, clock, StatSweepHost(), std::move(files));
  service.AddReceivedDataBytes(received);
}

}  // namespace

// Every file call of a service's life fails once, writes also torn, and the
// power fails after it. The statistics file is always whole: the old counts,
// the new ones, or, when the load failed and the service started from zero,
// only the new bytes. Once the service ended without a failure, the new
// counts are there.
TEST(StatServiceFaultSweepTest, TheFileIsAlwaysWholeAndAFinishedPersistenceStays) {
  std::set<uint64_t> seen;
  QorTest::FaultSweep sweep;
  sweep.Prepare = [](const std::filesystem::path& directory) {
    StatSweepLife(directory, kOldBytes, std::make_shared<Filesystem::FileFactory>());
  };
  sweep.Run = [](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
    StatSweepLife(directory, kAddedBytes, files);
  };
  sweep.Check = [&seen](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool threw) {
    const std::string bytes = QorTest::ReadWholeFile(StatSweepFile(directory));
    const auto file = StatisticsFile::Decode(bytes.data(), bytes.size());
    ASSERT_TRUE(file.has_value()) << "a torn statistics file of " << bytes.size() << " bytes";
    const uint64_t received = file->Block.Counter(StatisticsCounter::ReceivedDataBytes);
    seen.insert(received);
    EXPECT_TRUE(received == kOldBytes || received == kOldBytes + kAddedBytes || received == kAddedBytes)
        << received;
    if (threw) {
      EXPECT_EQ(received, kOldBytes);
    }
    if (!step.Fired) {
      EXPECT_EQ(received, kOldBytes + kAddedBytes);
    }
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 9u);  // load: open, read, close; persist: six calls
  EXPECT_TRUE(seen.contains(kOldBytes));
  EXPECT_TRUE(seen.contains(kOldBytes + kAddedBytes));
}
