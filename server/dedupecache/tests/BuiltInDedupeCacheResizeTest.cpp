#include "server/dedupecache/BuiltInDedupeCache.h"
#include "server/dedupecache/tests/DedupeCacheTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

// Named after the file: the tests build in unity batches.
namespace BuiltInDedupeCacheResizeTests {

using QorCore::BuiltInDedupeCache;
using QorDataStructs::BuiltInDedupeCacheFileHeader;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorTest::RecordIdFor;
using QorTest::SpreadKey;
using Progress = QorCore::IBuiltInDedupeCache::ResizeProgress;

// What a resize reported: the states in the order they appeared, the calls,
// and the first and last records.
struct ProgressLog {
  std::vector<int32_t> states;
  uint64_t calls = 0;
  Progress first;
  Progress last;

  QorCore::IBuiltInDedupeCache::ResizeProgressCallback Callback() {
    return [this](const Progress& progress) {
      if (calls++ == 0) first = progress;
      if (states.empty() || states.back() != progress.State) states.push_back(progress.State);
      last = progress;
    };
  }
};

class BuiltInDedupeCacheResizeTest : public QorTest::DedupeCacheFileFixture {
 protected:
  static void Fill(BuiltInDedupeCache& cache, uint32_t count) {
    std::vector<Md5Key> keys;
    std::vector<QorRecordId> ids;
    for (uint32_t i = 0; i < count; ++i) {
      keys.push_back(SpreadKey(i));
      ids.push_back(RecordIdFor(i));
    }
    cache.InsertOrReplace(keys, ids);
  }

  static bool FindsAll(BuiltInDedupeCache& cache, uint32_t count) {
    std::vector<Md5Key> keys;
    for (uint32_t i = 0; i < count; ++i) keys.push_back(SpreadKey(i));
    std::vector<QorRecordId> ids;
    cache.Get(keys, ids);
    for (uint32_t i = 0; i < count; ++i) {
      if (ids[i] != RecordIdFor(i)) return false;
    }
    return true;
  }

  // Reads the header only: the files of a resize run to hundreds of MiB.
  static BuiltInDedupeCacheFileHeader HeaderOf(const std::string& path) {
    std::array<char, BuiltInDedupeCacheFileHeader::Size> bytes{};
    std::ifstream file(path, std::ios::binary);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(file.gcount(), static_cast<std::streamsize>(bytes.size())) << path;
    return BuiltInDedupeCacheFileHeader::ReadFrom(reinterpret_cast<const uint8_t*>(bytes.data()));
  }

  const std::string newPath_ = PathOf("resizedcache.bin");
};

TEST_F(BuiltInDedupeCacheResizeTest, BuildsTheLargerTableInsideTheMappedFile) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(104857600);
  Fill(cache, 2000);
  QorTest::WriteWholeFile(newPath_, "left over from an earlier resize");

  ProgressLog log;
  cache.Resize(209715200, newPath_, log.Callback());

  EXPECT_EQ(+log.first.State, 1);
  EXPECT_EQ(+log.first.TotalSlots, 4369024u);
  EXPECT_EQ(+log.first.EntriesCount, 2000u);
  EXPECT_EQ(+log.first.ProcessedSlots, 0u);
  EXPECT_EQ(log.states, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(+log.last.ProcessedSlots, 4369024u);
  EXPECT_EQ(+log.last.MovedEntries, 2000u);
  EXPECT_EQ(+log.last.ErrorCode, 0);

  EXPECT_EQ(std::filesystem::file_size(newPath_), 209715712u);
  const auto header = HeaderOf(newPath_);
  EXPECT_TRUE(header.HasValidMagic());
  EXPECT_EQ(+header.BucketsCount, 68266u);
  EXPECT_EQ(header.EntriesPerBucket, 128);
  EXPECT_EQ(+header.DataSize, 209715200u);
  EXPECT_EQ(+header.SizeInBytes, 209715200u);
  EXPECT_EQ(+header.EntriesCount, 2000u);
  EXPECT_EQ(header.Md5, QorTest::Md5OfFileFrom(newPath_, 512));

  // The cache itself is unchanged; the new file loads with every entry.
  EXPECT_EQ(cache.GetSizeInBytes(), 104857600u);
  EXPECT_TRUE(FindsAll(cache, 2000));
  BuiltInDedupeCache resized(*cacheFiles_);
  resized.Load(newPath_);
  EXPECT_EQ(resized.GetSizeInBytes(), 209715200u);
  EXPECT_EQ(resized.GetEntriesCount(), 2000u);
  EXPECT_TRUE(FindsAll(resized, 2000));
}

TEST_F(BuiltInDedupeCacheResizeTest, AnEmptyTableVisitsOneSlot) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(3072 * 4);
  ProgressLog log;
  cache.Resize(3072 * 2 + 100, newPath_, log.Callback());

  // Started, one free slot, writing, the final call.
  EXPECT_EQ(log.calls, 4u);
  EXPECT_EQ(log.states, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(+log.last.ProcessedSlots, 512u);
  EXPECT_EQ(std::filesystem::file_size(newPath_), 512u + 8192);
  const auto header = HeaderOf(newPath_);
  EXPECT_EQ(+header.BucketsCount, 2u);
  EXPECT_EQ(+header.EntriesCount, 0u);
  EXPECT_EQ(+header.SizeInBytes, 3072u * 2 + 100);
}

TEST_F(BuiltInDedupeCacheResizeTest, WithoutMappingTheNewTableIsWrittenAsAPersistWritesIt) {
  UseFileFactory(std::make_shared<QorTest::NoMappingFileFactory>());
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(3072 * 64);
  Fill(cache, 500);
  ProgressLog log;
  cache.Resize(3072 * 100, newPath_, log.Callback());

  EXPECT_EQ(log.states, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(+log.last.MovedEntries, 500u);
  EXPECT_EQ(+log.last.ProcessedSlots, 64u * 128);
  EXPECT_EQ(std::filesystem::file_size(newPath_), 512u + 3072 * 100);
  EXPECT_FALSE(std::filesystem::exists(newPath_ + ".tmp"));
  BuiltInDedupeCache resized(*cacheFiles_);
  resized.Load(newPath_);
  EXPECT_EQ(resized.GetSizeInBytes(), 3072u * 100);
  EXPECT_TRUE(FindsAll(resized, 500));
}

TEST_F(BuiltInDedupeCacheResizeTest, AShrinkingResizeKeepsWhatFitsTheSmallerBuckets) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(3072 * 8);
  Fill(cache, 600);
  ProgressLog log;
  cache.Resize(3072, newPath_, log.Callback());

  BuiltInDedupeCache resized(*cacheFiles_);
  resized.Load(newPath_);
  EXPECT_EQ(resized.GetEntriesCount(), 128u);
  EXPECT_EQ(+log.last.MovedEntries, 600u);
  QorDataStructs::DedupeCacheProperties properties;
  EXPECT_EQ(resized.GetProperties(properties).BucketsCount, 1u);
}

}  // namespace BuiltInDedupeCacheResizeTests

namespace BuiltInDedupeCacheResizeTests {

// Installing a resized file changes nothing until that file was read back
// whole: one that is damaged, or whose rename fails, leaves the table in use
// and the cache file as they were; a sound one becomes both.
TEST_F(BuiltInDedupeCacheResizeTest, InstallingTheResizedFileChangesNothingUntilItWasReadBackWhole) {
  const std::string cachePath = PathOf("qordedupecache.bin");
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(3072 * 64);
  Fill(cache, 300);
  cache.Persist(cachePath);
  const std::string before = QorTest::ReadWholeFile(cachePath);

  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"a damaged entry",
       [&] {
         std::string bytes = QorTest::ReadWholeFile(newPath_);
         bytes[BuiltInDedupeCacheFileHeader::Size + 7] ^= 0x5A;
         QorTest::WriteWholeFile(newPath_, bytes);
       }},
      {"a failed rename", [&] { files_->InjectFault({.operation = QorTest::FileFault::Rename}); }},
  };
  for (const auto& spoiled : cases) {
    SCOPED_TRACE(spoiled.name);
    cache.Resize(3072 * 80, newPath_, [](const Progress&) {});
    spoiled.spoil();
    EXPECT_ANY_THROW(cache.LoadResized(newPath_, cachePath));
    files_->ClearFaults();
    EXPECT_EQ(cache.GetSizeInBytes(), 3072u * 64);
    EXPECT_TRUE(FindsAll(cache, 300));
    EXPECT_TRUE(QorTest::ReadWholeFile(cachePath) == before) << "the cache file changed";
  }

  cache.Resize(3072 * 80, newPath_, [](const Progress&) {});
  cache.LoadResized(newPath_, cachePath);
  EXPECT_EQ(cache.GetSizeInBytes(), 3072u * 80);
  EXPECT_TRUE(FindsAll(cache, 300));
  EXPECT_FALSE(std::filesystem::exists(newPath_));
  const uint64_t sizeInFile = HeaderOf(cachePath).SizeInBytes;
  EXPECT_EQ(sizeInFile, 3072u * 80);
}

}  // namespace BuiltInDedupeCacheResizeTests

namespace BuiltInDedupeCacheResizeTests {

// A resize copies the table at one moment, and the copy becomes the table
// (and the cache file) only when LoadResized installs it. A record erased
// meanwhile, while the resize held the table or after it had written its
// file, must not come back through the copy: its key would name a record that
// no longer exists. A key asked to go for another record than the one it
// names stays.
TEST_F(BuiltInDedupeCacheResizeTest, KeysDeletedWhileAResizeRunsStayDeletedInTheResizedTable) {
  const std::string cachePath = PathOf("qordedupecache.bin");
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(3072 * 64);
  Fill(cache, 300);
  const auto idsOf = [&cache](const std::vector<Md5Key>& keys) {
    std::vector<QorRecordId> ids;
    cache.Get(keys, ids);
    return ids;
  };
  const std::vector<Md5Key> asked = {SpreadKey(0), SpreadKey(1), SpreadKey(2)};
  const std::vector<QorRecordId> expected = {QorDataStructs::gEmptyRecordId, QorDataStructs::gEmptyRecordId,
                                             RecordIdFor(2)};

  bool deleted = false;
  cache.Resize(3072 * 80, newPath_, [&](const Progress& progress) {
    if (deleted || progress.State != 2) return;
    deleted = true;
    // The resize holds the table: the deletion cannot wait for it.
    EXPECT_NO_THROW(cache.Delete({SpreadKey(0), SpreadKey(2)}, {RecordIdFor(0), RecordIdFor(77)}));
  });
  ASSERT_TRUE(deleted);
  EXPECT_EQ(idsOf(asked), (std::vector<QorRecordId>{QorDataStructs::gEmptyRecordId, RecordIdFor(1), RecordIdFor(2)}))
      << "before the resized table is installed";
  cache.Delete({SpreadKey(1)}, {RecordIdFor(1)});
  cache.LoadResized(newPath_, cachePath);
  EXPECT_EQ(cache.GetSizeInBytes(), 3072u * 80);
  EXPECT_EQ(idsOf(asked), expected) << "in the resized table";
  EXPECT_EQ(cache.GetEntriesCount(), 298u);

  // The resized file still holds the keys; the next persist drops them.
  EXPECT_TRUE(cache.HasUnsavedChanges());
  cache.Persist(cachePath);
  BuiltInDedupeCache reloaded(*cacheFiles_);
  reloaded.Load(cachePath);
  std::vector<QorRecordId> ids;
  reloaded.Get(asked, ids);
  EXPECT_EQ(ids, expected) << "after a persist and a load";
}

}  // namespace BuiltInDedupeCacheResizeTests

namespace BuiltInDedupeCacheResizeTests {

// Between the end of Resize and LoadResized the old table takes puts again
// (the service's periodic persist may even run there), while the copy that
// LoadResized installs was taken before them. A put of that window must reach
// the installed table as it reached the old one, in the order the changes came
// with the deletions of the window: otherwise the committed records it names
// are never found again, or a key goes back to a record it no longer names.
TEST_F(BuiltInDedupeCacheResizeTest, KeysPutBetweenTheResizeAndItsInstallationAreInTheResizedTable) {
  const std::string cachePath = PathOf("qordedupecache.bin");
  const QorRecordId empty = QorDataStructs::gEmptyRecordId;
  struct Case {
    const char* name;
    std::function<void(BuiltInDedupeCache&)> window;
    uint32_t key;
    QorRecordId expected;
  };
  const std::vector<Case> cases = {
      {"a new key", [](BuiltInDedupeCache& c) { c.InsertOrReplace({SpreadKey(300)}, {RecordIdFor(300)}); }, 300,
       RecordIdFor(300)},
      {"a key given another record",
       [](BuiltInDedupeCache& c) { c.InsertOrReplace({SpreadKey(5)}, {RecordIdFor(1005)}); }, 5, RecordIdFor(1005)},
      {"a key put, then erased",
       [](BuiltInDedupeCache& c) {
         c.InsertOrReplace({SpreadKey(301)}, {RecordIdFor(301)});
         c.Delete({SpreadKey(301)}, {RecordIdFor(301)});
       },
       301, empty},
      {"a key erased, then put anew",
       [](BuiltInDedupeCache& c) {
         c.Delete({SpreadKey(6)}, {RecordIdFor(6)});
         c.InsertOrReplace({SpreadKey(6)}, {RecordIdFor(1006)});
       },
       6, RecordIdFor(1006)},
      {"a key put before a persist of the old table",
       [&cachePath](BuiltInDedupeCache& c) {
         c.InsertOrReplace({SpreadKey(302)}, {RecordIdFor(302)});
         c.Persist(cachePath);
       },
       302, RecordIdFor(302)},
  };
  for (const auto& tested : cases) {
    SCOPED_TRACE(tested.name);
    BuiltInDedupeCache cache(*cacheFiles_);
    cache.Create(3072 * 64);
    Fill(cache, 300);
    cache.Resize(3072 * 80, newPath_, [](const Progress&) {});
    tested.window(cache);
    cache.LoadResized(newPath_, cachePath);
    ASSERT_EQ(cache.GetSizeInBytes(), 3072u * 80);
    std::vector<QorRecordId> ids;
    cache.Get({SpreadKey(tested.key)}, ids);
    EXPECT_EQ(ids, std::vector<QorRecordId>{tested.expected}) << "in the resized table";
    // The window's changes are unsaved until the next persist writes them.
    EXPECT_TRUE(cache.HasUnsavedChanges());
    cache.Persist(cachePath);
    BuiltInDedupeCache reloaded(*cacheFiles_);
    reloaded.Load(cachePath);
    reloaded.Get({SpreadKey(tested.key)}, ids);
    EXPECT_EQ(ids, std::vector<QorRecordId>{tested.expected}) << "after a persist and a load";
  }
}

}  // namespace BuiltInDedupeCacheResizeTests

namespace BuiltInDedupeCacheResizeTests {

// The new table is built through a mapping of its file. A write through a
// mapping into a block the disk has no room for is a bus error that ends the
// process, so the file's blocks are claimed with ordinary writes first: a disk
// without room for the resized file fails the resize with "no free space",
// leaves no partial file taking up the space, and the cache keeps its table.
TEST_F(BuiltInDedupeCacheResizeTest, ADiskWithoutRoomForTheResizedFileFailsTheResizeInsteadOfTheProcess) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(3072 * 64);
  Fill(cache, 300);
  // The disk fills up a few chunks into the new file.
  files_->InjectFault(
      {.operation = QorTest::FileFault::Write, .pathPart = "resizedcache.bin", .skip = 2, .times = 0, .error = ENOSPC});
  const auto failure = Failure([&] { cache.Resize(32u << 20, newPath_, [](const Progress&) {}); });
  files_->ClearFaults();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->GetErrorCode(), QorDataStructs::QorNoFreeSpace) << failure->what();
  EXPECT_FALSE(std::filesystem::exists(newPath_)) << "the partial file still takes up the disk";
  EXPECT_EQ(cache.GetSizeInBytes(), 3072u * 64);
  EXPECT_TRUE(FindsAll(cache, 300));

  // With room again the resize goes through.
  cache.Resize(32u << 20, newPath_, [](const Progress&) {});
  cache.LoadResized(newPath_, PathOf("qordedupecache.bin"));
  EXPECT_EQ(cache.GetSizeInBytes(), 32u << 20);
  EXPECT_TRUE(FindsAll(cache, 300));
}

}  // namespace BuiltInDedupeCacheResizeTests

namespace BuiltInDedupeCacheResizeTests {

// Key operations from several threads while resizes are installed and the
// cache is persisted, over and over: none of them waits for a whole-table
// operation or blocks it for good (a deadlock ends the test by its time-out),
// the keys they never touch survive every resize, and no key they put and
// then deleted comes back.
TEST_F(BuiltInDedupeCacheResizeTest, KeyOperationsRunBesideRepeatedResizesAndPersists) {
  const std::string cachePath = PathOf("qordedupecache.bin");
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(3072 * 64);
  Fill(cache, 300);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> answered{0};
  std::vector<std::thread> workers;
  for (uint32_t worker = 0; worker < 3; ++worker) {
    workers.emplace_back([&, worker] {
      std::vector<QorRecordId> ids;
      for (uint32_t i = 0; !done; ++i) {
        const uint32_t n = 1000 + worker * 100000 + i % 500;
        try {
          cache.InsertOrReplace({SpreadKey(n)}, {RecordIdFor(n)});
          cache.Get({SpreadKey(n), SpreadKey(i % 300)}, ids);
          ++answered;
        } catch (const QorMisc::QorException& error) {
          ASSERT_EQ(error.GetErrorCode(), QorDataStructs::QorBuiltInDedupeCacheUnavailable) << error.what();
        }
        cache.Delete({SpreadKey(n)}, {RecordIdFor(n)});
      }
    });
  }
  for (uint32_t round = 0; round < 6; ++round) {
    cache.Resize(3072 * (64 + 16 * (round % 2 + 1)), newPath_, [](const Progress&) {});
    cache.Persist(cachePath);
    cache.LoadResized(newPath_, cachePath);
  }
  // The workers got through to the cache at all.
  ASSERT_TRUE(QorTest::Eventually([&] { return answered.load() > 0; }));
  done = true;
  for (auto& worker : workers) worker.join();
  EXPECT_TRUE(FindsAll(cache, 300));
  // Every key a worker put it also deleted: none may name its record still.
  std::vector<Md5Key> keys;
  for (uint32_t worker = 0; worker < 3; ++worker) {
    for (uint32_t i = 0; i < 500; ++i) keys.push_back(SpreadKey(1000 + worker * 100000 + i));
  }
  std::vector<QorRecordId> ids;
  cache.Get(keys, ids);
  EXPECT_EQ(ids, std::vector<QorRecordId>(keys.size(), QorDataStructs::gEmptyRecordId));
}

}  // namespace BuiltInDedupeCacheResizeTests

namespace BuiltInDedupeCacheResizeTests {

// The service cuts the learned-datastores journal back to the generations
// after the one the cache file covers. A persist that runs between a Resize
// and its LoadResized writes a file covering more than the resized one, which
// LoadResized then renames over it: the generation the cache promises must
// never exceed what the file at its path (now, or once a pending resize is
// installed) covers, or the journal loses the only record of datastores whose
// keys the file lacks.
TEST_F(BuiltInDedupeCacheResizeTest, TheCoveredGenerationNeverPromisesMoreThanTheFileThatEndsUpInPlace) {
  const std::string cachePath = PathOf("qordedupecache.bin");
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(3072 * 64);
  const auto put = [&](uint32_t key) { cache.InsertOrReplace({SpreadKey(key)}, {RecordIdFor(key)}); };
  struct Step {
    const char* name;
    std::function<void()> run;
    uint64_t promised;
  };
  const std::vector<Step> steps = {
      {"nothing persisted yet", [&] { put(1); }, 0},
      {"a persist", [&] { cache.Persist(cachePath); }, 1},
      {"a resize copies the table",
       [&] {
         put(2);
         cache.Resize(3072 * 80, newPath_, [](const Progress&) {});
       },
       1},
      {"a persist before the resized file is installed",
       [&] {
         put(3);
         cache.Persist(cachePath);
       },
       2},
      {"the resized file installed over it", [&] { cache.LoadResized(newPath_, cachePath); }, 2},
      {"the next persist", [&] { cache.Persist(cachePath); }, 4},
      {"a resize that fails",
       [&] {
         files_->InjectFault({.operation = QorTest::FileFault::Open, .pathPart = "resizedcache"});
         EXPECT_ANY_THROW(cache.Resize(3072 * 96, newPath_, [](const Progress&) {}));
         files_->ClearFaults();
       },
       4},
      {"a failed persist",
       [&] {
         put(4);
         files_->InjectFault({.operation = QorTest::FileFault::Open, .pathPart = "qordedupecache"});
         EXPECT_ANY_THROW(cache.Persist(cachePath));
         files_->ClearFaults();
       },
       4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(cache.GetFileCoveredGeneration(), step.promised);
    if (std::filesystem::exists(cachePath)) {
      const uint64_t inPlace = HeaderOf(cachePath).CoveredGeneration;
      EXPECT_LE(cache.GetFileCoveredGeneration(), inPlace);
    }
  }
  BuiltInDedupeCache loaded(*cacheFiles_);
  loaded.Load(cachePath);
  EXPECT_EQ(loaded.GetFileCoveredGeneration(), 4u);
}

}  // namespace BuiltInDedupeCacheResizeTests
