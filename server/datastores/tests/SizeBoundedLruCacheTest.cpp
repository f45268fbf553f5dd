/*
 * Tests a cache of datastore metadata that is limited by entry count and, when the second limit is
 * not 0, by total bytes. An entry costs 67 bytes plus 83 for each record it holds, and the
 * expected sizes below follow from that. Put and Get move entries in the order of use, and
 * eviction takes from the old end. The persistence tests save this state as a 16-byte head
 * followed by an entry head and a blob per entry, then load it back, also from cut or inconsistent
 * files.
 */
#include "server/datastores/cache/MetadataCacheFileFormat.h"
#include "server/datastores/cache/SizeBoundedLruCache.h"
#include "server/datastores/tests/CacheTestSupport.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using QorCore::PersistEntryHead;
using QorCore::PersistFileHead;
using QorCore::SizeBoundedLruCache;
using QorTest::MakeCacheMetadataWith;
using QorTest::TempDirectory;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

std::vector<uint64_t> EvictedIds(const SizeBoundedLruCache::Evicted& evicted) {
  std::vector<uint64_t> ids;
  for (const auto& [id, metadata] : evicted) ids.push_back(id);
  return ids;
}

// Runs `body` with `path` open through the local file factory, closing it
// afterwards: "wb" opens it empty for writing, "rb" opens it for reading and
// "device" opens an existing device for writing.
template <typename Body>
void WithFile(const std::filesystem::path& path, const std::string& mode, Body body) {
  using QorMisc::Filesystem::CreateMode;
  using QorMisc::Filesystem::OpenMode;
  // Any mode other than "wb" and "rb" counts as "device". Only "wb" may create the file, so a
  // wrong path in the other modes is not created by accident.
  const OpenMode openMode = mode == "wb" ? OpenMode::ReadWrite : mode == "rb" ? OpenMode::Read : OpenMode::Write;
  const CreateMode createMode = mode == "wb" ? CreateMode::CreateAlways : CreateMode::OpenExisting;
  QorMisc::Filesystem::FileFactory files;
  const auto file = files.OpenOrCreateFile(path.string(), openMode, createMode, {});
  body(*file);
}

std::string PersistBytes(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

std::string PersistHead(uint64_t count, uint64_t capacity) {
  uint8_t bytes[PersistFileHead::Size];
  PersistFileHead{count, capacity}.WriteTo(bytes);
  return PersistBytes(bytes, sizeof(bytes));
}

// The length is passed separately from the blob, so a test can write a head that disagrees with
// the bytes after it.
std::string EntryHead(uint64_t id, uint64_t length) {
  uint8_t bytes[PersistEntryHead::Size];
  PersistEntryHead{id, length}.WriteTo(bytes);
  return PersistBytes(bytes, sizeof(bytes));
}

}  // namespace

TEST(SizeBoundedLruCacheTest, EvictsTheLeastRecentlyUsedEntry) {
  SizeBoundedLruCache cache(3, 0);
  for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(cache.Put(id, MakeCacheMetadataWith(id, 1)).empty());
  // The hit moves entry 1 to the front, which leaves 2 as the oldest. Without it the next Put
  // would evict 1.
  const auto hit = cache.Get(1);
  EXPECT_TRUE(hit.first);
  EXPECT_EQ(hit.second->DatastoreId.ToUInt64(), 1u);

  const auto evicted = cache.Put(4, MakeCacheMetadataWith(4, 1));

  EXPECT_THAT(EvictedIds(evicted), ElementsAre(2u));
  // Ids lists the most recently used entry first.
  EXPECT_THAT(cache.Ids(), ElementsAre(4u, 1u, 3u));
  EXPECT_FALSE(cache.Get(2).first);
  EXPECT_EQ(cache.Count(), 3u);
}

TEST(SizeBoundedLruCacheTest, ByteBudgetRefusesAnEntryTooLargeAndEvictsToMakeRoom) {
  // Three records cost 67 + 3 x 83 = 316.
  SizeBoundedLruCache small(10, 300);
  // One record costs 67 + 83 = 150, which fits within 300.
  small.Put(9, MakeCacheMetadataWith(9, 1));
  try {
    // At 316 bytes the entry could not fit even in an empty cache. It is refused before anything
    // is evicted, so entry 9 stays.
    small.Put(1, MakeCacheMetadataWith(1, 3));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "space is greater than m_max_size_bytes");
  }
  EXPECT_THAT(small.Ids(), ElementsAre(9u));
  EXPECT_EQ(small.SizeBytes(), 150u);

  SizeBoundedLruCache budget(10, 400);
  budget.Put(1, MakeCacheMetadataWith(1, 3));
  // Each entry fits alone, but 316 + 316 = 632 is over 400, so the first one has to leave.
  const auto evicted = budget.Put(2, MakeCacheMetadataWith(2, 3));
  EXPECT_THAT(EvictedIds(evicted), ElementsAre(1u));
  EXPECT_EQ(budget.SizeBytes(), 316u);
}

TEST(SizeBoundedLruCacheTest, ReplacingAnEntryKeepsItsPlaceAndEvictsNothing) {
  SizeBoundedLruCache cache(3, 500);
  cache.Put(1, MakeCacheMetadataWith(1, 2));
  cache.Put(2, MakeCacheMetadataWith(2, 0));
  // 233 for the entry with two records plus 67 for the one with none gives 300.
  const uint64_t before = cache.SizeBytes();

  // Replacing takes neither the refusal nor the eviction path. The new value costs 67 + 10 x 83 =
  // 897, more than the whole budget of 500, and the total becomes 964.
  const auto evicted = cache.Put(1, MakeCacheMetadataWith(1, 10));

  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(cache.SizeBytes(), before + 8 * 83);
  EXPECT_GT(cache.SizeBytes(), 500u);
  // Entry 1 stays at the old end although it was just written. The order is checked before the Get
  // below, because a hit would move the entry.
  EXPECT_THAT(cache.Ids(), ElementsAre(2u, 1u));
  EXPECT_EQ(cache.Get(1).second->RecordsStored.GetCount(), 10u);
}

TEST(SizeBoundedLruCacheTest, EraseAndClearGiveTheSpaceBack) {
  SizeBoundedLruCache cache(5, 0);
  cache.Put(1, MakeCacheMetadataWith(1, 1));
  cache.Put(2, MakeCacheMetadataWith(2, 2));
  cache.Erase(1);
  // Erasing an id that is not cached changes nothing.
  cache.Erase(7);
  EXPECT_THAT(cache.Ids(), ElementsAre(2u));
  EXPECT_EQ(cache.SizeBytes(), 67u + 2 * 83);
  cache.Clear();
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_EQ(cache.SizeBytes(), 0u);
  EXPECT_FALSE(cache.Get(2).first);
}

TEST(SizeBoundedLruCacheTest, ResizeKeepsAsManyEntriesAsTheNewBoundsAllow) {
  // The kept ids are listed most recent first. A budget of 300 holds exactly two entries of 150
  // and 299 holds one, so the limit is inclusive. A capacity of 0 keeps nothing, whereas a byte
  // budget of 0 means no byte limit.
  struct Case {
    uint64_t capacity;
    uint64_t maxSizeBytes;
    std::vector<uint64_t> kept;
  };
  // Five entries of one record each (150 bytes), 5 the most recent.
  const std::vector<Case> cases = {
      {2, 0, {5, 4}},
      {5, 0, {5, 4, 3, 2, 1}},
      {1, 0, {5}},
      {0, 0, {}},
      {10, 300, {5, 4}},
      {10, 299, {5}},
  };
  for (const Case& c : cases) {
    SizeBoundedLruCache cache(5, 0);
    for (uint64_t id = 1; id <= 5; ++id) cache.Put(id, MakeCacheMetadataWith(id, 1));
    cache.Resize(c.capacity, c.maxSizeBytes);
    EXPECT_EQ(cache.Ids(), c.kept) << "capacity " << c.capacity << " budget " << c.maxSizeBytes;
    EXPECT_EQ(cache.Capacity(), c.capacity);
    EXPECT_EQ(cache.SizeBytes(), 150 * c.kept.size());
  }
}

TEST(SizeBoundedLruCacheTest, SizeNeverGoesBelowZeroWhenACachedMetadataShrankInPlace) {
  SizeBoundedLruCache cache(5, 0);
  // The test keeps its own pointer to the object that the cache holds, so it can change the entry
  // behind the cache's back.
  auto metadata = MakeCacheMetadataWith(1, 3);
  cache.Put(1, metadata);
  cache.Put(2, MakeCacheMetadataWith(2, 0));
  // Someone changes the cached object itself: its cost when it leaves is
  // higher than when it came.
  for (uint16_t index = 4; index <= 20; ++index) metadata->RecordsStored.Put(QorTest::CacheEntry(index));
  // The total was 316 + 67 = 383, but the entry now holds at least 17 records and costs 67 + 17 x
  // 83 = 1478 or more. The subtraction has to stop at 0 and not go below it, even though entry 2
  // is still cached.
  cache.Erase(1);
  EXPECT_EQ(cache.SizeBytes(), 0u);
  // Takes away another 67 from a total that is already 0.
  cache.Erase(2);
  EXPECT_EQ(cache.SizeBytes(), 0u);
}

TEST(SizeBoundedLruCachePersistTest, EmptyCacheIsSixteenBytes) {
  TempDirectory directory;
  const auto path = directory / "cache.bin";
  SizeBoundedLruCache cache(7000, 0);
  WithFile(path, "wb", [&](QorMisc::Filesystem::IFile& file) { cache.Serialize(file); });
  // An empty cache writes the head alone, with a count of 0 and its capacity.
  EXPECT_EQ(QorTest::ReadWholeFile(path), PersistHead(0, 7000));
}

TEST(SizeBoundedLruCachePersistTest, RoundTripKeepsEntriesOrderAndTheFilesCapacity) {
  TempDirectory directory;
  const auto path = directory / "cache.bin";
  SizeBoundedLruCache written(5000, 0);
  // More entries than one write group, with different record counts.
  for (uint64_t id = 1; id <= 300; ++id) {
    written.Put(id, MakeCacheMetadataWith(id, static_cast<uint16_t>(id % 7)));
  }
  // Moves 150 to the front, so the saved order differs from the plain order of insertion.
  written.Get(150);
  WithFile(path, "wb", [&](QorMisc::Filesystem::IFile& file) { written.Serialize(file); });

  // Capacity, budget and content all differ from the saved cache. Loading takes the capacity from
  // the file and drops entry 999, but keeps this cache's own byte budget. The 300 entries hold 903
  // records and cost 300 x 67 + 903 x 83 = 95,049 bytes, so the budget evicts none of them.
  SizeBoundedLruCache read(7000, 1'000'000);
  read.Put(999, MakeCacheMetadataWith(999, 1));
  WithFile(path, "rb", [&](QorMisc::Filesystem::IFile& file) { read.Deserialize(file); });

  EXPECT_EQ(read.Capacity(), 5000u);
  EXPECT_EQ(read.MaxSizeBytes(), 1'000'000u);
  // The ids are compared before the Get calls below, which reorder both caches.
  EXPECT_EQ(read.Ids(), written.Ids());
  EXPECT_EQ(read.SizeBytes(), written.SizeBytes());
  for (uint64_t id : {1, 150, 300}) {
    EXPECT_TRUE(QorTest::SameMetadata(*read.Get(id).second, *written.Get(id).second)) << id;
  }
}

TEST(SizeBoundedLruCachePersistTest, ShortFilesFailWithUnexpectedEndOfFile) {
  TempDirectory directory;
  const auto path = directory / "cache.bin";

  // Cut inside the 16-byte head.
  QorTest::WriteWholeFile(path, std::string(12, '\0'));
  SizeBoundedLruCache cache(10, 0);
  WithFile(path, "rb", [&](QorMisc::Filesystem::IFile& file) {
    // Handlers are tried in order, so the QorException one comes first to tell that type apart
    // from a plain runtime_error.
    try {
      cache.Deserialize(file);
      FAIL() << "no exception";
    } catch (const QorMisc::QorException&) {
      FAIL() << "the head's failure is a plain runtime_error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unexpected end of file");
    }
  });

  // Cut inside the eighth entry's blob: seven entries went in.
  SizeBoundedLruCache written(10, 0);
  for (uint64_t id = 1; id <= 8; ++id) written.Put(id, MakeCacheMetadataWith(id, 2));
  WithFile(path, "wb", [&](QorMisc::Filesystem::IFile& file) { written.Serialize(file); });
  const std::string whole = QorTest::ReadWholeFile(path);
  QorTest::WriteWholeFile(path, whole.substr(0, whole.size() - 5));
  WithFile(path, "rb", [&](QorMisc::Filesystem::IFile& file) {
    try {
      // The cache whose load failed above is used again: a failed load does not prevent a later
      // one.
      cache.Deserialize(file);
      FAIL() << "no exception";
    } catch (const QorMisc::FilesystemException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorFilesystemError);
      EXPECT_THAT(e.what(), HasSubstr("Unexpected end of file"));
    }
  });
  // A failed load is not rolled back. Entries read before the error stay in the cache, so a caller
  // that wants all or nothing must clear it.
  EXPECT_EQ(cache.Count(), 7u);
}

TEST(SizeBoundedLruCachePersistTest, LengthsFromTheFileAreCheckedBeforeTheyAreUsed) {
  TempDirectory directory;
  const auto path = directory / "cache.bin";
  // A well-formed blob with one record, so that in the cases below only the lengths and counts are
  // wrong.
  const std::string validBlob = [] {
    std::vector<uint8_t> blob;
    QorCore::PackDatastoreMetadata(*MakeCacheMetadataWith(5, 1), blob);
    return PersistBytes(blob.data(), blob.size());
  }();
  struct Case {
    std::string name;
    std::string content;
    uint64_t code;
  };
  // The code shows which check stopped the load. A length of 2^62 is refused as invalid before any
  // read, while 4096 is plausible and fails only when the file ends too soon. In the last case the
  // first entry loads, and the claimed second one meets the end of the file.
  const std::vector<Case> cases = {
      // No datastore blob is that long; nothing is allocated for it.
      {"blob length beyond any metadata", PersistHead(1, 10) + EntryHead(5, 1ull << 62), QorDataStructs::QorInvalidOperation},
      {"blob length beyond the file", PersistHead(1, 10) + EntryHead(5, 4096) + validBlob,
       QorDataStructs::QorFilesystemError},
      // Absurd figures in the head reserve nothing they cannot back.
      {"entry count and capacity beyond the file", PersistHead(1ull << 60, 1ull << 60) + EntryHead(5, validBlob.size()) + validBlob,
       QorDataStructs::QorFilesystemError},
  };
  for (const Case& c : cases) {
    QorTest::WriteWholeFile(path, c.content);
    SizeBoundedLruCache cache(10, 0);
    WithFile(path, "rb", [&](QorMisc::Filesystem::IFile& file) {
      try {
        cache.Deserialize(file);
        ADD_FAILURE() << c.name << ": no exception";
      } catch (const QorMisc::QorException& e) {
        EXPECT_EQ(e.GetErrorCode(), c.code) << c.name;
      }
    });
  }
}

TEST(SizeBoundedLruCachePersistTest, AShortWriteFails) {
  // Every write to /dev/full fails with "no space left".
  SizeBoundedLruCache cache(10, 0);
  cache.Put(1, MakeCacheMetadataWith(1, 3));
  // The "device" mode opens the existing device without trying to create it.
  WithFile("/dev/full", "device", [&](QorMisc::Filesystem::IFile& file) {
    try {
      cache.Serialize(file);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      // A failed write reports the same text as a read that is cut short.
      EXPECT_STREQ(e.what(), "Unexpected end of file");
    }
  });
}

TEST(SizeBoundedLruCachePersistTest, RepeatedIdInTheFileReplacesTheValue) {
  TempDirectory directory;
  const auto path = directory / "cache.bin";
  // The head announces two entries, and both carry id 5: the first with one record, the second
  // with four.
  std::string content = PersistHead(2, 10);
  for (uint16_t records : {1, 4}) {
    std::vector<uint8_t> blob;
    QorCore::PackDatastoreMetadata(*MakeCacheMetadataWith(5, records), blob);
    content += EntryHead(5, blob.size()) + PersistBytes(blob.data(), blob.size());
  }
  QorTest::WriteWholeFile(path, content);
  SizeBoundedLruCache cache(10, 0);
  WithFile(path, "rb", [&](QorMisc::Filesystem::IFile& file) { cache.Deserialize(file); });
  EXPECT_THAT(cache.Ids(), ElementsAre(5u));
  EXPECT_EQ(cache.Get(5).second->RecordsStored.GetCount(), 4u);
  // Only the second value is counted, 67 + 4 x 83 = 399. Adding without taking off the first
  // value's 150 would give 549.
  EXPECT_EQ(cache.SizeBytes(), 67u + 4 * 83);
}
