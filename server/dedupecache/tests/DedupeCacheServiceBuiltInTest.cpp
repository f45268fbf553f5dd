#include "server/dedupecache/DedupeCacheServiceBuiltIn.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/dedupecache/tests/DedupeCacheServiceTestSupport.h"
#include "server/dedupecache/tests/DedupeCacheTestSupport.h"

#include "server/config/XmlServiceConfiguration.h"
#include "tests/fakes/FakeDatastoreFactory.h"
#include "server/foundation/tests/FakeClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <ios>
#include <thread>

// Named after the file: the tests build in unity batches.
namespace DedupeCacheServiceBuiltInTests {

using QorCore::DedupeCacheServiceBuiltIn;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorTest::FaultRule;
using QorTest::FileFault;
using QorTest::RecordKeys;
using QorTest::SessionNumber;
using ::testing::HasSubstr;
using Progress = DedupeCacheServiceBuiltIn::ResizeProgress;

// What start-up, restarts, persists and resizes do does not depend on the
// size, so the service runs with a floor far below the production one (which
// has its own test) and caches of a few hundred KiB: their files cost next to
// nothing to write, read and check.
constexpr DedupeCacheServiceBuiltIn::SizeFloor TestSizeFloor{3072, 3072 * 16};
constexpr uint64_t CacheSize = 3072 * 64;    // 64 buckets of 128 slots
constexpr uint64_t LargerSize = 3072 * 80;   // another size, for a resize at start-up
constexpr auto NoError = QorDataStructs::QorNoError;
constexpr auto NoRecord = QorDataStructs::QorNoRecord;

QorRecordId IdOf(uint32_t key) { return QorRecordId::Make(2, 1, 40 + key / 60000, static_cast<uint16_t>(key % 60000 + 1), 1); }

std::vector<uint32_t> Range(uint32_t first, uint32_t count) {
  std::vector<uint32_t> keys;
  for (uint32_t i = first; i < first + count; ++i) keys.push_back(i);
  return keys;
}

// A local file factory that holds the first open of a path containing
// `pattern` until the test releases it.
class GateFileFactory : public QorMisc::Filesystem::FileFactory {
 public:
  explicit GateFileFactory(std::string pattern) : pattern_(std::move(pattern)), released_(release_.get_future()) {}

  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateWithParents(
      const std::string& path, uint64_t expectedSize, bool& created,
      const QorMisc::Filesystem::WriteSessionId& session) override {
    Pass(path);
    return FileFactory::OpenOrCreateWithParents(path, expectedSize, created, session);
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateFile(const std::string& path,
                                                               QorMisc::Filesystem::OpenMode openMode,
                                                               QorMisc::Filesystem::CreateMode createMode,
                                                               const QorMisc::Filesystem::WriteSessionId& session) override {
    Pass(path);
    return FileFactory::OpenOrCreateFile(path, openMode, createMode, session);
  }

  void WaitUntilHeld() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  void Pass(const std::string& path) {
    if (path.find(pattern_) == std::string::npos || held_.exchange(true)) return;
    entered_.set_value();
    released_.wait();
  }

  const std::string pattern_;
  std::atomic<bool> held_{false};
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_;
};

class DedupeCacheServiceBuiltInTest : public QorTest::DedupeCacheFileFixture {
 protected:
  void SetUp() override {
    DedupeCacheFileFixture::SetUp();
  }

  std::unique_ptr<DedupeCacheServiceBuiltIn> Make(uint64_t size, uint32_t intervalMinutes = 0,
                                                  const DedupeCacheServiceBuiltIn::SizeFloor& floor = TestSizeFloor,
                                                  const std::string& cacheDirectory = {}) {
    DedupeCacheServiceBuiltIn::Configuration configuration;
    configuration.CacheSize = size;
    configuration.CacheDirectory = cacheDirectory.empty() ? directory_.Path().string() : cacheDirectory;
    configuration.PersistIntervalMinutes = intervalMinutes;
    return std::make_unique<DedupeCacheServiceBuiltIn>(
        QorMisc::ExecutionQueueSize{4, QorMisc::ExecutionQueueType::DedupeCache}, configuration,
        QorCore::BuiltInDedupeCacheServices{.Records = {.Pending = pending_,
                                                        .ActiveDatastores = finder_,
                                                        .Statistics = &statistics_.Service()},
                                            .Files = *cacheFiles_,
                                            .Datastores = datastores_,
                                            .Scheduler = scheduler_.get()},
        floor);
  }

  // The records Put stored under these keys, as erased.
  static std::vector<QorCore::ErasedRecord> Erased(const std::vector<uint32_t>& keys) {
    std::vector<QorCore::ErasedRecord> records;
    for (uint32_t key : keys) records.push_back({QorTest::RecordKey(key), IdOf(key)});
    return records;
  }

  void Put(QorCore::IDedupeCacheService& service, const std::vector<uint32_t>& keys) {
    std::vector<QorRecordId> ids;
    for (uint32_t key : keys) ids.push_back(IdOf(key));
    service.DoDedupeRecordsWork(items_.CreateDedupeRecords(&ids, RecordKeys(keys)));
  }

  std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> Ask(QorCore::IDedupeCacheService& service,
                                                                        const std::vector<uint32_t>& keys) {
    const auto recordKeys = RecordKeys(keys);
    return service.DoAskExistingRecordsWork(
        items_.CreateAskRecordIds(recordKeys.data(), recordKeys.size(), SessionNumber(1)));
  }

  // How many of the keys the service answers with their own ids.
  uint32_t Found(QorCore::IDedupeCacheService& service, const std::vector<uint32_t>& keys) {
    auto result = Ask(service, keys);
    uint32_t found = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      found += result->Errors[i] == NoError && result->RecordIds[i] == IdOf(keys[i]) ? 1 : 0;
    }
    return found;
  }

  // Polls the progress until `done` holds; the states seen, in order.
  static std::vector<int32_t> WaitForProgress(QorCore::IDedupeCacheService& service,
                                              const std::function<bool(const Progress&)>& done) {
    std::vector<int32_t> states;
    // A resize of a large table under the sanitizers takes its time.
    const bool arrived = QorTest::Eventually(
        [&] {
          const Progress progress = service.GetResizeDedupeCacheProgress();
          if (states.empty() || states.back() != progress.State) states.push_back(progress.State);
          return done(progress);
        },
        std::chrono::minutes(4));
    EXPECT_TRUE(arrived) << "the resize did not get there in time";
    return states;
  }

  static bool Finished(const Progress& progress) { return progress.State == 5 || progress.ErrorCode != 0; }

  std::string CacheFile() const { return PathOf("qordedupecache.bin"); }
  std::string ResizeFile() const { return PathOf("resizedcache.bin"); }

  QorTest::TestStatistics statistics_;
  QorCore::PendingDedupeCache pending_;
  QorCore::ExecutionQueueItemsFactory items_;
  // No stored datastores: the cache has none to learn keys from.
  QorTest::FakeDatastoreFactory datastores_;
  QorTest::FakeActiveDatastoreFinder finder_;
  // Null unless a test persists every interval.
  std::shared_ptr<QorMisc::ScheduledCall> scheduler_;
};

TEST(DedupeCacheServiceBuiltInPathTest, JoinsTheDirectoryAndTheFileName) {
  EXPECT_EQ(DedupeCacheServiceBuiltIn::JoinPath("", "qordedupecache.bin"), "qordedupecache.bin");
  EXPECT_EQ(DedupeCacheServiceBuiltIn::JoinPath("/var/qor", "qordedupecache.bin"), "/var/qor/qordedupecache.bin");
  EXPECT_EQ(DedupeCacheServiceBuiltIn::JoinPath("/var/qor/", "qordedupecache.bin"), "/var/qor/qordedupecache.bin");

  QorMisc::XmlServiceConfiguration configuration;
  configuration.SetBuiltInDedupeCacheSize(123456789);
  configuration.SetPersistBuiltInDedupeCachePath("/data/cache");
  configuration.SetPersistBuiltInDedupeCacheIntervalMinutes(7);
  const auto record = DedupeCacheServiceBuiltIn::Configuration::FromServiceConfiguration(configuration);
  EXPECT_EQ(record.CacheSize, 123456789u);
  EXPECT_EQ(record.CacheDirectory, "/data/cache");
  EXPECT_EQ(record.PersistIntervalMinutes, 7u);
}

TEST_F(DedupeCacheServiceBuiltInTest, WithoutAFileItStartsEmptyAndReplacesASizeBelowAHundredMebibytes) {
  QorTest::LogCapture log;
  auto service = Make(50 * 1024 * 1024, 0, DedupeCacheServiceBuiltIn::DefaultSizeFloor);
  const auto properties = service->GetDedupeCacheProperties();
  EXPECT_EQ(properties.BucketsCount, 524288u);
  EXPECT_EQ(properties.SizeInBytes, 1610612736u);
  EXPECT_EQ(properties.EntriesCount, 0u);
  EXPECT_EQ(service->GetResizeDedupeCacheProgress(), Progress{});
  service->Stop();
  // Nothing changed: nothing was written.
  EXPECT_FALSE(std::filesystem::exists(CacheFile()));

  // A missing file is no failure: one information record, no exception.
  const auto records = log.Records();
  const auto missing =
      QorTest::LogCapture::Find(records, "No persisted dedupe cache at '" + CacheFile() +
                                             "' yet. New cache has been initialized with actual size 52428800");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].severity, QorLogger::LogSeverity::Info);
  EXPECT_EQ(missing[0].service, QorLogger::LogService::Unspecified);
  EXPECT_EQ(missing[0].functionName, "QorCore::DedupeCacheServiceBuiltIn::CreateCache");
  EXPECT_TRUE(QorTest::LogCapture::Find(records, "Exception").empty());
  const auto invalid = QorTest::LogCapture::Find(
      records, "Invalid dedupe cache size in config specified (52428800 bytes). Using default size - 1.5 GB.");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].severity, QorLogger::LogSeverity::Warning);
}

TEST_F(DedupeCacheServiceBuiltInTest, KeysSurviveACleanRestart) {
  {
    auto service = Make(CacheSize);
    Put(*service, Range(0, 1000));
    EXPECT_EQ(Found(*service, Range(0, 1000)), 1000u);
    service->DoDeleteKeysWork(items_.CreateDeleteKeys(Erased(Range(0, 10))));
    EXPECT_EQ(Found(*service, Range(0, 10)), 0u);
    service->Stop();
    service->Stop();
  }
  ASSERT_TRUE(std::filesystem::exists(CacheFile()));
  QorTest::LogCapture log;
  auto service = Make(CacheSize);
  EXPECT_EQ(Found(*service, Range(10, 990)), 990u);
  auto deleted = Ask(*service, Range(0, 10));
  EXPECT_EQ(deleted->Errors, std::vector<QorErrorCodes>(10, NoRecord));
  EXPECT_EQ(service->GetDedupeCacheProperties().EntriesCount, 990u);
  service->Stop();
  EXPECT_TRUE(log.Find("dedupe cache").empty());
}

TEST_F(DedupeCacheServiceBuiltInTest, PersistsEveryIntervalWhenSomethingChanged) {
  QorTest::FakeClock clock;
  scheduler_ = std::make_shared<QorMisc::ScheduledCall>(clock);
  auto service = Make(CacheSize, 5);
  Put(*service, Range(0, 20));

  ASSERT_TRUE(clock.AdvanceAndSettle(299999 * QorTest::FakeClock::kMs));
  EXPECT_FALSE(std::filesystem::exists(CacheFile()));
  ASSERT_TRUE(clock.AdvanceAndSettle(1 * QorTest::FakeClock::kMs));
  ASSERT_TRUE(std::filesystem::exists(CacheFile()));
  EXPECT_FALSE(service->GetDedupeCacheProperties().ChangedBucketsCount != 0);

  // Unchanged: the next run writes nothing.
  const uint64_t opens = files_->CallCount(FileFault::Open);
  ASSERT_TRUE(clock.AdvanceAndSettle(300000 * QorTest::FakeClock::kMs));
  EXPECT_EQ(files_->CallCount(FileFault::Open), opens);

  service->Stop();
  service.reset();

  // Without an interval nothing is scheduled: no scheduler is needed.
  scheduler_.reset();
  auto unscheduled = Make(CacheSize, 0);
  unscheduled->Stop();
}

TEST_F(DedupeCacheServiceBuiltInTest, ACorruptedFileStartsAnEmptyCache) {
  {
    auto service = Make(CacheSize);
    Put(*service, Range(0, 50));
    service->Stop();
  }
  std::string bytes = QorTest::ReadWholeFile(CacheFile());
  bytes[512 + 7] ^= 0x20;
  QorTest::WriteWholeFile(CacheFile(), bytes);

  QorTest::LogCapture log;
  auto service = Make(CacheSize);
  EXPECT_EQ(service->GetDedupeCacheProperties().EntriesCount, 0u);
  EXPECT_EQ(service->GetDedupeCacheProperties().SizeInBytes, CacheSize);
  EXPECT_EQ(Found(*service, Range(0, 50)), 0u);
  EXPECT_FALSE(std::filesystem::exists(CacheFile()));
  const auto records =
      log.Find("Failed to load dedupe cache from disk. New cache has been initialized with actual size " +
               std::to_string(CacheSize));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].text, HasSubstr("Dedupe cache chechsum is invalid. Cache is corrupted"));
}

// A local file factory whose existence check of the cache file fails, as a
// storage that cannot be reached at start-up answers it.
class UnreachableCacheFileFactory : public QorMisc::Filesystem::FileFactory {
 public:
  bool FileExists(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override {
    if (path.find(DedupeCacheServiceBuiltIn::CacheFileName) != std::string::npos) {
      throw QorMisc::FilesystemException::FromSystemError("stat", EIO, path);
    }
    return FileFactory::FileExists(path, session);
  }
};

// A cache file that cannot even be looked for is as unreadable as one whose
// read fails: the start goes on with an empty cache rather than failing.
TEST_F(DedupeCacheServiceBuiltInTest, ACacheFileThatCannotBeLookedForStartsAnEmptyCache) {
  {
    auto service = Make(CacheSize);
    Put(*service, Range(0, 50));
    service->Stop();
  }
  UseFileFactory(std::make_shared<UnreachableCacheFileFactory>());
  QorTest::LogCapture log;
  std::unique_ptr<DedupeCacheServiceBuiltIn> service;
  ASSERT_NO_THROW(service = Make(CacheSize));
  EXPECT_EQ(service->GetDedupeCacheProperties().SizeInBytes, CacheSize);
  EXPECT_EQ(Found(*service, Range(0, 50)), 0u);
  const auto records =
      log.Find("Failed to load dedupe cache from disk. New cache has been initialized with actual size " +
               std::to_string(CacheSize));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].text, HasSubstr("Input/output error"));
  // The file that could not be looked at is left for a later start.
  EXPECT_TRUE(std::filesystem::exists(CacheFile()));
}

TEST_F(DedupeCacheServiceBuiltInTest, AFileOfAnotherSizeIsResizedAtStartUp) {
  {
    auto service = Make(CacheSize);
    Put(*service, Range(0, 500));
    service->Stop();
  }
  QorTest::LogCapture log;
  auto service = Make(LargerSize);
  EXPECT_EQ(service->GetDedupeCacheProperties().SizeInBytes, LargerSize);
  EXPECT_EQ(service->GetDedupeCacheProperties().BucketsCount, 80u);
  EXPECT_EQ(Found(*service, Range(0, 500)), 500u);
  EXPECT_FALSE(std::filesystem::exists(ResizeFile()));
  EXPECT_EQ(log.Find("Current cache size '" + std::to_string(CacheSize) +
                     "' is not equal to size specified in configuration '" + std::to_string(LargerSize) +
                     "'. Cache will be resized")
                .size(),
            1u);
}

TEST_F(DedupeCacheServiceBuiltInTest, AFileAtTheReplacementSizeIsKeptWhileTheConfiguredSizeStaysTooSmall) {
  constexpr uint64_t tooSmall = 1000;
  {
    auto service = Make(tooSmall);
    EXPECT_EQ(service->GetDedupeCacheProperties().SizeInBytes, TestSizeFloor.ReplacementSize);
    Put(*service, Range(0, 300));
    service->Stop();
  }
  QorTest::LogCapture log;
  auto service = Make(tooSmall);
  EXPECT_EQ(service->GetDedupeCacheProperties().SizeInBytes, TestSizeFloor.ReplacementSize);
  EXPECT_EQ(Found(*service, Range(0, 300)), 300u);
  service->Stop();
  const auto records = log.Records();
  EXPECT_TRUE(QorTest::LogCapture::Find(records, "Cache will be resized").empty());
  EXPECT_EQ(QorTest::LogCapture::Find(records, "Invalid dedupe cache size in config specified (1000 bytes)").size(),
            1u);
}

TEST_F(DedupeCacheServiceBuiltInTest, ResizesInTheBackgroundWithProgress) {
  // Held at the creation of the new file, the resize shows its start; a
  // small cache would otherwise finish before the first look.
  auto gate = std::make_shared<GateFileFactory>("resizedcache.bin");
  UseFileFactory(gate);
  auto service = Make(CacheSize);
  Put(*service, Range(0, 2000));
  // Not a multiple of a bucket: the new file follows the bucket count.
  constexpr uint64_t newSize = 3072 * 128 + 1000;
  service->StartResizingDedupeCache(newSize);
  gate->WaitUntilHeld();
  Progress progress = service->GetResizeDedupeCacheProgress();
  EXPECT_EQ(+progress.State, 1);
  EXPECT_EQ(+progress.TotalSlots, 64u * 128);
  EXPECT_EQ(+progress.EntriesCount, 2000u);
  EXPECT_EQ(+progress.ProcessedSlots, 0u);
  EXPECT_EQ(+progress.MovedEntries, 0u);
  gate->Release();
  const auto states = WaitForProgress(*service, Finished);

  progress = service->GetResizeDedupeCacheProgress();
  EXPECT_EQ(+progress.State, 5);
  EXPECT_EQ(+progress.ErrorCode, 0);
  EXPECT_EQ(+progress.TotalSlots, 64u * 128);
  EXPECT_EQ(+progress.ProcessedSlots, 64u * 128);
  EXPECT_EQ(+progress.EntriesCount, 2000u);
  EXPECT_EQ(+progress.MovedEntries, 2000u);
  EXPECT_TRUE(std::is_sorted(states.begin(), states.end()));
  EXPECT_GE(states.front(), 1);

  const auto properties = service->GetDedupeCacheProperties();
  EXPECT_EQ(properties.SizeInBytes, newSize);
  EXPECT_EQ(properties.BucketsCount, 128u);
  EXPECT_EQ(Found(*service, Range(0, 2000)), 2000u);
  EXPECT_FALSE(std::filesystem::exists(ResizeFile()));
  EXPECT_EQ(std::filesystem::file_size(CacheFile()), 512u + 3072 * 128);
  service->Stop();
}

// A cache directory is made by the first file written into it: a resize
// asked for on a new server, before any persist or key, finds none yet, and
// must make it as a persist would rather than fail.
TEST_F(DedupeCacheServiceBuiltInTest, AResizeBeforeTheFirstPersistMakesTheCacheDirectory) {
  const std::string directory = PathOf("not/made/yet");
  auto service = Make(CacheSize, 0, TestSizeFloor, directory);
  service->StartResizingDedupeCache(LargerSize);
  WaitForProgress(*service, Finished);
  const Progress progress = service->GetResizeDedupeCacheProgress();
  EXPECT_EQ(+progress.ErrorCode, 0);
  EXPECT_EQ(+progress.State, 5);
  EXPECT_EQ(service->GetDedupeCacheProperties().SizeInBytes, LargerSize);
  EXPECT_TRUE(std::filesystem::exists(directory + "/qordedupecache.bin"));
  service->Stop();
}

TEST_F(DedupeCacheServiceBuiltInTest, OneResizeAtATimeAndKeysPassOverTheLockedCache) {
  auto gate = std::make_shared<GateFileFactory>("resizedcache.bin");
  UseFileFactory(gate);
  auto service = Make(CacheSize);
  Put(*service, Range(0, 10));

  QorTest::LogCapture log;
  service->StartResizingDedupeCache(3072 * 10);
  gate->WaitUntilHeld();
  // The resize holds the cache: a second request changes nothing, and keys
  // are answered as not found rather than waiting.
  service->StartResizingDedupeCache(3072 * 20);
  EXPECT_EQ(service->GetResizeDedupeCacheProgress().State, 1);
  auto result = Ask(*service, Range(0, 3));
  EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(3, NoRecord));
  gate->Release();
  WaitForProgress(*service, Finished);
  EXPECT_EQ(service->GetDedupeCacheProperties().SizeInBytes, 3072u * 10);
  EXPECT_EQ(Found(*service, Range(0, 10)), 10u);
  const auto records = log.Records();
  EXPECT_EQ(
      QorTest::LogCapture::Find(records, "Failed to queue records from dedupe cache. QOR will contiue functioning")
          .size(),
      1u);

  // A finished resize accepts the next one, with a fresh record.
  service->StartResizingDedupeCache(3072 * 20);
  WaitForProgress(*service, Finished);
  const Progress progress = service->GetResizeDedupeCacheProgress();
  EXPECT_EQ(+progress.State, 5);
  EXPECT_EQ(+progress.TotalSlots, 10u * 128);
  EXPECT_EQ(service->GetDedupeCacheProperties().SizeInBytes, 3072u * 20);
  service->Stop();
}

// A compaction that erases records while a resize holds the cache gets its
// keys forgotten all the same: the resized table must not hand them out.
TEST_F(DedupeCacheServiceBuiltInTest, KeysDeletedDuringAResizeAreGoneFromTheResizedCache) {
  auto gate = std::make_shared<GateFileFactory>("resizedcache.bin");
  UseFileFactory(gate);
  auto service = Make(CacheSize);
  Put(*service, Range(0, 10));

  QorTest::LogCapture log;
  service->StartResizingDedupeCache(3072 * 20);
  gate->WaitUntilHeld();
  service->DoDeleteKeysWork(items_.CreateDeleteKeys(Erased({3, 4})));
  gate->Release();
  WaitForProgress(*service, Finished);
  ASSERT_EQ(+service->GetResizeDedupeCacheProgress().State, 5);
  EXPECT_EQ(Ask(*service, {3, 4})->Errors, std::vector<QorErrorCodes>(2, NoRecord));
  EXPECT_EQ(Found(*service, {0, 1, 2, 5, 6, 7, 8, 9}), 8u);
  EXPECT_TRUE(log.Find("Failed to delete records from dedupe cache").empty());

  // Nor does a restart bring them back.
  service->Stop();
  service = Make(3072 * 20);
  EXPECT_EQ(Ask(*service, {3, 4})->Errors, std::vector<QorErrorCodes>(2, NoRecord));
  service->Stop();
}

TEST_F(DedupeCacheServiceBuiltInTest, AFailedResizeIsReportedAndTheOldFileStays) {
  auto service = Make(CacheSize);
  Put(*service, Range(0, 30));
  service->PersistDedupeCache();
  const std::string before = QorTest::ReadWholeFile(CacheFile());

  QorTest::LogCapture log;
  files_->InjectFault(FaultRule{FileFault::Rename, "resizedcache.bin"});
  service->StartResizingDedupeCache(3072 * 10);
  WaitForProgress(*service, Finished);
  Progress progress = service->GetResizeDedupeCacheProgress();
  EXPECT_EQ(+progress.State, 4);
  EXPECT_EQ(+progress.ErrorCode, QorDataStructs::QorFilesystemError);
  EXPECT_EQ(QorTest::ReadWholeFile(CacheFile()), before);
  EXPECT_EQ(Found(*service, Range(0, 30)), 30u);
  const auto records = log.Find("Resizing dedupe cache has failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].service, QorLogger::LogService::DedupeCacheService);
  EXPECT_EQ(records[0].severity, QorLogger::LogSeverity::Error);

  // A failed resize does not block the next one.
  service->StartResizingDedupeCache(3072 * 10);
  WaitForProgress(*service, Finished);
  progress = service->GetResizeDedupeCacheProgress();
  EXPECT_EQ(+progress.State, 5);
  EXPECT_EQ(+progress.ErrorCode, 0);
  EXPECT_EQ(Found(*service, Range(0, 30)), 30u);
  service->Stop();
}

// A local file factory whose mappings fail as the mapping library reports it.
class FailingMappingFileFactory : public QorMisc::Filesystem::FileFactory {
 public:
  std::unique_ptr<QorMisc::Filesystem::IFileMmf> OpenOrCreateMemoryMappedFile(
      const std::string&, QorMisc::Filesystem::OpenMode, QorMisc::Filesystem::CreateMode,
      const QorMisc::Filesystem::WriteSessionId&) override {
    throw std::ios_base::failure("failed mapping file: Invalid argument");
  }
};

// The progress of a resize reports a failure that is no error of ours as a
// standard error (10), a failed mapping of its new file included; the cache
// goes on as it was.
TEST_F(DedupeCacheServiceBuiltInTest, AFailedMappingOfTheNewFileIsReportedAsAStandardError) {
  UseFileFactory(std::make_shared<FailingMappingFileFactory>());
  auto service = Make(CacheSize);
  Put(*service, Range(0, 30));
  service->StartResizingDedupeCache(3072 * 10);
  WaitForProgress(*service, Finished);
  const Progress progress = service->GetResizeDedupeCacheProgress();
  EXPECT_EQ(+progress.State, 1);
  EXPECT_EQ(+progress.ErrorCode, QorDataStructs::QorStdError);
  EXPECT_EQ(service->GetDedupeCacheProperties().SizeInBytes, CacheSize);
  EXPECT_EQ(Found(*service, Range(0, 30)), 30u);
  service->Stop();
}

// The resized file is read back before it replaces anything: when that read
// fails, the cache goes on with its table and its file, and what it learns
// afterwards lands beside the keys it had, also across a restart.
TEST_F(DedupeCacheServiceBuiltInTest, AFailedFinalLoadKeepsTheTableAndTheFile) {
  auto service = Make(CacheSize);
  Put(*service, Range(0, 30));
  service->PersistDedupeCache();
  const std::string before = QorTest::ReadWholeFile(CacheFile());
  // The resize itself reads nothing: the header read of the final load
  // passes, its data read fails.
  files_->InjectFault(FaultRule{FileFault::Read, "", 1});
  service->StartResizingDedupeCache(3072 * 10);
  WaitForProgress(*service, Finished);
  const Progress progress = service->GetResizeDedupeCacheProgress();
  EXPECT_EQ(+progress.State, 4);
  EXPECT_EQ(+progress.ErrorCode, QorDataStructs::QorFilesystemError);
  ASSERT_EQ(files_->FailedCalls().size(), 1u);

  EXPECT_EQ(service->GetDedupeCacheProperties().SizeInBytes, CacheSize);
  EXPECT_EQ(Found(*service, Range(0, 30)), 30u);
  EXPECT_TRUE(QorTest::ReadWholeFile(CacheFile()) == before) << "the cache file changed";
  Put(*service, Range(100, 5));
  service->Stop();
  service.reset();

  service = Make(CacheSize);
  EXPECT_EQ(Found(*service, Range(0, 30)), 30u);
  EXPECT_EQ(Found(*service, Range(100, 5)), 5u);
  service->Stop();
}

// A failed final load leaves the resized file behind, a copy of the keys as
// they were. Keys deleted afterwards (their records erased) must not come
// back through it: not at the next start, nor through the next resize.
TEST_F(DedupeCacheServiceBuiltInTest, AResizedFileLeftBehindNeverBringsBackDeletedKeys) {
  auto service = Make(CacheSize);
  Put(*service, Range(0, 30));
  files_->InjectFault(FaultRule{FileFault::Read, "", 1});
  service->StartResizingDedupeCache(3072 * 10);
  WaitForProgress(*service, Finished);
  ASSERT_EQ(+service->GetResizeDedupeCacheProgress().ErrorCode, QorDataStructs::QorFilesystemError);
  ASSERT_TRUE(std::filesystem::exists(ResizeFile()));
  service->DoDeleteKeysWork(items_.CreateDeleteKeys(Erased({3, 4})));
  service->Stop();

  service = Make(CacheSize);
  EXPECT_EQ(Ask(*service, {3, 4})->Errors, std::vector<QorErrorCodes>(2, NoRecord));
  service->StartResizingDedupeCache(3072 * 10);
  WaitForProgress(*service, Finished);
  ASSERT_EQ(+service->GetResizeDedupeCacheProgress().State, 5);
  EXPECT_EQ(Ask(*service, {3, 4})->Errors, std::vector<QorErrorCodes>(2, NoRecord));
  EXPECT_EQ(Found(*service, Range(5, 25)), 25u);
  service->Stop();

  service = Make(3072 * 10);
  EXPECT_EQ(Ask(*service, {3, 4})->Errors, std::vector<QorErrorCodes>(2, NoRecord));
  EXPECT_EQ(Found(*service, Range(0, 3)), 3u);
  service->Stop();
}

// A persist writes the file from a table that holds still; the changes that
// arrive meanwhile wait beside it and none is lost: lookups see them at once,
// the table gets them when the persist ends, and the next persist writes
// them.
TEST_F(DedupeCacheServiceBuiltInTest, DuringAPersistKeysAreFoundAndNoChangeIsLost) {
  auto gate = std::make_shared<GateFileFactory>(".tmp");
  UseFileFactory(gate);
  auto service = Make(CacheSize);
  Put(*service, Range(0, 10));
  Put(*service, {20, 21});

  QorTest::LogCapture log;
  std::thread persist([&] { service->PersistDedupeCache(); });
  gate->WaitUntilHeld();
  EXPECT_EQ(Found(*service, Range(0, 10)), 10u);
  Put(*service, Range(50, 5));
  // Key 20 still names its record and goes; key 21 is asked to go for
  // another record than the one it names, and stays.
  service->DoDeleteKeysWork(items_.CreateDeleteKeys({{QorTest::RecordKey(20), IdOf(20)},
                                                     {QorTest::RecordKey(21), IdOf(99)}}));
  // A key put and then deleted during the persist is gone.
  Put(*service, {60});
  service->DoDeleteKeysWork(items_.CreateDeleteKeys(Erased({60})));
  EXPECT_EQ(Found(*service, Range(50, 5)), 5u);
  EXPECT_EQ(Found(*service, {20, 60}), 0u);
  EXPECT_EQ(Found(*service, {21}), 1u);
  gate->Release();
  persist.join();

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "after the persist" : "after a restart");
    EXPECT_EQ(Found(*service, Range(0, 10)), 10u);
    EXPECT_EQ(Found(*service, Range(50, 5)), 5u);
    EXPECT_EQ(Found(*service, {21}), 1u);
    EXPECT_EQ(Ask(*service, {20, 60})->Errors, std::vector<QorErrorCodes>(2, NoRecord));
    EXPECT_EQ(service->GetDedupeCacheProperties().EntriesCount, 16u);
    // Stop persists what waited; the next start loads it.
    service->Stop();
    service = Make(CacheSize);
  }
  const auto held = log.Find("arrived while the cache was persisted");
  ASSERT_EQ(held.size(), 1u);
  // Keys 50 to 54, 20 and 60.
  EXPECT_THAT(held[0].text, HasSubstr("Changes of 7 dedupe cache keys"));
  service->Stop();
}

TEST_F(DedupeCacheServiceBuiltInTest, PersistOnRequestRaisesItsFailureAndSkipsAnUnchangedCache) {
  auto service = Make(CacheSize);
  const uint64_t opens = files_->CallCount(FileFault::Open);
  service->PersistDedupeCache();
  EXPECT_EQ(files_->CallCount(FileFault::Open), opens);
  EXPECT_FALSE(std::filesystem::exists(CacheFile()));

  Put(*service, Range(0, 10));
  QorTest::LogCapture log;
  files_->InjectFault(FaultRule{FileFault::Write, ".tmp", 0, 0});
  EXPECT_THROW(service->PersistDedupeCache(), QorMisc::QorException);
  // Stop's persist fails the same way; it is logged and raised once the stop
  // is done (the server's stop reports it).
  EXPECT_THROW(service->Stop(), QorMisc::QorException);
  const auto records = log.Find("Failed to persist dedupe cache to path '" + CacheFile() + "'");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].service, QorLogger::LogService::DedupeCacheService);
  EXPECT_EQ(records[0].functionName, "QorCore::DedupeCacheServiceBuiltIn::PersistCacheInternal");
  EXPECT_FALSE(std::filesystem::exists(CacheFile()));

  // After Stop, keys pass over the cache.
  auto result = Ask(*service, Range(0, 2));
  EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(2, NoRecord));
}

}  // namespace DedupeCacheServiceBuiltInTests
