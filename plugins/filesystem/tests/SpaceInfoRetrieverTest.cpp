/*
 * Checks how SpaceInfoRetriever turns volume queries and walks of the storage folders into
 * writable flags, warnings, sums and statistics, and how FormatReadableSize rounds and picks
 * units. The folders are real ones in a temporary directory, while FakeVolumes answers the size
 * queries, so a test can act out a disk of any fullness. A test adjusts `settings_`, `volumes_`
 * and `scheduler_`, calls Make, which hands them to the retriever, then runs Update and reads the
 * getters. Those answer from the last completed measurement and say there is no free space before
 * the first. The last two tests add threads and a fake clock to cover a stuck volume and the
 * periodic schedule.
 */
#include "plugins/filesystem/ReadableSize.h"
#include "plugins/filesystem/SpaceInfoRetriever.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/DataFolderLock.h"
#include "server/foundation/tests/FakeClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyncPoints.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

using QorFilesystem::FormatReadableSize;
using QorFilesystem::SpaceInfoRetriever;
using QorFilesystem::SpaceInfoSettings;
using QorFilesystem::VolumeSpace;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t GiB = 1ull << 30;

// Volumes of any size: each path answers what the test set for it.
class FakeVolumes : public QorFilesystem::IVolumeSpaceSource {
 public:
  // Counts the query before it can be held or fail, so Queries() includes those too. The wait
  // gives up the mutex, which lets Set, Queries and Release go on while a query hangs.
  VolumeSpace Query(const std::string& path) override {
    std::unique_lock lock(mutex_);
    ++queries_;
    if (path == held_) {
      // This count only grows. WaitUntilHeld therefore proves a waiting query for the first Hold
      // of an object; after that it returns at once.
      heldQueries_ += 1;
      changed_.notify_all();
      changed_.wait(lock, [&] { return held_.empty(); });
    }
    // Comes before the size lookup, so a path that was both Set and made to Fail throws.
    if (failing_.count(path) != 0) throw std::system_error(EIO, std::generic_category(), "statvfs");
    const auto found = available_.find(path);
    VolumeSpace space;
    // A path no test has set reports 500 GiB, far above both the 10 GB no-write and the 50 GB
    // warning threshold, so tests set only the paths that matter to them.
    space.Available = found == available_.end() ? 500 * GiB : found->second;
    space.Free = space.Available;
    space.Capacity = 1000 * GiB;
    return space;
  }
  void Set(const fs::path& path, uint64_t available) {
    std::lock_guard lock(mutex_);
    // Keys are compared as text, so the path must be spelled just as the retriever gets it from
    // the settings.
    available_[path.string()] = available;
  }
  void Fail(const fs::path& path) {
    std::lock_guard lock(mutex_);
    failing_.insert(path.string());
  }
  int Queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  // Queries of `path` wait until Release, as a volume that stopped answering.
  void Hold(const fs::path& path) {
    std::lock_guard lock(mutex_);
    // Only one path can be held at a time; a second call replaces the first.
    held_ = path.string();
  }
  // Waits until a query of the held path is waiting.
  void WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return heldQueries_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    // The empty string is the condition the held query waits for, so it has to be cleared before
    // the notify.
    held_.clear();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_;
  int heldQueries_ = 0;
  std::map<std::string, uint64_t> available_;
  std::set<std::string> failing_;
  int queries_ = 0;
};

class SpaceInfoRetrieverTest : public ::testing::Test {
 protected:
  SpaceInfoRetrieverTest() {
    for (uint32_t id : {1u, 2u}) {
      QorMisc::StorageLocationParameters location;
      location.Id = id;
      location.DataPath = directory_.Path() / ("data" + std::to_string(id));
      location.MetadataPath = directory_.Path() / ("metadata" + std::to_string(id));
      // The folders must exist: a data path that is missing is left out of the sums, as
      // PathsThatCannotBeMeasuredCountNothingAndBlockNothing shows.
      fs::create_directories(location.DataPath);
      fs::create_directories(location.MetadataPath);
      // IDs start at 1 but indexes at 0, so Location(0) is the location with ID 1 and the folders
      // data1 and metadata1.
      settings_.StorageLocations.push_back(location);
    }
    settings_.SimpleFilesLocation = (directory_.Path() / "simple").string();
    settings_.DedupedFilesLocation = (directory_.Path() / "deduped").string();
    fs::create_directories(settings_.SimpleFilesLocation);
    fs::create_directories(settings_.DedupedFilesLocation);
  }

  std::unique_ptr<SpaceInfoRetriever> Make() {
    // The retriever gets a raw scheduler pointer, null unless the test made one. Update works
    // without it; StartPeriodicUpdate throws.
    return std::make_unique<SpaceInfoRetriever>(scheduler_.get(), settings_, volumes_);
  }
  std::vector<bool> Writable(SpaceInfoRetriever& retriever) {
    QorMisc::StorageLocationList locations;
    retriever.GetStorageLocations(locations);
    std::vector<bool> writable;
    // The tests take entry i to be Location(i), so the retriever has to keep the order of the
    // settings.
    for (const auto& location : locations) writable.push_back(location.Writable);
    return writable;
  }
  const QorMisc::StorageLocationParameters& Location(size_t i) const { return settings_.StorageLocations[i]; }

  QorTest::TempDirectory directory_;
  SpaceInfoSettings settings_;
  std::shared_ptr<FakeVolumes> volumes_ = std::make_shared<FakeVolumes>();
  // The host's scheduler; none unless a test gives one.
  std::shared_ptr<QorMisc::ScheduledCall> scheduler_;
};

}  // namespace

TEST(ReadableSizeTest, PrintsTheLargestUnitBelowTheValue) {
  // A unit is used only when the value is strictly above it: 1024 stays "1024.00 Bytes", while
  // 1025 / 1024 = 1.0009 becomes "1.00 KB". By the same rule 1 is not above one byte and prints as
  // "0 Bytes", but 2 prints as "2.00 Bytes".
  const std::pair<uint64_t, const char*> cases[] = {
      {53687091200ull, "50.00 GB"}, {1073741824ull, "1024.00 MB"}, {1025, "1.00 KB"}, {1024, "1024.00 Bytes"},
      {2, "2.00 Bytes"},            {1, "0 Bytes"},                {0, "0 Bytes"},    {3ull << 40, "3.00 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatReadableSize(bytes), text) << bytes;
}

TEST_F(SpaceInfoRetrieverTest, ALocationBelowTheNoWriteThresholdTakesNoNewDatastoresAndWarnsOnce) {
  auto retriever = Make();
  EXPECT_FALSE(retriever->HasFreeSpace()) << "nothing measured yet";

  QorTest::LogCapture log;
  // Each step measures with the same retriever, so what it remembers about earlier warnings
  // carries over. Only the data path of the first location changes.
  const auto step = [&](uint64_t available) -> bool {
    volumes_->Set(Location(0).DataPath, available);
    retriever->Update();
    return Writable(*retriever)[0];
  };
  // The steps in turn: 9 GiB stops writes and warns, the second 9 stays quiet, 20 allows writes
  // but is still below 50 and so does not re-arm the warning, 60 re-arms it, and 40 warns for the
  // second time.
  EXPECT_FALSE(step(9 * GiB));
  EXPECT_FALSE(step(9 * GiB));
  EXPECT_TRUE(step(20 * GiB)) << "writable again above the no-write threshold, without a new warning";
  EXPECT_TRUE(step(60 * GiB));
  EXPECT_TRUE(step(40 * GiB));
  EXPECT_TRUE(retriever->HasFreeSpace()) << "the other location is writable";
  const auto records = log.Records();

  const std::string path = Location(0).DataPath.string();
  EXPECT_EQ(QorTest::LogCapture::Find(records, "Free space (9.00 GB) at mount point " + path +
                                                   " is below 10.00 GB threshold. No write operations will be "
                                                   "allowed.")
                .size(),
            1u);
  // Only after rising above the warning threshold does a fall warn again.
  const auto warnings = QorTest::LogCapture::Find(records, "at mount point " + path + " is below");
  // One record from the first 9 GiB step and one from the 40 GiB step. The assert also guards the
  // index 1 used below.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].text, "Free space (40.00 GB) at mount point " + path + " is below 50.00 GB bytes threshold.");
  EXPECT_EQ(warnings[1].severity, QorLogger::LogSeverity::Warning);
}

TEST_F(SpaceInfoRetrieverTest, WritesStopWhenNoLocationOrAFilesLocationIsFull) {
  struct Case {
    const char* name;
    // Only the paths that differ from the default 500 GiB are listed.
    std::vector<std::pair<fs::path, uint64_t>> available;
    std::vector<bool> writable;
    bool hasFreeSpace;
  };
  // A location is writable only if both its data and its metadata path have more than 10 GiB:
  // exactly 10 counts as full, one byte more does not. HasFreeSpace needs at least one writable
  // location and room for both the simple and the deduped files, but a full files location leaves
  // the flags of the locations alone.
  const Case cases[] = {
      {"plenty everywhere", {}, {true, true}, true},
      {"metadata path full, data path not",
       {{Location(0).DataPath, 100 * GiB}, {Location(0).MetadataPath, 5 * GiB}},
       {false, true},
       true},
      {"every location full",
       {{Location(0).DataPath, 1 * GiB}, {Location(1).MetadataPath, 10 * GiB}},
       {false, false},
       false},
      {"simple files at exactly the no-write threshold", {{settings_.SimpleFilesLocation, 10 * GiB}}, {true, true},
       false},
      {"deduped files just above it", {{settings_.DedupedFilesLocation, 10 * GiB + 1}}, {true, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New volumes for each case, or the sizes set by the case before would still apply.
    volumes_ = std::make_shared<FakeVolumes>();
    for (const auto& [path, available] : c.available) volumes_->Set(path, available);
    auto retriever = Make();
    retriever->Update();
    EXPECT_EQ(Writable(*retriever), c.writable);
    EXPECT_EQ(retriever->HasFreeSpace(), c.hasFreeSpace);
  }
}

TEST_F(SpaceInfoRetrieverTest, PathsThatCannotBeMeasuredCountNothingAndBlockNothing) {
  fs::remove_all(Location(1).DataPath);
  settings_.DedupedFilesLocation = "";  // not configured
  volumes_->Fail(Location(0).MetadataPath);
  // Query throws before it reaches this 0. If the retriever took the failure for an empty disk,
  // the location would lose its writable flag and the check below would fail.
  volumes_->Set(Location(0).MetadataPath, 0);
  auto retriever = Make();
  QorTest::LogCapture log;
  retriever->Update();
  const auto records = log.Records();
  EXPECT_EQ(Writable(*retriever), (std::vector<bool>{true, true}));
  EXPECT_TRUE(retriever->HasFreeSpace());
  QorMisc::SpaceInfo info;
  retriever->GetSpaceInfo(info);
  // One data path instead of two: 500 GiB, where both together would give 1000.
  EXPECT_EQ(info.DataFree, 500 * GiB) << "only the existing data path counts";
  EXPECT_EQ(info.MetadataFree, 500 * GiB) << "only the measurable metadata path counts";
  EXPECT_EQ(info.DedupedFilesFree, 0u);
  const auto failures = QorTest::LogCapture::Find(
      records, "Failed to update space info, path " + Location(0).MetadataPath.string() + " error ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].service, QorLogger::LogService::StatisticsService);
}

TEST_F(SpaceInfoRetrieverTest, OwnBytesAreEveryRegularFileBelowAPath) {
  const fs::path data = Location(0).DataPath;
  fs::create_directories(data / "198" / "deeper");
  QorTest::WriteWholeFile(data / "198" / "a", std::string(1000, 'a'));
  QorTest::WriteWholeFile(data / "198" / "deeper" / "b", std::string(24, 'b'));
  QorTest::WriteWholeFile(data / "not-a-datastore.txt", std::string(5, 'c'));
  // The running server's lock is no stored data.
  QorTest::WriteWholeFile(data / QorMisc::Filesystem::DataFolderLock::LockFileName, "123456\n");
  // Following the link would count the 1000 bytes of `a` a second time.
  fs::create_symlink(data / "198" / "a", data / "link-to-a");  // counted once, where it lies
  QorTest::WriteWholeFile(Location(1).MetadataPath / "m", std::string(7, 'm'));
  QorTest::WriteWholeFile(fs::path(settings_.SimpleFilesLocation) / "s", std::string(11, 's'));

  auto retriever = Make();
  retriever->Update();
  QorMisc::SpaceInfo info;
  retriever->GetSpaceInfo(info);
  // 1000 + 24 + 5 = 1029: subfolders at any depth and stray files count, the 7 bytes of the lock
  // file and the link do not.
  EXPECT_EQ(info.DataOwn, 1029u);
  EXPECT_EQ(info.MetadataOwn, 7u);
  EXPECT_EQ(info.SimpleFilesOwn, 11u);
  EXPECT_EQ(info.DataFree, 2 * 500 * GiB);
  // Capacity minus own bytes minus free space, summed over both data paths: 2000 GiB - 1029 - 1000
  // GiB.
  EXPECT_EQ(info.DataUsedByOthers, 2 * 500 * GiB - 1029);
  EXPECT_EQ(retriever->GetUsedSpace(), 1029u + 7 + 11);

  QorMisc::StatisticsSnapshot statistics{};
  retriever->FillStatistics(statistics);
  // The first counter is the sum of free space and space used by others, so the 1029 own bytes are
  // not in it; they have the fourth counter to themselves.
  EXPECT_EQ(statistics.Counter(QorMisc::StatisticsCounter::SpaceInfo0), info.DataFree + info.DataUsedByOthers);
  EXPECT_EQ(statistics.Counter(QorMisc::StatisticsCounter::SpaceInfo1), info.DataFree);
  EXPECT_EQ(statistics.Counter(QorMisc::StatisticsCounter::SpaceInfo2), info.DataUsedByOthers);
  EXPECT_EQ(statistics.Counter(QorMisc::StatisticsCounter::SpaceInfo3), 1029u);
}

TEST_F(SpaceInfoRetrieverTest, OwnFilesOnAnotherVolumeNeverMakeTheOthersFigureWrap) {
  // A volume whose capacity is smaller than what lies below the path plus
  // its free space (files on a mounted volume below it).
  class TinyVolume : public QorFilesystem::IVolumeSpaceSource {
   public:
    VolumeSpace Query(const std::string&) override { return {100, 90, 90}; }
  };
  // For this path 50 own bytes plus 90 free exceed the capacity of 100. In unsigned arithmetic 100
  // - 50 - 90 would wrap to a huge number, so the path has to contribute 0, which leaves the 10 of
  // the other one.
  QorTest::WriteWholeFile(Location(0).DataPath / "big", std::string(50, 'x'));
  SpaceInfoRetriever retriever(scheduler_.get(), settings_, std::make_shared<TinyVolume>());
  retriever.Update();
  QorMisc::SpaceInfo info;
  retriever.GetSpaceInfo(info);
  EXPECT_EQ(info.DataUsedByOthers, 10u) << "the empty second data path: 100 - 0 - 90";
}

// A measurement may take long: a walk of a large store, a volume that stops
// answering. Every write asks whether there is room, and every new datastore
// which locations take it: they get the last figures meanwhile instead of
// waiting for the measurement.
TEST_F(SpaceInfoRetrieverTest, QueriesAnswerWhileAMeasurementIsStuck) {
  auto retriever = Make();
  volumes_->Set(Location(1).DataPath, 5 * GiB);
  retriever->Update();
  ASSERT_TRUE(retriever->HasFreeSpace());

  // Swaps which location is full, so both flags differ between the old and the new measurement and
  // a mixture of the two would show up as {true, true} or {false, false}.
  volumes_->Set(Location(0).DataPath, 5 * GiB);
  volumes_->Set(Location(1).DataPath, 500 * GiB);
  volumes_->Hold(Location(1).MetadataPath);
  std::thread update([&] { retriever->Update(); });
  // Without this wait the questions below could be answered before the update had begun, and the
  // test would prove nothing.
  volumes_->WaitUntilHeld();
  // Asked from a thread of its own, so that a getter that blocks turns into a timeout instead of
  // hanging the test.
  auto answers = std::async(std::launch::async, [&] {
    QorMisc::SpaceInfo info;
    retriever->GetSpaceInfo(info);
    return std::make_pair(retriever->HasFreeSpace(), Writable(*retriever));
  });
  const bool answered = answers.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Release and join come before the assert, which leaves the function on failure: destroying a
  // thread that is still joinable ends the process, and the future's destructor waits for its
  // task.
  volumes_->Release();
  update.join();
  ASSERT_TRUE(answered) << "the queries waited for the stuck measurement";
  const auto [free, writable] = answers.get();
  EXPECT_TRUE(free);
  EXPECT_EQ(writable, (std::vector<bool>{true, false})) << "the figures of the last whole measurement";
  EXPECT_EQ(Writable(*retriever), (std::vector<bool>{false, true})) << "then the new ones, whole";
}

TEST_F(SpaceInfoRetrieverTest, UpdatesRunOnTheSchedulerUntilStopped) {
  QorTest::FakeClock clock;
  scheduler_ = std::make_shared<QorMisc::ScheduledCall>(clock);
  // Set before Make, which passes the settings on.
  settings_.UpdateIntervalMilliseconds = 1000;
  auto retriever = Make();
  const int perUpdate = 6;  // two locations with two paths each, simple and deduped files
  retriever->StartPeriodicUpdate();
  // Checked without any waiting, so the first update has to be complete when StartPeriodicUpdate
  // returns.
  EXPECT_EQ(volumes_->Queries(), perUpdate) << "one update right away";
  EXPECT_TRUE(retriever->HasFreeSpace());

  // Two intervals of 1000 ms pass in steps of 100 ms and add two updates to the first: 3 * 6 = 18
  // queries.
  ASSERT_TRUE(clock.RunFor(2000 * QorTest::FakeClock::kMs, 100 * QorTest::FakeClock::kMs));
  EXPECT_EQ(volumes_->Queries(), 3 * perUpdate);

  // Starting again replaces the schedule: still one update per interval.
  retriever->StartPeriodicUpdate();
  EXPECT_EQ(volumes_->Queries(), 4 * perUpdate);
  ASSERT_TRUE(clock.RunFor(1000 * QorTest::FakeClock::kMs, 100 * QorTest::FakeClock::kMs));
  // Had the old schedule survived the restart, this interval would have brought two updates and 36
  // queries instead of 30.
  EXPECT_EQ(volumes_->Queries(), 5 * perUpdate);

  retriever->StopPeriodicUpdate();
  // A second stop has to be harmless.
  retriever->StopPeriodicUpdate();
  QorTest::SyncPoints points;
  points.Arm("ScheduledCall::Idle");
  // 30 steps of 100 ms make three whole intervals in which an update left on the schedule would
  // come due.
  for (int i = 0; i < 30; ++i) clock.Advance(100 * QorTest::FakeClock::kMs);
  // Past the time the update was due, the scheduler runs out of work; an
  // update still scheduled would have run by then.
  EXPECT_TRUE(QorTest::Eventually(
      [&] { return points.Hits("ScheduledCall::Idle") >= 1 || volumes_->Queries() != 5 * perUpdate; }));
  // The wait above also ends when the count changes, so a stray update is caught here and not by a
  // timeout.
  EXPECT_EQ(volumes_->Queries(), 5 * perUpdate);
  // The retriever goes first because it was given the scheduler's raw pointer. The scheduler is a
  // fixture member and would otherwise outlive the local clock it was made with.
  retriever.reset();
  scheduler_.reset();
  // `scheduler_` is null again, so periodic updates are refused with an exception instead of
  // silently never running.
  EXPECT_THROW(Make()->StartPeriodicUpdate(), QorMisc::InvalidOperationException);
}
