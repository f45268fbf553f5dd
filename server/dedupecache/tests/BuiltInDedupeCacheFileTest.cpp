#include "server/dedupecache/BuiltInDedupeCache.h"
#include "server/dedupecache/tests/DedupeCacheTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

// Named after the file: the tests build in unity batches.
namespace BuiltInDedupeCacheFileTests {

using QorCore::BuiltInDedupeCache;
using QorDataStructs::BuiltInDedupeCacheFileHeader;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorTest::FaultRule;
using QorTest::FileFault;
using QorTest::RecordIdFor;
using QorTest::SpreadKey;
using ::testing::HasSubstr;

constexpr uint64_t SmallSize = 3072 * 64;

class BuiltInDedupeCacheFileTest : public QorTest::DedupeCacheFileFixture {
 protected:
  void Fill(BuiltInDedupeCache& cache, uint32_t first, uint32_t count) {
    std::vector<Md5Key> keys;
    std::vector<QorRecordId> ids;
    for (uint32_t i = first; i < first + count; ++i) {
      keys.push_back(SpreadKey(i));
      ids.push_back(RecordIdFor(i));
    }
    cache.InsertOrReplace(keys, ids);
  }

  // How many of the keys first .. first + count - 1 the cache answers with
  // their own ids.
  static uint32_t Found(BuiltInDedupeCache& cache, uint32_t first, uint32_t count) {
    std::vector<Md5Key> keys;
    for (uint32_t i = first; i < first + count; ++i) keys.push_back(SpreadKey(i));
    std::vector<QorRecordId> ids;
    cache.Get(keys, ids);
    uint32_t found = 0;
    for (uint32_t i = 0; i < count; ++i) found += ids[i] == RecordIdFor(first + i) ? 1 : 0;
    return found;
  }

  BuiltInDedupeCacheFileHeader HeaderOf(const std::string& path) {
    const std::string bytes = QorTest::ReadWholeFile(path);
    EXPECT_GE(bytes.size(), BuiltInDedupeCacheFileHeader::Size);
    return BuiltInDedupeCacheFileHeader::ReadFrom(reinterpret_cast<const uint8_t*>(bytes.data()));
  }

  const std::string path_ = PathOf("cache/qordedupecache.bin");
};

TEST_F(BuiltInDedupeCacheFileTest, AnEmptyTableIsAHeaderOnly) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(SmallSize);
  cache.Persist(path_);

  EXPECT_EQ(std::filesystem::file_size(path_), 512u);
  const auto header = HeaderOf(path_);
  EXPECT_TRUE(header.HasValidMagic());
  EXPECT_EQ(header.Md5, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(+header.BucketsCount, 64u);
  EXPECT_EQ(header.EntriesPerBucket, 128);
  EXPECT_EQ(+header.DataSize, 64u * 3072);
  EXPECT_EQ(+header.SizeInBytes, SmallSize);
  EXPECT_EQ(+header.EntriesCount, 0u);

  // Loading reads no data although the header names a data block.
  BuiltInDedupeCache loaded(*cacheFiles_);
  const uint64_t readsBefore = files_->CallCount(FileFault::Read);
  loaded.Load(path_);
  EXPECT_EQ(files_->CallCount(FileFault::Read) - readsBefore, 1u);
  QorDataStructs::DedupeCacheProperties properties;
  EXPECT_EQ(loaded.GetProperties(properties).BucketsCount, 64u);
  EXPECT_EQ(properties.EntriesCount, 0u);
  EXPECT_EQ(properties.SizeInBytes, SmallSize);
}

TEST_F(BuiltInDedupeCacheFileTest, APersistedTableLoadsBackExactly) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(3072);  // one bucket, so it overflows
  Fill(cache, 0, 130);
  cache.Delete({SpreadKey(129)}, {RecordIdFor(129)});
  EXPECT_TRUE(cache.HasUnsavedChanges());
  cache.Persist(path_);
  EXPECT_FALSE(cache.HasUnsavedChanges());

  const std::string bytes = QorTest::ReadWholeFile(path_);
  ASSERT_EQ(bytes.size(), 512u + 4096);
  const auto header = HeaderOf(path_);
  EXPECT_EQ(+header.EntriesCount, 127u);
  EXPECT_EQ(+header.OverwriteCount, 2u);
  EXPECT_EQ(header.Md5, QorTest::Md5Of(bytes.data() + 512, 4096));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  BuiltInDedupeCache loaded(*cacheFiles_);
  loaded.Load(path_);
  EXPECT_FALSE(loaded.HasUnsavedChanges());
  EXPECT_EQ(loaded.GetEntriesCount(), 127u);
  EXPECT_EQ(loaded.GetSizeInBytes(), 3072u);
  QorDataStructs::DedupeCacheProperties properties;
  EXPECT_EQ(loaded.GetProperties(properties).EntriesCount, 127u);
  // Keys 127 and 126 (the last slots) were pushed out by 128 and 129; 129
  // was deleted.
  EXPECT_EQ(Found(loaded, 0, 126), 126u);
  EXPECT_EQ(Found(loaded, 128, 1), 1u);
  EXPECT_EQ(Found(loaded, 126, 2), 0u);
  EXPECT_EQ(Found(loaded, 129, 1), 0u);

  loaded.InsertOrReplace({SpreadKey(500)}, {RecordIdFor(500)});
  EXPECT_TRUE(loaded.HasUnsavedChanges());
}

TEST_F(BuiltInDedupeCacheFileTest, AFlippedDataByteIsDetectedAndTheFileRemoved) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(SmallSize);
  Fill(cache, 0, 50);
  cache.Persist(path_);
  std::string bytes = QorTest::ReadWholeFile(path_);
  bytes[512 + 30] ^= 0x01;
  QorTest::WriteWholeFile(path_, bytes);

  auto failure = Failure([&] { cache.Load(path_); });
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->GetErrorCode(), QorDataStructs::QorInvalidOperation);
  EXPECT_THAT(failure->what(), HasSubstr("Dedupe cache chechsum is invalid. Cache is corrupted"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The old table was given up for the file's; none is left.
  EXPECT_EQ(cache.GetSizeInBytes(), 0u);
  std::vector<QorRecordId> ids;
  auto unavailable = Failure([&] { cache.Get({SpreadKey(1)}, ids); });
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->GetErrorCode(), QorDataStructs::QorBuiltInDedupeCacheUnavailable);
}

TEST_F(BuiltInDedupeCacheFileTest, FilesThatFailTheChecksAreRemovedAndLeaveTheTableAlone) {
  BuiltInDedupeCache source(*cacheFiles_);
  source.Create(SmallSize);
  Fill(source, 0, 10);
  source.Persist(path_);
  const std::string good = QorTest::ReadWholeFile(path_);

  auto withHeader = [&](const std::function<void(BuiltInDedupeCacheFileHeader&)>& change) {
    std::string bytes = good;
    auto header = BuiltInDedupeCacheFileHeader::ReadFrom(reinterpret_cast<const uint8_t*>(bytes.data()));
    change(header);
    header.WriteTo(reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
  };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "that does not exist"},
      {"short", good.substr(0, 511), "that has invalid size"},
      {"magic", withHeader([](auto& h) { h.Magic[7] = 'X'; }), "Magic value is invalid"},
      {"truncated data", good.substr(0, good.size() - 1), "that has invalid size"},
      {"no buckets", withHeader([](auto& h) { h.BucketsCount = 0; }), "Header is invalid"},
      {"no slots", withHeader([](auto& h) { h.EntriesPerBucket = 0; }), "Header is invalid"},
      {"data size", withHeader([](auto& h) { h.DataSize += 4096; }), "Header is invalid"},
      {"huge geometry", withHeader([](auto& h) { h.BucketsCount = UINT64_MAX / 64; }), "Header is invalid"},
  };
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(3072);
  cache.InsertOrReplace({SpreadKey(99)}, {RecordIdFor(99)});
  const std::string path = PathOf("other/dir/cache.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(PathOf("other"));
    if (c.content) {
      std::filesystem::create_directories(PathOf("other/dir"));
      QorTest::WriteWholeFile(path, *c.content);
    }
    auto failure = Failure([&] { cache.Load(path); });
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->GetErrorCode(), QorDataStructs::QorInvalidOperation);
    EXPECT_THAT(failure->what(), HasSubstr(c.message));
    EXPECT_THAT(failure->what(), HasSubstr(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::is_directory(PathOf("other/dir")));
    EXPECT_EQ(cache.GetSizeInBytes(), 3072u);
    EXPECT_EQ(Found(cache, 99, 1), 1u);
  }
}

// The checksum covers the data block, not the header: a damaged entry count
// passes every check. The table counts what its data holds instead: a count
// too low would make a resize stop copying early (the keys past it lost) and
// let deletions wrap the count around; one too high is a plainly wrong figure.
TEST_F(BuiltInDedupeCacheFileTest, TheEntryCountComesFromTheDataNotFromTheHeader) {
  BuiltInDedupeCache source(*cacheFiles_);
  source.Create(SmallSize);
  Fill(source, 0, 300);
  source.Persist(path_);
  const std::string good = QorTest::ReadWholeFile(path_);
  for (const uint64_t claimed : {uint64_t{0}, uint64_t{1}, uint64_t{299}, uint64_t{301}, uint64_t{5000}}) {
    SCOPED_TRACE(claimed);
    std::string bytes = good;
    auto header = BuiltInDedupeCacheFileHeader::ReadFrom(reinterpret_cast<const uint8_t*>(bytes.data()));
    header.EntriesCount = claimed;
    header.WriteTo(reinterpret_cast<uint8_t*>(bytes.data()));
    QorTest::WriteWholeFile(path_, bytes);

    BuiltInDedupeCache cache(*cacheFiles_);
    cache.Load(path_);
    EXPECT_EQ(cache.GetEntriesCount(), 300u);
    const std::string resized = PathOf("cache/resizedcache.bin");
    cache.Resize(SmallSize * 2, resized, [](const auto&) {});
    cache.LoadResized(resized, path_);
    EXPECT_EQ(Found(cache, 0, 300), 300u) << "keys lost by the resize";
    std::vector<Md5Key> keys;
    std::vector<QorRecordId> ids;
    for (uint32_t i = 0; i < 300; ++i) {
      keys.push_back(SpreadKey(i));
      ids.push_back(RecordIdFor(i));
    }
    cache.Delete(keys, ids);
    EXPECT_EQ(cache.GetEntriesCount(), 0u);
  }
}

// A count damaged to 0 makes a full file look like an empty table's header.
// Taken at its word, the file would load as an empty cache that still claims
// to cover its generation, so a start would not learn those keys again; and
// damage in the data would pass unchecked. The data block and its digest are
// there, and decide.
TEST_F(BuiltInDedupeCacheFileTest, AFullFileWhoseCountSaysNoneIsReadAndChecked) {
  BuiltInDedupeCache source(*cacheFiles_);
  source.Create(SmallSize);
  Fill(source, 0, 300);
  source.Persist(path_);
  const std::string good = QorTest::ReadWholeFile(path_);
  const uint64_t covered = HeaderOf(path_).CoveredGeneration;

  struct Case {
    const char* name;
    bool flipDataByte;
  };
  for (const Case& c : {Case{"intact data", false}, Case{"damaged data", true}}) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    auto header = BuiltInDedupeCacheFileHeader::ReadFrom(reinterpret_cast<const uint8_t*>(bytes.data()));
    header.EntriesCount = 0;
    header.WriteTo(reinterpret_cast<uint8_t*>(bytes.data()));
    if (c.flipDataByte) bytes[512 + 30] ^= 0x01;
    QorTest::WriteWholeFile(path_, bytes);

    BuiltInDedupeCache cache(*cacheFiles_);
    if (c.flipDataByte) {
      auto failure = Failure([&] { cache.Load(path_); });
      ASSERT_NE(failure, nullptr) << "a damaged file taken for an empty one covering generation " << covered;
      EXPECT_THAT(failure->what(), HasSubstr("Dedupe cache chechsum is invalid. Cache is corrupted"));
      EXPECT_FALSE(std::filesystem::exists(path_));
      continue;
    }
    ASSERT_NO_THROW(cache.Load(path_));
    EXPECT_EQ(cache.GetEntriesCount(), 300u);
    EXPECT_EQ(Found(cache, 0, 300), 300u) << "keys dropped while the file claims to cover them";
    EXPECT_EQ(cache.GetLoadedCoveredGeneration(), covered);
  }

  // The one sound file with a data block and no entry: an empty table's
  // resize, whose block of zeros has its digest.
  BuiltInDedupeCache empty(*cacheFiles_);
  empty.Create(SmallSize);
  const std::string resized = PathOf("cache/resizedcache.bin");
  empty.Resize(SmallSize * 2, resized, [](const auto&) {});
  empty.LoadResized(resized, path_);
  EXPECT_EQ(empty.GetSizeInBytes(), SmallSize * 2);
  EXPECT_EQ(empty.GetEntriesCount(), 0u);
}

// The reader tells an empty table's file from a full one by its count and
// its digest: the file of each writer, for an empty table and a full one,
// loads back with its keys, its count and its size, and a persist of the
// loaded table with one change loads back too.
TEST_F(BuiltInDedupeCacheFileTest, EveryFileTheCacheWritesLoadsBackAsItWasWritten) {
  enum class Writer { Persist, PersistAfterClear, MappedResize, ResizeInMemory };
  struct Case {
    const char* name;
    Writer writer;
    uint32_t keys;
  };
  for (const Case& c : {Case{"an empty table", Writer::Persist, 0}, Case{"a full table", Writer::Persist, 300},
                        Case{"a cleared table over its full file", Writer::PersistAfterClear, 300},
                        Case{"a mapped resize of an empty table", Writer::MappedResize, 0},
                        Case{"a mapped resize of a full table", Writer::MappedResize, 300},
                        Case{"a resize in memory of an empty table", Writer::ResizeInMemory, 0},
                        Case{"a resize in memory of a full table", Writer::ResizeInMemory, 300}}) {
    SCOPED_TRACE(c.name);
    if (c.writer == Writer::ResizeInMemory) {
      UseFileFactory(std::make_shared<QorTest::NoMappingFileFactory>());
    } else {
      UseFileFactory(std::make_shared<QorMisc::Filesystem::FileFactory>());
    }
    uint64_t size = SmallSize;
    {
      BuiltInDedupeCache source(*cacheFiles_);
      source.Create(SmallSize);
      if (c.keys != 0) Fill(source, 0, c.keys);
      switch (c.writer) {
        case Writer::Persist:
          source.Persist(path_);
          break;
        case Writer::PersistAfterClear:
          source.Persist(path_);
          source.Clear();
          source.Persist(path_);
          break;
        case Writer::MappedResize:
        case Writer::ResizeInMemory:
          size = SmallSize * 2;
          source.Resize(size, path_, [](const auto&) {});
          break;
      }
    }
    const uint32_t expected = c.writer == Writer::PersistAfterClear ? 0 : c.keys;

    BuiltInDedupeCache loaded(*cacheFiles_);
    ASSERT_NO_THROW(loaded.Load(path_));
    EXPECT_EQ(loaded.GetEntriesCount(), expected);
    EXPECT_EQ(loaded.GetSizeInBytes(), size);
    EXPECT_EQ(Found(loaded, 0, 300), expected);

    Fill(loaded, 1000, 1);
    loaded.Persist(path_);
    BuiltInDedupeCache again(*cacheFiles_);
    ASSERT_NO_THROW(again.Load(path_));
    EXPECT_EQ(again.GetEntriesCount(), expected + 1);
    EXPECT_EQ(Found(again, 0, 300), expected);
    EXPECT_EQ(Found(again, 1000, 1), 1u);
  }
}

TEST_F(BuiltInDedupeCacheFileTest, TheDataMovesInFourMebibyteChunks) {
  // 1365 buckets make a data block of exactly 4 MiB, 1366 one of 4 MiB + 4096.
  for (const auto& [buckets, chunks] : {std::pair<uint64_t, uint64_t>{1365, 1}, {1366, 2}}) {
    SCOPED_TRACE(buckets);
    BuiltInDedupeCache cache(*cacheFiles_);
    cache.Create(buckets * 3072);
    Fill(cache, 0, 3000);
    const uint64_t writes = files_->CallCount(FileFault::Write);
    cache.Persist(path_);
    EXPECT_EQ(files_->CallCount(FileFault::Write) - writes, 1 + chunks);

    BuiltInDedupeCache loaded(*cacheFiles_);
    const uint64_t reads = files_->CallCount(FileFault::Read);
    loaded.Load(path_);
    EXPECT_EQ(files_->CallCount(FileFault::Read) - reads, 1 + chunks);
    EXPECT_EQ(Found(loaded, 0, 3000), 3000u);
  }
}

TEST_F(BuiltInDedupeCacheFileTest, AFailedPersistLeavesThePreviousFileWhole) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(1366 * 3072);
  Fill(cache, 0, 100);
  cache.Persist(path_);
  const std::string before = QorTest::ReadWholeFile(path_);

  Fill(cache, 100, 100);
  // The header and the first chunk land; the second chunk fails half-written.
  files_->InjectFault(FaultRule{FileFault::Write, ".tmp", 2, 1, EIO, 100});
  auto failure = Failure([&] { cache.Persist(path_); });
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(QorTest::ReadWholeFile(path_), before);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  EXPECT_TRUE(cache.HasUnsavedChanges());

  BuiltInDedupeCache previous(*cacheFiles_);
  previous.Load(path_);
  EXPECT_EQ(Found(previous, 0, 100), 100u);
  EXPECT_EQ(Found(previous, 100, 100), 0u);

  // The next persist tries again and succeeds.
  cache.Persist(path_);
  BuiltInDedupeCache next(*cacheFiles_);
  next.Load(path_);
  EXPECT_EQ(Found(next, 0, 200), 200u);
}

TEST_F(BuiltInDedupeCacheFileTest, AFailedRenameKeepsThePreviousFileAndTheUnsavedChanges) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(SmallSize);
  Fill(cache, 0, 10);
  cache.Persist(path_);
  const std::string before = QorTest::ReadWholeFile(path_);
  Fill(cache, 10, 10);
  files_->InjectFault(FaultRule{FileFault::Rename});
  EXPECT_NE(Failure([&] { cache.Persist(path_); }), nullptr);
  EXPECT_EQ(QorTest::ReadWholeFile(path_), before);
  EXPECT_TRUE(cache.HasUnsavedChanges());
}

}  // namespace BuiltInDedupeCacheFileTests
