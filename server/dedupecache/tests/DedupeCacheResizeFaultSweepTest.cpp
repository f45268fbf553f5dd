// The built-in dedupe cache's background resize under a fail-the-n-th-call
// sweep: a service starts over a persisted cache file, resizes it, and every
// file call of that life (the load at start-up, the new file, its rename over
// the cache file, the load of the result) fails once, a failed write also
// lands torn, and the power fails right after. The cache file is then the
// earlier table or the resized one, whole and with every key, and the resized
// one once the resize reported that it finished.
//
// The keys also live in a stored datastore, so that a start-up whose load
// failed learns them again before it resizes: whatever table the resize
// copies holds them.

#include "server/dedupecache/BuiltInDedupeCache.h"
#include "server/dedupecache/DedupeCacheServiceBuiltIn.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/dedupecache/tests/DedupeCacheServiceTestSupport.h"
#include "server/dedupecache/tests/DedupeCacheTestSupport.h"
#include "server/foundation/tests/support/FaultSweep.h"
#include "server/foundation/util/Md5Key.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace DedupeCacheResizeFaultSweepNames {

using QorCore::DedupeCacheServiceBuiltIn;
using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorRecordId;
using Progress = DedupeCacheServiceBuiltIn::ResizeProgress;

constexpr DedupeCacheServiceBuiltIn::SizeFloor kResizeSweepFloor{3072, 3072 * 16};
constexpr uint64_t kResizeSweepOldSize = 3072 * 64;
constexpr uint64_t kResizeSweepNewSize = 3072 * 80;
constexpr uint32_t kResizeSweepKeys = 300;

class DedupeCacheResizeFaultSweepTest : public QorTest::DedupeCacheFileFixture {
 protected:
  void SetUp() override {
    DedupeCacheFileFixture::SetUp();
    datastore_.DatastoreNumber = 1;
    datastore_.RecordTypeFlags = 1;
    QorDataStructs::DatastoreMetadata metadata;
    metadata.RecordType = 1;
    metadata.DatastoreId = datastore_;
    for (uint32_t key = 0; key < kResizeSweepKeys; ++key) {
      QorDataStructs::QorRecordMetadata api{};
      api.Key = QorTest::RecordKey(key);
      api.DataSize = 16;
      metadata.RecordsStored.Put(
          QorDataStructs::QorRecordRawMetadata::FromApi(api, static_cast<uint16_t>(key + 1), key * 16));
    }
    datastores_.AddCommittedDatastore(metadata, std::vector<uint8_t>(kResizeSweepKeys * 16));
  }

  std::unique_ptr<DedupeCacheServiceBuiltIn> Make(QorMisc::Filesystem::IFileFactory& files,
                                                  const std::filesystem::path& directory) {
    DedupeCacheServiceBuiltIn::Configuration configuration;
    configuration.CacheSize = kResizeSweepOldSize;
    configuration.CacheDirectory = directory.string();
    return std::make_unique<DedupeCacheServiceBuiltIn>(
        QorMisc::ExecutionQueueSize{4, QorMisc::ExecutionQueueType::DedupeCache}, configuration,
        QorCore::BuiltInDedupeCacheServices{.Records = {.Pending = pending_,
                                                        .ActiveDatastores = finder_,
                                                        .Statistics = &statistics_.Service()},
                                            .Files = files,
                                            .Datastores = datastores_},
        kResizeSweepFloor);
  }

  // What the write path hands the cache when the datastore commits.
  void CommitKeys(QorCore::IDedupeCacheService& service) {
    std::vector<QorRecordId> ids;
    std::vector<uint32_t> keys;
    for (uint32_t key = 0; key < kResizeSweepKeys; ++key) {
      ids.push_back(IdOf(key));
      keys.push_back(key);
    }
    service.DoDedupeRecordsWork(items_.CreateDedupeRecords(&ids, QorTest::RecordKeys(keys)));
  }

  QorRecordId IdOf(uint32_t key) const { return QorRecordId::ForDatastore(datastore_, static_cast<uint16_t>(key + 1)); }

  // How many of the keys the table answers with their record.
  uint32_t FoundIn(QorCore::BuiltInDedupeCache& cache) const {
    std::vector<QorDataStructs::Md5Key> keys;
    for (uint32_t key = 0; key < kResizeSweepKeys; ++key) {
      keys.push_back(QorDataStructs::Md5Key::FromRecordKey(QorTest::RecordKey(key)));
    }
    std::vector<QorRecordId> ids;
    cache.Get(keys, ids);
    uint32_t found = 0;
    for (uint32_t key = 0; key < kResizeSweepKeys; ++key) found += ids[key] == IdOf(key) ? 1 : 0;
    return found;
  }

  // Until the resize finished or failed; a resize of a small table takes
  // moments, the patience only bounds a hung one.
  static Progress WaitUntilResizeEnds(QorCore::IDedupeCacheService& service) {
    Progress progress;
    const bool ended = QorTest::Eventually([&] {
      progress = service.GetResizeDedupeCacheProgress();
      return progress.State == 5 || progress.ErrorCode != 0;
    });
    EXPECT_TRUE(ended) << "the resize neither finished nor failed";
    return progress;
  }

  static std::string CacheFileIn(const std::filesystem::path& directory) {
    return (directory / DedupeCacheServiceBuiltIn::CacheFileName).string();
  }

  QorTest::TestStatistics statistics_;
  QorCore::PendingDedupeCache pending_;
  QorCore::ExecutionQueueItemsFactory items_;
  QorTest::FakeDatastoreFactory datastores_;
  QorTest::FakeActiveDatastoreFinder finder_;
  QorDatastoreId datastore_;
};

TEST_F(DedupeCacheResizeFaultSweepTest, TheFileIsTheEarlierTableOrTheResizedOneWholeAndTheResizedOneOnceItFinished) {
  QorMisc::Filesystem::FileFactory clean;
  bool finished = false;
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path& directory) {
    finished = false;
    auto service = Make(clean, directory);
    CommitKeys(*service);
    service->Stop();
  };
  sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
    auto service = Make(*files, directory);
    service->StartResizingDedupeCache(kResizeSweepNewSize);
    const Progress progress = WaitUntilResizeEnds(*service);
    finished = progress.State == 5 && progress.ErrorCode == 0;
    // Destroyed without Stop: the power fails next.
  };
  sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool) {
    QorCore::BuiltInDedupeCache loaded(clean);
    ASSERT_NO_THROW(loaded.Load(CacheFileIn(directory))) << "no whole cache file";
    const uint64_t size = loaded.GetSizeInBytes();
    EXPECT_TRUE(size == kResizeSweepOldSize || size == kResizeSweepNewSize) << size;
    EXPECT_EQ(FoundIn(loaded), kResizeSweepKeys);
    if (!step.Fired) {
      EXPECT_TRUE(finished) << "a resize without a failure did not finish";
    }
    if (finished) {
      EXPECT_EQ(size, kResizeSweepNewSize) << "a resize that finished is gone";
    }
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 10u);
}

// The resized table is written through a memory mapping, which the crash
// model of the fault-injecting factory does not journal; so the sync that
// makes those bytes durable before the rename is pinned here: when it fails,
// the resize fails and the cache file stays the earlier one.
TEST_F(DedupeCacheResizeFaultSweepTest, TheResizedFileIsSyncedBeforeItReplacesTheCacheFile) {
  auto service = Make(*files_, directory_.Path());
  CommitKeys(*service);
  service->PersistDedupeCache();
  const std::string before = QorTest::ReadWholeFile(CacheFileIn(directory_.Path()));
  files_->InjectFault({.operation = QorTest::FileFault::Flush, .pathPart = DedupeCacheServiceBuiltIn::ResizeFileName});
  service->StartResizingDedupeCache(kResizeSweepNewSize);
  const Progress progress = WaitUntilResizeEnds(*service);
  EXPECT_EQ(+progress.ErrorCode, QorDataStructs::QorFilesystemError);
  EXPECT_EQ(files_->FailedCalls().size(), 1u);
  EXPECT_TRUE(QorTest::ReadWholeFile(CacheFileIn(directory_.Path())) == before) << "the cache file changed";
  EXPECT_EQ(service->GetDedupeCacheProperties().SizeInBytes, kResizeSweepOldSize);
  service->Stop();
}

}  // namespace DedupeCacheResizeFaultSweepNames
