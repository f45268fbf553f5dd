#include "server/datastores/cache/DatastoreMetadataCache.h"
#include "server/datastores/cache/MetadataCacheFileFormat.h"
#include "server/datastores/tests/CacheTestSupport.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/FakeClock.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyncPoints.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using QorCore::DatastoreMetadataCache;
using QorCore::FileCacheHeader;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordRawMetadata;
using QorMisc::DatastoreMetadataCacheConfiguration;
using QorTest::FakeClock;
using QorTest::IndexesOf;
using QorTest::MakeCacheMetadata;
using QorTest::MakeCacheMetadataWith;
using QorTest::ReadWholeFile;
using QorTest::TempDirectory;
using QorTest::Value;
using QorTest::WriteWholeFile;
using testing::ElementsAre;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Counts every call that reaches the disk.
class CountingFileFactory : public QorMisc::Filesystem::FileFactory {
 public:
  std::atomic<uint64_t> Calls{0};

  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateFile(
      const std::string& path, QorMisc::Filesystem::OpenMode openMode, QorMisc::Filesystem::CreateMode createMode,
      const QorMisc::Filesystem::WriteSessionId& session) override {
    ++Calls;
    return FileFactory::OpenOrCreateFile(path, openMode, createMode, session);
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateSimple(
      const std::string& path, uint64_t expectedSize, bool& created,
      const QorMisc::Filesystem::WriteSessionId& session) override {
    ++Calls;
    return FileFactory::OpenOrCreateSimple(path, expectedSize, created, session);
  }
  void RemoveFile(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override {
    ++Calls;
    FileFactory::RemoveFile(path, session);
  }
  uint64_t GetFileSize(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override {
    ++Calls;
    return FileFactory::GetFileSize(path, session);
  }
  void MakeSurePathExist(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override {
    ++Calls;
    FileFactory::MakeSurePathExist(path, session);
  }
  bool FileExists(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override {
    ++Calls;
    return FileFactory::FileExists(path, session);
  }
  void ForEachFile(const std::string& directory, const std::string& excludedExtension,
                   std::function<void(const std::string&)> callback,
                   const QorMisc::Filesystem::WriteSessionId& session, bool includeFiles, bool includeDirectories,
                   bool recursive) override {
    ++Calls;
    FileFactory::ForEachFile(directory, excludedExtension, std::move(callback), session, includeFiles,
                             includeDirectories, recursive);
  }
};

// Its first FileExists (or RemoveFile) of one path, once armed, waits until
// Release.
class ParkingFileFactory : public QorMisc::Filesystem::FileFactory {
 public:
  explicit ParkingFileFactory(std::string path, bool atRemove = false)
      : path_(std::move(path)), atRemove_(atRemove), released_(release_.get_future().share()) {}
  ~ParkingFileFactory() override { Release(); }

  void Arm() { armed_ = true; }
  void WaitUntilParked() { entered_.get_future().wait(); }
  void Release() {
    if (!releasedOnce_.exchange(true)) release_.set_value();
  }

  bool FileExists(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override {
    if (!atRemove_) Park(path);
    return FileFactory::FileExists(path, session);
  }
  void RemoveFile(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override {
    if (atRemove_) Park(path);
    FileFactory::RemoveFile(path, session);
  }

 private:
  void Park(const std::string& path) {
    if (path == path_ && armed_ && !parked_.exchange(true)) {
      entered_.set_value();
      released_.wait();
    }
  }

  const std::string path_;
  const bool atRemove_;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> parked_{false};
  std::atomic<bool> releasedOnce_{false};
};

DatastoreMetadataCacheConfiguration CacheConfiguration(const fs::path& storage, uint32_t capacity,
                                                  uint64_t onDiskMaxSizeBytes = 0, uint64_t maxSizeBytes = 0) {
  DatastoreMetadataCacheConfiguration configuration;
  configuration.Capacity = capacity;
  configuration.MaxSizeBytes = maxSizeBytes;
  configuration.OnDiskMaxSizeBytes = onDiskMaxSizeBytes;
  configuration.StoragePath = storage.string();
  return configuration;
}

// What the cache works through, as a test holds it (replaced between caches).
struct MetadataCacheTestServices {
  std::shared_ptr<QorMisc::ScheduledCall> Scheduler;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> LocalFileFactory;
};

class DatastoreMetadataCacheTest : public testing::Test {
 protected:
  DatastoreMetadataCacheTest() {
    services_.LocalFileFactory = files_;
    services_.Scheduler = std::make_shared<QorMisc::ScheduledCall>(clock_);
  }

  std::unique_ptr<DatastoreMetadataCache> MakeCache(uint32_t capacity, uint64_t onDiskMaxSizeBytes = 0,
                                                    uint64_t maxSizeBytes = 0) {
    return std::make_unique<DatastoreMetadataCache>(
        CacheConfiguration(storage_, capacity, onDiskMaxSizeBytes, maxSizeBytes), Wired());
  }

  // The cache's services as the test holds them now.
  QorCore::DatastoreMetadataCacheServices Wired() {
    return {.LocalFiles = *services_.LocalFileFactory, .Scheduler = *services_.Scheduler};
  }

  fs::path FileOf(uint64_t id) const { return storage_ / "datastores" / std::to_string(id); }

  TempDirectory directory_;
  const fs::path storage_ = directory_ / "cache";
  FakeClock clock_;
  std::shared_ptr<CountingFileFactory> files_ = std::make_shared<CountingFileFactory>();
  MetadataCacheTestServices services_;
};

std::vector<QorRecordId> CacheRecordIds(uint64_t datastoreId, const std::vector<uint16_t>& indexes) {
  std::vector<QorRecordId> ids;
  for (uint16_t index : indexes) {
    ids.push_back(QorRecordId::ForDatastore(QorDataStructs::QorDatastoreId::FromUInt64(datastoreId), index));
  }
  return ids;
}

// A file-cache file of `slots` slots for datastore `id` with records at
// `indexes`, as an eviction writes it.
std::string FileCacheFile(uint64_t id, uint16_t slots, const std::vector<uint16_t>& indexes) {
  auto metadata = MakeCacheMetadata(id, indexes);
  std::string bytes(FileCacheHeader::FileSizeFor(slots), '\0');
  FileCacheHeader::Make(metadata->Header, slots).WriteTo(reinterpret_cast<uint8_t*>(bytes.data()));
  for (uint16_t index : indexes) {
    const QorRecordRawMetadata entry = QorTest::CacheEntry(index);
    std::memcpy(bytes.data() + FileCacheHeader::EntryOffset(index), &entry, sizeof(entry));
  }
  return bytes;
}

void SetAccessTime(const fs::path& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST_F(DatastoreMetadataCacheTest, LaysOutItsFilesUnderTheStoragePath) {
  fs::create_directories(storage_ / "datastores");
  WriteWholeFile(storage_ / "datastores" / "11", std::string(100, 'x'));
  WriteWholeFile(storage_ / "datastores" / "12", std::string(50, 'x'));

  auto cache = MakeCache(10, 1000);

  EXPECT_EQ(cache->GetPersistFilePath(), (storage_ / "qor-ds-md-cache.bin").string());
  EXPECT_EQ(cache->GetFileCachePath(18446744073709551615ull),
            (storage_ / "datastores" / "18446744073709551615").string());
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), 150u);
  EXPECT_EQ(cache->GetCapacity(), 10u);
}

TEST_F(DatastoreMetadataCacheTest, CapacityZeroTouchesNoDisk) {
  auto cache = MakeCache(0, 1'000'000);
  files_->Calls = 0;
  bool readFromFile = false;

  cache->Put(1, MakeCacheMetadataWith(1, 2));
  EXPECT_EQ(cache->Get(1), nullptr);
  EXPECT_EQ(cache->GetRecordsMetadata(1, CacheRecordIds(1, {1}), readFromFile), nullptr);
  cache->Remove(1);
  cache->Persist();

  EXPECT_EQ(files_->Calls.load(), 0u);
  EXPECT_FALSE(readFromFile);
  EXPECT_FALSE(fs::exists(storage_ / "qor-ds-md-cache.bin"));
}

TEST_F(DatastoreMetadataCacheTest, MemoryHitsNeedNoFileCache) {
  auto cache = MakeCache(2);
  auto a = MakeCacheMetadataWith(1, 2);
  cache->Put(1, a);
  cache->Put(2, MakeCacheMetadataWith(2, 1));
  EXPECT_EQ(cache->Get(1), a);
  bool readFromFile = false;
  EXPECT_EQ(cache->GetRecordsMetadata(1, CacheRecordIds(1, {2}), readFromFile), a);
  EXPECT_FALSE(readFromFile);

  // Without the file cache an evicted entry is gone.
  cache->Put(3, MakeCacheMetadataWith(3, 1));
  EXPECT_EQ(cache->Get(2), nullptr);
  EXPECT_TRUE(fs::is_empty(storage_ / "datastores"));
  cache->Remove(1);
  EXPECT_EQ(cache->Get(1), nullptr);
  EXPECT_THAT(cache->GetIds(), ElementsAre(3u));
}

TEST_F(DatastoreMetadataCacheTest, EvictedEntriesGoToTheFileCacheAndComeBackFromIt) {
  auto cache = MakeCache(1, 1'000'000);
  auto a = MakeCacheMetadata(1, {1, 3, 5});
  auto b = MakeCacheMetadata(2, {1});
  cache->Put(1, a);
  cache->Put(2, b);

  // A's file: its header bytes 0-36, the slot count, and one entry per slot.
  const std::string file = ReadWholeFile(FileOf(1));
  ASSERT_EQ(file.size(), 39u + 75 * 5);
  EXPECT_EQ(std::memcmp(file.data(), &a->Header, 37), 0);
  uint16_t slots = 0;
  std::memcpy(&slots, file.data() + 37, sizeof(slots));
  EXPECT_EQ(slots, 5);
  const QorRecordRawMetadata third = QorTest::CacheEntry(3);
  EXPECT_EQ(std::memcmp(file.data() + 39 + 75 * 2, &third, 75), 0);
  EXPECT_EQ(file.substr(39 + 75, 75), std::string(75, '\0'));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), file.size());

  // Read back whole, without entering memory; the file stays.
  auto fromFile = cache->Get(1);
  ASSERT_NE(fromFile, nullptr);
  EXPECT_NE(fromFile, a);
  EXPECT_TRUE(QorTest::SameMetadata(*fromFile, *a));
  EXPECT_THAT(IndexesOf(*fromFile), ElementsAre(1, 3, 5));
  EXPECT_EQ(Value(fromFile->Header.EntryCount), 3);
  EXPECT_EQ(fromFile->Footer, QorDataStructs::DatastoreFooter::Valid());
  EXPECT_FALSE(DatastoreMetadataCache::IsPartial(fromFile));
  EXPECT_TRUE(fs::exists(FileOf(1)));
  EXPECT_THAT(cache->GetIds(), ElementsAre(2u));

  // Storing A again supersedes its file, and B goes to the file cache.
  cache->Put(1, a);
  EXPECT_FALSE(fs::exists(FileOf(1)));
  EXPECT_EQ(fs::file_size(FileOf(2)), 39u + 75);
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), 39u + 75);

  // Remove forgets both levels.
  cache->Remove(2);
  EXPECT_FALSE(fs::exists(FileOf(2)));
  EXPECT_EQ(cache->Get(2), nullptr);
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), 0u);
}

TEST_F(DatastoreMetadataCacheTest, RecordsAreReadFromTheFileUpToTheFirstIndexPastItsEnd) {
  auto cache = MakeCache(1, 1'000'000);
  cache->Put(7, MakeCacheMetadata(7, {1, 2, 5}));
  cache->Put(8, MakeCacheMetadataWith(8, 1));
  ASSERT_EQ(fs::file_size(FileOf(7)), 39u + 75 * 5);
  files_->Calls = 0;

  bool readFromFile = false;
  auto partial = cache->GetRecordsMetadata(7, CacheRecordIds(7, {2, 9}), readFromFile);
  ASSERT_NE(partial, nullptr);
  EXPECT_TRUE(readFromFile);
  EXPECT_TRUE(DatastoreMetadataCache::IsPartial(partial));
  EXPECT_THAT(IndexesOf(*partial), ElementsAre(2));
  EXPECT_EQ(partial->RecordsStored.At(2).Get<QorRecordRawMetadata>(), QorTest::CacheEntry(2));
  EXPECT_EQ(Value(partial->RecordType), 1u);
  EXPECT_EQ(partial->DatastoreId.ToUInt64(), 7u);
  EXPECT_EQ(partial->Footer, QorDataStructs::DatastoreFooter{});

  readFromFile = false;
  auto none = cache->GetRecordsMetadata(7, CacheRecordIds(7, {9, 2}), readFromFile);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(readFromFile);
  EXPECT_TRUE(none->RecordsStored.Empty());

  // An id in neither level.
  readFromFile = false;
  EXPECT_EQ(cache->GetRecordsMetadata(99, CacheRecordIds(99, {1}), readFromFile), nullptr);
  EXPECT_FALSE(readFromFile);
}

TEST_F(DatastoreMetadataCacheTest, PartialMetadataIsNeverPutBackAsIfItWereWhole) {
  auto cache = MakeCache(1, 1'000'000);
  auto whole = MakeCacheMetadata(7, {1, 2, 3});
  cache->Put(7, whole);
  cache->Put(8, MakeCacheMetadataWith(8, 1));

  bool readFromFile = false;
  auto partial = cache->GetRecordsMetadata(7, CacheRecordIds(7, {2}), readFromFile);
  ASSERT_TRUE(readFromFile);
  cache->Put(7, partial);

  // Whoever asks next (compaction, say) still sees every record.
  EXPECT_THAT(cache->GetIds(), ElementsAre(8u));
  EXPECT_TRUE(fs::exists(FileOf(7)));
  auto seen = cache->Get(7);
  ASSERT_NE(seen, nullptr);
  EXPECT_THAT(IndexesOf(*seen), ElementsAre(1, 2, 3));
}

TEST_F(DatastoreMetadataCacheTest, AMetadataTooLargeForMemoryStillSupersedesItsFile) {
  // Three records cost 316 bytes, one 150: both fit a budget of 500.
  auto cache = MakeCache(1, 1'000'000, 500);
  cache->Put(1, MakeCacheMetadata(1, {1, 2, 3}));
  cache->Put(2, MakeCacheMetadataWith(2, 1));
  ASSERT_TRUE(fs::exists(FileOf(1)));

  // A smaller budget; then datastore 1 changes (its second record lost its
  // reference) and its new metadata no longer fits in memory.
  cache->UpdateConfiguration(CacheConfiguration(storage_, 1, 1'000'000, 300));
  auto changed = MakeCacheMetadata(1, {1, 2, 3});
  changed->RecordsStored.At(2).Get<QorRecordRawMetadata>().RefCount = 0;
  EXPECT_THROW(cache->Put(1, changed), std::logic_error);

  // The file's older counts must not come back as current.
  EXPECT_FALSE(fs::exists(FileOf(1)));
  EXPECT_EQ(cache->Get(1), nullptr);
  EXPECT_THAT(cache->GetIds(), ElementsAre(2u));
}

// An eviction writes its file after it left memory. Should the datastore's
// newer metadata come in and go out to its file meanwhile, the late write
// must not put the older metadata back over it: a count change would start
// from that and lose the counts written since.
TEST_F(DatastoreMetadataCacheTest, AnEvictionWrittenLateNeverReplacesANewerMetadataOfItsDatastore) {
  ParkingFileFactory files(FileOf(2).string());
  DatastoreMetadataCache cache(CacheConfiguration(storage_, 2, 1'000'000),
                               {.LocalFiles = files, .Scheduler = *services_.Scheduler});
  cache.Put(1, MakeCacheMetadata(1, {1}));
  cache.Put(9, MakeCacheMetadata(9, {1}));
  files.Arm();
  // Evicts datastore 1's older metadata, and waits before writing its file.
  std::thread evicting([&] { cache.Put(2, MakeCacheMetadata(2, {1})); });
  files.WaitUntilParked();

  EXPECT_EQ(cache.Get(1), nullptr);
  const auto newer = MakeCacheMetadata(1, {1, 2});
  cache.Put(1, newer);
  ASSERT_NE(cache.Get(2), nullptr);
  // Datastore 1 is the least recently used: its newer metadata goes to the
  // file cache.
  cache.Put(3, MakeCacheMetadata(3, {1}));
  files.Release();
  evicting.join();

  const auto found = cache.Get(1);
  ASSERT_NE(found, nullptr);
  EXPECT_THAT(IndexesOf(*found), ElementsAre(1, 2));
}

TEST_F(DatastoreMetadataCacheTest, FilesOfTheWrongLengthOrContentAreMissesAndGo) {
  const std::string good = FileCacheFile(7, 3, {1, 3});
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string badType = good;
  badType[20] = 9;
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"header only", good.substr(0, 39)},
      {"header without slots", FileCacheFile(7, 0, {})},
      {"shorter than its slots", good.substr(0, good.size() - 1)},
      {"longer than its slots", good + "x"},
      {"cut inside the header", good.substr(0, 20)},
      {"not a datastore header", badMagic},
      {"unknown record type", badType},
  };
  fs::create_directories(storage_ / "datastores");
  for (const Case& c : cases) {
    for (bool recordsOnly : {false, true}) {
      WriteWholeFile(FileOf(7), c.content);
      auto fresh = MakeCache(10, 1'000'000);
      ASSERT_EQ(fresh->GetFileCacheSizeBytes(), c.content.size());
      bool readFromFile = false;
      const auto found = recordsOnly ? fresh->GetRecordsMetadata(7, CacheRecordIds(7, {1, 3}), readFromFile)
                                     : fresh->Get(7);
      EXPECT_EQ(found, nullptr) << c.name;
      EXPECT_FALSE(readFromFile) << c.name;
      EXPECT_FALSE(fs::exists(FileOf(7))) << c.name;
      EXPECT_EQ(fresh->GetFileCacheSizeBytes(), 0u) << c.name;
    }
  }

  // A bad file the cache never counted lowers the estimate to 0, not below.
  auto counting = MakeCache(10, 1'000'000);
  WriteWholeFile(FileOf(8), "junk");
  EXPECT_EQ(counting->Get(8), nullptr);
  EXPECT_EQ(counting->GetFileCacheSizeBytes(), 0u);

  // The same layout with the right length is read.
  WriteWholeFile(FileOf(7), good);
  auto cache = MakeCache(10, 1'000'000);
  auto found = cache->Get(7);
  ASSERT_NE(found, nullptr);
  EXPECT_THAT(IndexesOf(*found), ElementsAre(1, 3));
}

TEST_F(DatastoreMetadataCacheTest, FileCacheFailuresAreLoggedAndYieldNothing) {
  auto faulty = std::make_shared<QorTest::FaultInjectingFileFactory>();
  services_.LocalFileFactory = faulty;
  QorTest::LogCapture log;
  auto cache = MakeCache(1, 1'000'000);

  // A failed write loses the evicted entry from both levels.
  faulty->InjectFault({QorTest::FileFault::Write, "datastores"});
  cache->Put(1, MakeCacheMetadataWith(1, 2));
  cache->Put(2, MakeCacheMetadataWith(2, 2));
  EXPECT_FALSE(fs::exists(FileOf(1)));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), 0u);
  EXPECT_EQ(cache->Get(1), nullptr);

  // A failed read is a miss; the file stays for the next try.
  cache->Put(3, MakeCacheMetadataWith(3, 2));
  ASSERT_TRUE(fs::exists(FileOf(2)));
  faulty->InjectFault({QorTest::FileFault::Read, "datastores", 0, 2});
  EXPECT_EQ(cache->Get(2), nullptr);
  bool readFromFile = false;
  EXPECT_EQ(cache->GetRecordsMetadata(2, CacheRecordIds(2, {1}), readFromFile), nullptr);
  EXPECT_FALSE(readFromFile);
  EXPECT_NE(cache->Get(2), nullptr);

  // A metadata without its datastore header cannot be read back as that
  // datastore's: it is not written.
  auto headerless = MakeCacheMetadataWith(4, 2);
  headerless->Header = QorDataStructs::DatastoreHeader{};
  cache->Put(4, headerless);
  cache->Put(5, MakeCacheMetadataWith(5, 1));
  EXPECT_FALSE(fs::exists(FileOf(4)));

  const auto records = log.Records();
  EXPECT_EQ(QorTest::LogCapture::Find(records, "Failed to put datastore 4 metadata to file cache").size(), 1u);
  const struct {
    std::string text;
    std::string function;
  } expected[] = {
      {"Failed to put datastore 1 metadata to file cache",
       "QorCore::DatastoreMetadataCache::OnEntryEvictedFromInMemoryCache"},
      {"Failed to get datastore 2 metadata from file cache", "QorCore::DatastoreMetadataCache::TryReadMdFromFile"},
      {"Failed to get datastore 2 records metadata from file cache",
       "QorCore::DatastoreMetadataCache::TryGetRecordsMetadataFromFile"},
  };
  for (const auto& e : expected) {
    const auto found = QorTest::LogCapture::Find(records, e.text);
    ASSERT_EQ(found.size(), 1u) << e.text;
    EXPECT_EQ(found[0].severity, QorLogger::LogSeverity::Warning);
    EXPECT_EQ(found[0].functionName, e.function);
    EXPECT_EQ(found[0].service, QorLogger::LogService::Unspecified);
  }
}

TEST_F(DatastoreMetadataCacheTest, AFileThatCouldNotBeDeletedIsNeverServedAsCurrent) {
  // A disk that reads but refuses deletions (remounted read-only after an
  // error, say) must not bring back what Put and Remove superseded.
  auto faulty = std::make_shared<QorTest::FaultInjectingFileFactory>();
  services_.LocalFileFactory = faulty;
  // The byte budget takes a metadata of two records, not one of five.
  auto cache = MakeCache(1, 1'000'000, 300);
  for (uint64_t id = 1; id <= 4; ++id) cache->Put(id, MakeCacheMetadataWith(id, 2));
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(fs::exists(FileOf(id))) << id;

  faulty->InjectFault({QorTest::FileFault::Remove, "datastores", 0, 0});
  cache->Remove(1);                                                            // deleted datastore
  EXPECT_THROW(cache->Put(2, MakeCacheMetadataWith(2, 5)), std::logic_error);  // changed, refused
  for (uint64_t id : {1u, 2u}) {
    ASSERT_TRUE(fs::exists(FileOf(id))) << id;
    EXPECT_EQ(cache->Get(id), nullptr) << id;
    bool readFromFile = false;
    EXPECT_EQ(cache->GetRecordsMetadata(id, CacheRecordIds(id, {1}), readFromFile), nullptr) << id;
    EXPECT_FALSE(readFromFile) << id;
  }
  // A current file untouched by the failures is still served.
  EXPECT_NE(cache->Get(3), nullptr);

  // An eviction that writes the whole file anew makes it current again.
  cache->Put(1, MakeCacheMetadataWith(1, 1));
  cache->Put(5, MakeCacheMetadataWith(5, 1));
  const auto rewritten = cache->Get(1);
  ASSERT_NE(rewritten, nullptr);
  EXPECT_THAT(IndexesOf(*rewritten), ElementsAre(1));

  // A persist cannot vouch for the files while a stale one is left: the next
  // start must take the shutdown as unclean.
  EXPECT_THROW(cache->Persist(), QorMisc::FilesystemException);

  // Once the disk lets it go, the file goes and the persist succeeds.
  faulty->ClearFaults();
  cache->Persist();
  EXPECT_FALSE(fs::exists(FileOf(2)));
  EXPECT_EQ(cache->Get(2), nullptr);
}

TEST_F(DatastoreMetadataCacheTest, ReadsOfAStaleDatastoreRetryTheDeletionWithoutLoggingEachTime) {
  // On a disk that keeps refusing deletions every read of a stale datastore
  // retries the deletion; the log says once that the file is left, not once
  // per read.
  auto faulty = std::make_shared<QorTest::FaultInjectingFileFactory>();
  services_.LocalFileFactory = faulty;
  auto cache = MakeCache(1, 1'000'000);
  cache->Put(1, MakeCacheMetadataWith(1, 2));
  cache->Put(2, MakeCacheMetadataWith(2, 2));
  ASSERT_TRUE(fs::exists(FileOf(1)));

  QorTest::LogCapture log;
  faulty->InjectFault({QorTest::FileFault::Remove, "datastores", 0, 0});
  cache->Remove(1);
  for (int read = 0; read < 50; ++read) {
    bool readFromFile = false;
    EXPECT_EQ(cache->GetRecordsMetadata(1, CacheRecordIds(1, {1}), readFromFile), nullptr);
    EXPECT_EQ(cache->Get(1), nullptr);
  }
  EXPECT_TRUE(fs::exists(FileOf(1)));
  const auto records = log.Records();
  EXPECT_EQ(QorTest::LogCapture::Find(records, "Failed to delete datastore 1 metadata from file cache").size(), 1u);

  // The retries still delete the file once the disk lets it go.
  faulty->ClearFaults();
  bool readFromFile = false;
  EXPECT_EQ(cache->GetRecordsMetadata(1, CacheRecordIds(1, {1}), readFromFile), nullptr);
  EXPECT_FALSE(fs::exists(FileOf(1)));
}

TEST_F(DatastoreMetadataCacheTest, AnEvictionWriteFailingAtTheResizeLeavesTheTotalAtWhatTheDiskHolds) {
  // The total steers the cleanup: counted above the disk, it trims the files
  // at every run; below, it lets them grow past the budget.
  auto faulty = std::make_shared<QorTest::FaultInjectingFileFactory>();
  services_.LocalFileFactory = faulty;
  auto cache = MakeCache(1, 1'000'000);
  const auto bytesOnDisk = [this] {
    uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(storage_ / "datastores")) total += entry.file_size();
    return total;
  };
  const auto idFile = (fs::path("datastores") / "1").string();

  // A new file: it goes, and so do its bytes.
  faulty->InjectFault({QorTest::FileFault::Resize, idFile});
  cache->Put(1, MakeCacheMetadataWith(1, 2));
  cache->Put(2, MakeCacheMetadataWith(2, 2));
  EXPECT_FALSE(fs::exists(FileOf(1)));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), bytesOnDisk());

  // A stale file rewritten for a larger metadata, which then cannot be
  // deleted either: it keeps its old size on disk.
  cache->Put(1, MakeCacheMetadataWith(1, 2));
  ASSERT_TRUE(fs::exists(FileOf(2)));
  cache->Put(2, MakeCacheMetadataWith(2, 2));
  ASSERT_TRUE(fs::exists(FileOf(1)));
  faulty->InjectFault({QorTest::FileFault::Remove, idFile, 0, 0});
  cache->Put(1, MakeCacheMetadataWith(1, 5));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), bytesOnDisk());
  faulty->InjectFault({QorTest::FileFault::Resize, idFile});
  cache->Put(3, MakeCacheMetadataWith(3, 1));
  ASSERT_EQ(fs::file_size(FileOf(1)), FileCacheHeader::FileSizeFor(2));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), bytesOnDisk());

  // Once the disk lets it go, nothing of it is left counted.
  faulty->ClearFaults();
  EXPECT_EQ(cache->Get(1), nullptr);
  EXPECT_FALSE(fs::exists(FileOf(1)));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), bytesOnDisk());
}

TEST_F(DatastoreMetadataCacheTest, ClearDeletesOnlyWhatTheCacheOwns) {
  auto cache = MakeCache(1, 1'000'000);
  cache->Put(1, MakeCacheMetadataWith(1, 1));
  cache->Put(2, MakeCacheMetadataWith(2, 1));
  cache->Persist();
  // Someone else's data beside the cache's.
  WriteWholeFile(storage_ / "keep.txt", "mine");
  fs::create_directories(storage_ / "other");
  WriteWholeFile(storage_ / "other" / "x", "mine too");
  ASSERT_TRUE(fs::exists(FileOf(1)));

  cache->Clear();

  EXPECT_EQ(cache->GetCount(), 0u);
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), 0u);
  EXPECT_FALSE(fs::exists(storage_ / "qor-ds-md-cache.bin"));
  EXPECT_TRUE(fs::is_directory(storage_ / "datastores"));
  EXPECT_TRUE(fs::is_empty(storage_ / "datastores"));
  EXPECT_EQ(ReadWholeFile(storage_ / "keep.txt"), "mine");
  EXPECT_EQ(ReadWholeFile(storage_ / "other" / "x"), "mine too");
}

TEST_F(DatastoreMetadataCacheTest, ClearRefusesAnEmptyStoragePathAndReportsWhatItCannotRemove) {
  // An empty storage path resolves against the current directory.
  const fs::path previous = fs::current_path();
  fs::create_directories(directory_ / "cwd");
  fs::current_path(directory_ / "cwd");
  WriteWholeFile(directory_ / "cwd" / "keep.txt", "mine");
  {
    DatastoreMetadataCache cache(CacheConfiguration("", 5), Wired());
    cache.Put(1, MakeCacheMetadataWith(1, 1));
    EXPECT_THROW(cache.Clear(), QorMisc::FilesystemException);
    EXPECT_EQ(cache.GetCount(), 1u);
  }
  EXPECT_TRUE(fs::exists(directory_ / "cwd" / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(directory_ / "cwd" / "datastores"));
  fs::current_path(previous);

  // A persist file that cannot be removed (here: a non-empty directory).
  auto cache = MakeCache(5);
  fs::create_directories(storage_ / "qor-ds-md-cache.bin" / "x");
  try {
    cache->Clear();
    FAIL() << "no exception";
  } catch (const QorMisc::FilesystemException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorFilesystemError);
    EXPECT_THAT(e.what(), HasSubstr("remove_all on directory " + (storage_ / "qor-ds-md-cache.bin").string() +
                                    " failed with error "));
  }
}

TEST_F(DatastoreMetadataCacheTest, PersistAndRestoreKeepTheEntriesInOrderWithTheFilesCapacity) {
  {
    auto cache = MakeCache(5000);
    for (uint64_t id = 1; id <= 4; ++id) cache->Put(id, MakeCacheMetadataWith(id, static_cast<uint16_t>(id)));
    cache->Get(2);
    cache->Persist();
  }
  QorTest::LogCapture log;
  auto restored = MakeCache(7000);
  restored->Restore();

  EXPECT_EQ(restored->GetCapacity(), 5000u);
  EXPECT_THAT(restored->GetIds(), ElementsAre(2u, 4u, 3u, 1u));
  EXPECT_THAT(IndexesOf(*restored->Get(3)), ElementsAre(1, 2, 3));
  const auto records = log.Find("has been restored from file");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "Datastore metadata cache has been restored from file " +
                                 (storage_ / "qor-ds-md-cache.bin").string() + " with capacity 5000 size 4");

  // The next configuration update brings the configured capacity back.
  restored->UpdateConfiguration(CacheConfiguration(storage_, 7000));
  EXPECT_EQ(restored->GetCapacity(), 7000u);
}

TEST_F(DatastoreMetadataCacheTest, RestoreFailures) {
  // A missing file changes nothing.
  auto cache = MakeCache(10, 1'000'000);
  cache->Put(1, MakeCacheMetadataWith(1, 1));
  WriteWholeFile(FileOf(9), FileCacheFile(9, 1, {1}));
  try {
    cache->Restore();
    FAIL() << "no exception";
  } catch (const QorMisc::FilesystemException& e) {
    EXPECT_THAT(e.what(), HasSubstr("_wfopen_s on file " + (storage_ / "qor-ds-md-cache.bin").string() +
                                    " failed with error 2"));
  }
  EXPECT_EQ(cache->GetCount(), 1u);
  EXPECT_TRUE(fs::exists(FileOf(9)));

  // Bad content clears the cache's files and memory.
  WriteWholeFile(storage_ / "qor-ds-md-cache.bin", "too short");
  EXPECT_THROW(cache->Restore(), std::runtime_error);
  EXPECT_EQ(cache->GetCount(), 0u);
  EXPECT_FALSE(fs::exists(FileOf(9)));
  EXPECT_FALSE(fs::exists(storage_ / "qor-ds-md-cache.bin"));
}

TEST_F(DatastoreMetadataCacheTest, UpdateConfigurationCanDisableAndEnableTheCache) {
  auto cache = MakeCache(3);
  cache->Put(1, MakeCacheMetadataWith(1, 1));
  cache->Put(2, MakeCacheMetadataWith(2, 1));
  cache->Put(3, MakeCacheMetadataWith(3, 1));

  cache->UpdateConfiguration(CacheConfiguration(storage_, 2));
  EXPECT_THAT(cache->GetIds(), ElementsAre(3u, 2u));

  cache->UpdateConfiguration(CacheConfiguration(storage_, 0));
  EXPECT_EQ(cache->GetCount(), 0u);
  cache->Put(4, MakeCacheMetadataWith(4, 1));
  EXPECT_EQ(cache->Get(4), nullptr);

  cache->UpdateConfiguration(CacheConfiguration(storage_, 2));
  cache->Put(4, MakeCacheMetadataWith(4, 1));
  EXPECT_NE(cache->Get(4), nullptr);
}

TEST_F(DatastoreMetadataCacheTest, APutOvertakenByDisablingTheCacheLeavesNothingToServeOnceEnabledAgain) {
  // While the cache is off, no change of a datastore reaches it: a Put that
  // checked the capacity before the cache went off must not land in it, or
  // the cache enabled again would serve that metadata, however the datastore
  // changed meanwhile.
  for (const uint64_t onDisk : {uint64_t{0}, uint64_t{1'000'000}}) {
    auto cache = MakeCache(3, onDisk);
    QorTest::SyncPoints points;
    points.Hold("DatastoreMetadataCache::PutTakesMemory");
    auto put = std::async(std::launch::async, [&] { cache->Put(1, MakeCacheMetadataWith(1, 2)); });
    ASSERT_TRUE(points.WaitUntilReached("DatastoreMetadataCache::PutTakesMemory")) << onDisk;
    cache->UpdateConfiguration(CacheConfiguration(storage_, 0, onDisk));
    points.Release("DatastoreMetadataCache::PutTakesMemory");
    put.get();

    // Datastore 1 changes while the cache is off: nothing tells the cache.
    cache->UpdateConfiguration(CacheConfiguration(storage_, 3, onDisk));
    EXPECT_FALSE(cache->Get(1)) << onDisk;
    EXPECT_EQ(cache->GetCount(), 0u) << onDisk;
  }
}

TEST_F(DatastoreMetadataCacheTest, OnlyItsOwnFilesAreDeletedCountedOrTrimmedNotWhatLiesInSubdirectories) {
  // The cache writes its files straight into its directory. With the empty
  // storage path that directory is "datastores" under the current directory,
  // where a server started from its data root keeps its datastores: what
  // lies in subdirectories there is never the cache's to delete, count or
  // trim.
  const fs::path root = directory_ / "root";
  const fs::path datastoreFile = root / "datastores" / "data" / "17";
  fs::create_directories(datastoreFile.parent_path());
  WriteWholeFile(datastoreFile, std::string(5000, 'd'));
  const fs::path previous = fs::current_path();
  fs::current_path(root);
  struct RestoreDirectory {
    fs::path path;
    ~RestoreDirectory() { fs::current_path(path); }
  } restore{previous};

  {
    // Without the file level, whatever lies in the directory is deleted.
    DatastoreMetadataCache cache(CacheConfiguration("", 10), Wired());
  }
  ASSERT_TRUE(fs::exists(datastoreFile));
  {
    // With it, the files found are counted and trimmed.
    WriteWholeFile(root / "datastores" / "5", std::string(200, 'x'));
    DatastoreMetadataCache cache(CacheConfiguration("", 10, 100), Wired());
    EXPECT_EQ(cache.GetFileCacheSizeBytes(), 200u);
    cache.StartCacheCleanup();
    ASSERT_TRUE(clock_.AdvanceAndSettle(600'000 * FakeClock::kMs));
    EXPECT_FALSE(fs::exists(root / "datastores" / "5"));
    EXPECT_TRUE(fs::exists(datastoreFile));
    cache.StopCacheCleanup();
    cache.UpdateConfiguration(CacheConfiguration("", 10, 0));
  }
  EXPECT_TRUE(fs::exists(datastoreFile));
}

TEST_F(DatastoreMetadataCacheTest, FilesNotNamedAsItsOwnBesideItsFilesAreNeverDeletedCountedOrTrimmed) {
  // The cache's directory "<storage path>/datastores" is the server's active
  // datastores folder when the storage path is the data root (or empty, run
  // from there): the folder's lock file and the cloud plug-in's active
  // datastore files ("<check>-<id>", and their ".tmp") lie beside the cache's
  // "<id>" files. Losing the lock lets a second server in; losing an active
  // datastore's file loses the records it names.
  const fs::path folder = storage_ / "datastores";
  const std::vector<std::string> foreign = {"qor-server.lock", "017-5", "017-5.tmp", "5.tmp", "05", "notes"};
  const auto writeForeign = [&] {
    fs::create_directories(folder);
    for (const std::string& name : foreign) WriteWholeFile(folder / name, std::string(300, 'f'));
  };
  const auto expectForeignKept = [&](const char* step) {
    for (const std::string& name : foreign) EXPECT_TRUE(fs::exists(folder / name)) << step << ": " << name;
  };

  writeForeign();
  // Without the file level the start deletes the cache's files.
  MakeCache(10).reset();
  expectForeignKept("start without the file level");

  {
    // With it, only the cache's files are counted and trimmed.
    WriteWholeFile(folder / "7", std::string(200, 'x'));
    auto cache = MakeCache(10, 100);
    EXPECT_EQ(cache->GetFileCacheSizeBytes(), 200u);
    cache->StartCacheCleanup();
    ASSERT_TRUE(clock_.AdvanceAndSettle(600'000 * FakeClock::kMs));
    EXPECT_FALSE(fs::exists(folder / "7"));
    expectForeignKept("cleanup");
    cache->StopCacheCleanup();
    cache->UpdateConfiguration(CacheConfiguration(storage_, 10, 0));
    expectForeignKept("file level turned off");
  }
  {
    // After a crash the server clears the cache: the active datastores'
    // files are then what the start recovers from.
    auto cache = MakeCache(10, 1'000'000);
    cache->Put(1, MakeCacheMetadataWith(1, 1));
    cache->Put(2, MakeCacheMetadataWith(2, 1));
    cache->Clear();
    expectForeignKept("clear");
    EXPECT_EQ(cache->GetFileCacheSizeBytes(), 0u);
  }
  {
    // Moving to another storage path deletes what the new one holds.
    const fs::path other = directory_ / "other";
    fs::create_directories(other / "datastores");
    WriteWholeFile(other / "datastores" / "qor-server.lock", "lock");
    auto cache = MakeCache(10, 1'000'000);
    cache->UpdateConfiguration(CacheConfiguration(other, 10, 1'000'000));
    EXPECT_TRUE(fs::exists(other / "datastores" / "qor-server.lock"));
    cache->UpdateConfiguration(CacheConfiguration(storage_, 10, 1'000'000));
    expectForeignKept("path switched");
  }
}

TEST_F(DatastoreMetadataCacheTest, FilesLeftWhileTheFileCacheWasOutOfUseAreNeverServed) {
  // While the file cache is out of use, nobody deletes a datastore's file
  // when its metadata changes: once back in use, that file must not come
  // back as the datastore's metadata.
  struct Case {
    const char* name;
    uint32_t capacity;
    uint64_t onDiskMaxSizeBytes;
    const char* storage;
  };
  const Case cases[] = {
      {"cache disabled", 0, 1'000'000, "cache"},
      {"file cache off", 1, 0, "cache"},
      {"another storage path", 1, 1'000'000, "elsewhere"},
  };
  auto faulty = std::make_shared<QorTest::FaultInjectingFileFactory>();
  services_.LocalFileFactory = faulty;
  for (const Case& test : cases) {
    // Also when the disk refuses to delete the files meant to go.
    for (const bool deletionsFail : {false, true}) {
      auto cache = MakeCache(1, 1'000'000);
      cache->Put(1, MakeCacheMetadata(1, {1}));
      cache->Put(2, MakeCacheMetadata(2, {1}));
      ASSERT_TRUE(fs::exists(FileOf(1))) << test.name;
      if (deletionsFail) faulty->InjectFault({QorTest::FileFault::Remove, "datastores", 0, 0});

      cache->UpdateConfiguration(CacheConfiguration(directory_ / test.storage, test.capacity, test.onDiskMaxSizeBytes));
      // Datastore 1 changes meanwhile; its new metadata leaves memory again.
      const auto changed = MakeCacheMetadata(1, {1, 2});
      cache->Put(1, changed);
      cache->Put(3, MakeCacheMetadata(3, {1}));

      cache->UpdateConfiguration(CacheConfiguration(storage_, 1, 1'000'000));
      const auto found = cache->Get(1);
      EXPECT_TRUE(found == nullptr || QorTest::SameMetadata(*found, *changed)) << test.name << " " << deletionsFail;
      // Nor may a shutdown recorded clean leave it for the next run.
      if (deletionsFail) {
        EXPECT_THROW(cache->Persist(), QorMisc::FilesystemException) << test.name;
      }
      faulty->ClearFaults();
      cache.reset();
      fs::remove_all(directory_ / "cache");
      fs::remove_all(directory_ / "elsewhere");
    }
  }
}

TEST_F(DatastoreMetadataCacheTest, APersistFileLeftWhenTheCacheWentOutOfUseIsNeverRestored) {
  // A run that turns the cache off, or moves it elsewhere, persists nothing
  // here: the persist file of an earlier shutdown must not come back at the
  // next start, whatever changed meanwhile.
  struct Case {
    const char* name;
    uint32_t capacity;
    const char* storage;
  };
  const Case cases[] = {
      {"cache disabled", 0, "cache"},
      {"another storage path", 2, "elsewhere"},
  };
  for (const Case& test : cases) {
    {
      auto first = MakeCache(2);
      first->Put(1, MakeCacheMetadata(1, {1}));
      first->Persist();
    }
    {
      auto second = MakeCache(2);
      second->Restore();
      second->UpdateConfiguration(CacheConfiguration(directory_ / test.storage, test.capacity));
      // Datastore 1 changes meanwhile.
      second->Remove(1);
      fs::create_directories(directory_ / test.storage);
      second->Persist();
    }
    auto third = MakeCache(2);
    try {
      third->Restore();
    } catch (const std::exception&) {
    }
    EXPECT_EQ(third->Get(1), nullptr) << test.name;
    third.reset();
    fs::remove_all(storage_);
    fs::remove_all(directory_ / "elsewhere");
  }
}

TEST_F(DatastoreMetadataCacheTest, FilesOfAnotherStoragePathAreNeverServedAfterASwitchToIt) {
  // An earlier run used the other path; this one changed datastore 1 without
  // it. After the switch, that run's file must not come back as datastore
  // 1's metadata.
  const fs::path elsewhere = directory_ / "elsewhere";
  {
    DatastoreMetadataCache earlier(CacheConfiguration(elsewhere, 1, 1'000'000), Wired());
    earlier.Put(1, MakeCacheMetadata(1, {1}));
    earlier.Put(2, MakeCacheMetadata(2, {1}));
    ASSERT_TRUE(fs::exists(elsewhere / "datastores" / "1"));
  }
  auto cache = MakeCache(1, 1'000'000);
  const auto changed = MakeCacheMetadata(1, {1, 2});
  cache->Put(1, changed);
  cache->Put(3, MakeCacheMetadata(3, {1}));

  cache->UpdateConfiguration(CacheConfiguration(elsewhere, 1, 1'000'000));
  const auto found = cache->Get(1);
  EXPECT_TRUE(found == nullptr || QorTest::SameMetadata(*found, *changed));
}

TEST_F(DatastoreMetadataCacheTest, ASwitchOfStoragePathThatCannotDeleteFilesCountsWhatTheNewPathHolds) {
  // After a switch the cleanup trims only the new path's files: a file left
  // under the old path must not hold the total up for good, nor one left
  // under the new path be left out of it.
  auto faulty = std::make_shared<QorTest::FaultInjectingFileFactory>();
  services_.LocalFileFactory = faulty;
  const fs::path elsewhere = directory_ / "elsewhere";
  const auto bytesUnder = [](const fs::path& storage) {
    uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(storage / "datastores")) total += entry.file_size();
    return total;
  };
  fs::create_directories(elsewhere / "datastores");
  WriteWholeFile(elsewhere / "datastores" / "7", std::string(100, 'x'));
  auto cache = MakeCache(1, 1'000'000);
  cache->Put(1, MakeCacheMetadataWith(1, 2));
  cache->Put(2, MakeCacheMetadataWith(2, 2));
  ASSERT_TRUE(fs::exists(FileOf(1)));

  faulty->InjectFault({QorTest::FileFault::Remove, "datastores", 0, 0});
  cache->UpdateConfiguration(CacheConfiguration(elsewhere, 1, 1'000'000));
  ASSERT_TRUE(fs::exists(FileOf(1)));
  ASSERT_TRUE(fs::exists(elsewhere / "datastores" / "7"));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), bytesUnder(elsewhere));

  // The file left under the new path goes at the next read of its datastore,
  // and its bytes with it.
  faulty->ClearFaults();
  EXPECT_EQ(cache->Get(7), nullptr);
  EXPECT_FALSE(fs::exists(elsewhere / "datastores" / "7"));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), bytesUnder(elsewhere));
}

TEST_F(DatastoreMetadataCacheTest, WhatAnotherStoragePathHeldIsNeverServedAfterASwitchToItWithoutTheCacheThere) {
  // An earlier run used the other path and left there its persist file
  // (naming datastore 1) and a file of datastore 3. This run moves there
  // without the cache or without its file level, so nothing it does keeps
  // them current; after its clean shutdown the next start under that path
  // must serve neither.
  struct Case {
    const char* name;
    uint32_t capacity;
    uint64_t onDiskMaxSizeBytes;
  };
  const Case cases[] = {
      {"cache disabled", 0, 1'000'000},
      {"file cache off", 1, 0},
  };
  const fs::path elsewhere = directory_ / "elsewhere";
  for (const Case& test : cases) {
    {
      DatastoreMetadataCache earlier(CacheConfiguration(elsewhere, 1, 1'000'000), Wired());
      earlier.Put(3, MakeCacheMetadata(3, {1}));
      earlier.Put(1, MakeCacheMetadata(1, {1}));
      ASSERT_TRUE(fs::exists(elsewhere / "datastores" / "3")) << test.name;
      earlier.Persist();
    }
    {
      // Datastores 1 and 3 change meanwhile.
      auto cache = MakeCache(1, 1'000'000);
      cache->UpdateConfiguration(CacheConfiguration(elsewhere, test.capacity, test.onDiskMaxSizeBytes));
      cache->Persist();
    }
    DatastoreMetadataCache next(CacheConfiguration(elsewhere, 1, 1'000'000), Wired());
    try {
      next.Restore();
    } catch (const std::exception&) {
    }
    EXPECT_EQ(next.Get(1), nullptr) << test.name;
    EXPECT_EQ(next.Get(3), nullptr) << test.name;
    fs::remove_all(storage_);
    fs::remove_all(elsewhere);
  }
}

TEST_F(DatastoreMetadataCacheTest, FilesLeftByAnEarlierRunWithoutTheFileCacheAreNeverServed) {
  // A run without the file level (or without the cache) deletes no file when
  // a datastore changes: a later run that uses the file cache again must not
  // serve what an earlier run left there. Each run starts as the server does
  // after a clean shutdown: it restores what the previous one persisted.
  struct Case {
    const char* name;
    uint32_t capacity;
    uint64_t onDiskMaxSizeBytes;
  };
  const Case cases[] = {
      {"cache disabled", 0, 1'000'000},
      {"file cache off", 1, 0},
  };
  // As the server: a run after a clean shutdown restores, one after any
  // other clears.
  const auto run = [&](uint32_t capacity, uint64_t onDiskMaxSizeBytes, bool clean) {
    auto cache = MakeCache(capacity, onDiskMaxSizeBytes);
    if (!clean) {
      cache->Clear();
      return cache;
    }
    try {
      cache->Restore();
    } catch (const std::exception&) {
    }
    return cache;
  };
  auto faulty = std::make_shared<QorTest::FaultInjectingFileFactory>();
  services_.LocalFileFactory = faulty;
  for (const Case& test : cases) {
    // Also when the run without the file level cannot delete what it found.
    for (const bool deletionsFail : {false, true}) {
      {
        auto first = run(1, 1'000'000, true);
        first->Put(1, MakeCacheMetadata(1, {1}));
        first->Put(2, MakeCacheMetadata(2, {1}));
        ASSERT_TRUE(fs::exists(FileOf(1))) << test.name;
        first->Persist();
      }
      // Datastore 1 changes meanwhile; its new metadata leaves memory again.
      const auto changed = MakeCacheMetadata(1, {1, 2});
      bool clean = true;
      {
        if (deletionsFail) faulty->InjectFault({QorTest::FileFault::Remove, "datastores", 0, 0});
        auto without = run(test.capacity, test.onDiskMaxSizeBytes, true);
        without->Put(1, changed);
        without->Put(3, MakeCacheMetadata(3, {1}));
        try {
          without->Persist();
        } catch (const QorMisc::FilesystemException&) {
          clean = false;
        }
        faulty->ClearFaults();
      }
      auto again = run(1, 1'000'000, clean);
      const auto found = again->Get(1);
      EXPECT_TRUE(found == nullptr || QorTest::SameMetadata(*found, *changed)) << test.name << " " << deletionsFail;
      again.reset();
      fs::remove_all(storage_);
    }
  }
}

TEST_F(DatastoreMetadataCacheTest, CleanupRunsEveryTenMinutesAndDeletesAtLeastTheOldestHalf) {
  fs::create_directories(storage_ / "datastores");
  // Four files of 100 bytes; 2 was used longest ago, then 4, 1, 3.
  const std::vector<std::pair<uint64_t, time_t>> files = {{1, 3000}, {2, 1000}, {3, 4000}, {4, 2000}};
  for (const auto& [id, accessed] : files) {
    WriteWholeFile(FileOf(id), std::string(100, 'x'));
    SetAccessTime(FileOf(id), accessed);
  }
  // Deleting one file would be enough; at least half go all the same.
  auto cache = MakeCache(10, 350);
  cache->StartCacheCleanup();

  ASSERT_TRUE(clock_.AdvanceAndSettle(599'000 * FakeClock::kMs));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), 400u);
  ASSERT_TRUE(clock_.AdvanceAndSettle(1'000 * FakeClock::kMs));
  EXPECT_FALSE(fs::exists(FileOf(2)));
  EXPECT_FALSE(fs::exists(FileOf(4)));
  EXPECT_TRUE(fs::exists(FileOf(1)));
  EXPECT_TRUE(fs::exists(FileOf(3)));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), 200u);

  // Over a smaller budget, deleting goes on past the half.
  cache->UpdateConfiguration(CacheConfiguration(storage_, 10, 50));
  ASSERT_TRUE(clock_.AdvanceAndSettle(600'000 * FakeClock::kMs));
  EXPECT_TRUE(fs::is_empty(storage_ / "datastores"));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), 0u);

  // After StopCacheCleanup nothing runs any more, though the file cache is
  // over its budget again.
  cache->StopCacheCleanup();
  cache->UpdateConfiguration(CacheConfiguration(storage_, 1, 50));
  cache->Put(10, MakeCacheMetadataWith(10, 1));
  cache->Put(11, MakeCacheMetadataWith(11, 1));
  ASSERT_TRUE(fs::exists(FileOf(10)));
  // Another call keeps the scheduler's clock settling.
  auto other = services_.Scheduler->Schedule([] {}, 1000);
  ASSERT_TRUE(clock_.AdvanceAndSettle(600'000 * FakeClock::kMs));
  EXPECT_TRUE(fs::exists(FileOf(10)));
  services_.Scheduler->Cancel(*other);
}

TEST_F(DatastoreMetadataCacheTest, ARemoveRacingTheCleanupTakesTheBytesOfItsFileOffOnce) {
  // Remove has measured datastore 1's file and is about to delete it when
  // the cleanup comes for the same file: the bytes must leave the total once.
  auto parking = std::make_shared<ParkingFileFactory>(FileOf(1).string(), true);
  services_.LocalFileFactory = parking;
  auto cache = MakeCache(1, 1'000'000);
  cache->Put(1, MakeCacheMetadataWith(1, 1));
  cache->Put(2, MakeCacheMetadataWith(2, 3));
  cache->Put(3, MakeCacheMetadataWith(3, 1));
  ASSERT_TRUE(fs::exists(FileOf(1)));
  ASSERT_TRUE(fs::exists(FileOf(2)));
  const uint64_t second = fs::file_size(FileOf(2));
  ASSERT_GT(second, fs::file_size(FileOf(1)));
  SetAccessTime(FileOf(1), 1000);
  SetAccessTime(FileOf(2), 2000);
  // Over budget by 1's file: the cleanup deletes it and no other.
  cache->UpdateConfiguration(CacheConfiguration(storage_, 1, second));
  cache->StartCacheCleanup();

  parking->Arm();
  auto removed = std::async(std::launch::async, [&cache] { cache->Remove(1); });
  parking->WaitUntilParked();
  auto cleaned = std::async(std::launch::async, [this] { return clock_.AdvanceAndSettle(600'000 * FakeClock::kMs); });
  // The cleanup may run now or wait for the Remove; either way is sound.
  cleaned.wait_for(std::chrono::seconds(2));
  parking->Release();
  removed.get();
  ASSERT_TRUE(cleaned.get());

  EXPECT_FALSE(fs::exists(FileOf(1)));
  EXPECT_TRUE(fs::exists(FileOf(2)));
  EXPECT_EQ(cache->GetFileCacheSizeBytes(), second);
  cache->StopCacheCleanup();
}

TEST_F(DatastoreMetadataCacheTest, CleanupGoesOnPastAFileItCannotDeleteAndCountsOnlyWhatWent) {
  // A file the disk refuses to delete is the one used longest ago (a stale
  // file is never read again, so it stays the oldest): the cleanup must still
  // bring the others under the budget, and the file still on disk still
  // counts, at every run.
  auto faulty = std::make_shared<QorTest::FaultInjectingFileFactory>();
  services_.LocalFileFactory = faulty;
  fs::create_directories(storage_ / "datastores");
  // 2 (30 bytes, undeletable) was used longest ago, then 4, 1, 3 (100 each).
  const std::vector<std::pair<uint64_t, time_t>> files = {{1, 3000}, {2, 1000}, {3, 4000}, {4, 2000}};
  for (const auto& [id, accessed] : files) {
    WriteWholeFile(FileOf(id), std::string(id == 2 ? 30 : 100, 'x'));
    SetAccessTime(FileOf(id), accessed);
  }
  auto cache = MakeCache(10, 150);
  ASSERT_EQ(cache->GetFileCacheSizeBytes(), 330u);
  faulty->InjectFault({QorTest::FileFault::Remove, (fs::path("datastores") / "2").string(), 0, 0});
  cache->StartCacheCleanup();

  const auto bytesOnDisk = [this] {
    uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(storage_ / "datastores")) total += entry.file_size();
    return total;
  };
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(clock_.AdvanceAndSettle(600'000 * FakeClock::kMs));
    EXPECT_TRUE(fs::exists(FileOf(2)));
    EXPECT_FALSE(fs::exists(FileOf(4)));
    EXPECT_FALSE(fs::exists(FileOf(1)));
    EXPECT_TRUE(fs::exists(FileOf(3)));
    EXPECT_EQ(bytesOnDisk(), 130u);
    EXPECT_EQ(cache->GetFileCacheSizeBytes(), 130u);
  }
  cache->StopCacheCleanup();
}

TEST_F(DatastoreMetadataCacheTest, ConcurrentUseNeverShowsAPartialOrForeignMetadata) {
  auto cache = MakeCache(2, 1'000'000);
  constexpr uint64_t Datastores = 6;
  std::vector<std::shared_ptr<QorDataStructs::DatastoreMetadata>> wholes;
  for (uint64_t id = 0; id < Datastores; ++id) wholes.push_back(MakeCacheMetadataWith(id + 1, 4));

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < 400; ++i) {
        const uint64_t id = random() % Datastores + 1;
        switch (random() % 4) {
          case 0:
            cache->Put(id, wholes[id - 1]);
            break;
          case 1:
            cache->Remove(id);
            break;
          case 2: {
            bool readFromFile = false;
            auto partial = cache->GetRecordsMetadata(id, CacheRecordIds(id, {2}), readFromFile);
            if (partial && partial->DatastoreId.ToUInt64() != id) failed = true;
            if (partial && readFromFile) cache->Put(id, partial);
            break;
          }
          default: {
            auto seen = cache->Get(id);
            if (seen && (seen->DatastoreId.ToUInt64() != id || seen->RecordsStored.GetCount() != 4)) failed = true;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
}
