// The datastore metadata cache across a power loss, through the
// fault-injecting factory's simulated crash (unsynced writes dropped, the
// files of the dying process closed), then a start over the same disk with
// plain local files. A cache whose Persist returned comes back whole: every
// entry, in its order, from the persist file and from the file cache. A
// Persist that failed comes back whole or not at all; a spill that failed is
// a miss. Nothing comes back as another datastore's metadata.

#include "server/datastores/cache/DatastoreMetadataCache.h"
#include "server/datastores/tests/CacheTestSupport.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/FakeClock.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace DatastoreMetadataCacheCrashTestNames {

using QorCore::DatastoreMetadataCache;
using QorTest::FaultRule;
using QorTest::FileFault;

// What the cache works through, as a test holds it (replaced between caches).
struct MetadataCacheCrashServices {
  std::shared_ptr<QorMisc::ScheduledCall> Scheduler;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> LocalFileFactory;
};

class MetadataCacheCrashTest : public testing::Test {
 protected:
  MetadataCacheCrashTest() {
    services_.LocalFileFactory = files_;
    services_.Scheduler = std::make_shared<QorMisc::ScheduledCall>(clock_);
  }

  std::unique_ptr<DatastoreMetadataCache> MakeCache(uint32_t capacity, uint64_t onDiskMaxSizeBytes = 0) {
    QorMisc::DatastoreMetadataCacheConfiguration configuration;
    configuration.Capacity = capacity;
    configuration.OnDiskMaxSizeBytes = onDiskMaxSizeBytes;
    configuration.StoragePath = (directory_ / "cache").string();
    return std::make_unique<DatastoreMetadataCache>(configuration, Wired());
  }

  // Puts datastores first..last (datastore i holding i % 7 + 1 records) and
  // returns what each was given.
  std::map<uint64_t, std::shared_ptr<QorDataStructs::DatastoreMetadata>> PutMany(DatastoreMetadataCache& cache,
                                                                                 uint64_t first, uint64_t last) {
    std::map<uint64_t, std::shared_ptr<QorDataStructs::DatastoreMetadata>> put;
    for (uint64_t id = first; id <= last; ++id) {
      put[id] = QorTest::MakeCacheMetadataWith(id, static_cast<uint16_t>(id % 7 + 1));
      cache.Put(id, put[id]);
    }
    return put;
  }

  // The power goes while `cache` is the running server's; the next start
  // reads the same disk through plain local files.
  void CrashAndRestart(std::unique_ptr<DatastoreMetadataCache>& cache) {
    files_->SimulateCrash();
    cache.reset();
    services_.LocalFileFactory = std::make_shared<QorMisc::Filesystem::FileFactory>();
  }

  // The cache's services as the test holds them now.
  QorCore::DatastoreMetadataCacheServices Wired() {
    return {.LocalFiles = *services_.LocalFileFactory, .Scheduler = *services_.Scheduler};
  }

  static void ExpectSame(DatastoreMetadataCache& cache,
                         const std::map<uint64_t, std::shared_ptr<QorDataStructs::DatastoreMetadata>>& expected) {
    for (const auto& [id, metadata] : expected) {
      const auto found = cache.Get(id);
      ASSERT_NE(found, nullptr) << id;
      EXPECT_TRUE(QorTest::SameMetadata(*found, *metadata)) << id;
    }
  }

  QorTest::TempDirectory directory_;
  QorTest::FakeClock clock_;
  std::shared_ptr<QorTest::FaultInjectingFileFactory> files_ = std::make_shared<QorTest::FaultInjectingFileFactory>();
  MetadataCacheCrashServices services_;
};

// 150 entries: more than one write group of the persist file.
TEST_F(MetadataCacheCrashTest, APersistThatReturnedComesBackWholeAndOneThatFailedWholeOrNotAtAll) {
  enum class After { Whole, WholeOrNothing };
  struct Case {
    const char* name;
    std::optional<FaultRule> fault;
    After after;
  };
  const std::vector<Case> cases = {
      {"Persist returned", std::nullopt, After::Whole},
      {"the second write group tore", FaultRule{FileFault::Write, "qor-ds-md-cache.bin", 1, 1, EIO, 100},
       After::WholeOrNothing},
      {"the head alone landed", FaultRule{FileFault::Write, "qor-ds-md-cache.bin", 1, 1, EIO, 0},
       After::WholeOrNothing},
      {"the close failed", FaultRule{FileFault::Close, "qor-ds-md-cache.bin", 0, 1}, After::WholeOrNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.LocalFileFactory = files_;
    auto cache = MakeCache(5000);
    cache->Clear();
    const auto put = PutMany(*cache, 1, 150);
    cache->Get(40);
    const std::vector<uint64_t> order = cache->GetIds();
    bool returned = true;
    if (c.fault) files_->InjectFault(*c.fault);
    try {
      cache->Persist();
    } catch (const std::exception&) {
      returned = false;
    }
    files_->ClearFaults();
    EXPECT_EQ(returned, c.after == After::Whole);
    CrashAndRestart(cache);

    auto restored = MakeCache(10);
    bool restoredAll = true;
    try {
      restored->Restore();
    } catch (const std::exception&) {
      restoredAll = false;
    }
    if (c.after == After::Whole) {
      EXPECT_TRUE(restoredAll);
    }
    if (restoredAll) {
      EXPECT_EQ(restored->GetCapacity(), 5000u);
      EXPECT_EQ(restored->GetIds(), order);
      ExpectSame(*restored, put);
    } else {
      // A failed restore keeps no entry it read before the damage.
      EXPECT_EQ(restored->GetCount(), 0u);
    }
  }
}

// With a memory level of two, most entries live in the file cache; one spill
// fails halfway. After Persist, the power loss and Restore, the memory level
// and every good spill come back, and the failed one is a miss.
TEST_F(MetadataCacheCrashTest, SpilledEntriesComeBackAfterAPersistAndAFailedSpillIsAMiss) {
  auto cache = MakeCache(2, 1'000'000);
  // Datastore 3 is spilled when datastore 5 comes in: its entries do not land.
  files_->InjectFault({FileFault::Write, "/datastores/3", 1, 1, EIO, 0});
  auto put = PutMany(*cache, 1, 8);
  cache->Persist();
  CrashAndRestart(cache);

  auto restored = MakeCache(2, 1'000'000);
  restored->Restore();
  EXPECT_EQ(restored->GetIds(), (std::vector<uint64_t>{8, 7}));
  EXPECT_EQ(restored->Get(3), nullptr);
  put.erase(3);
  ExpectSame(*restored, put);
}

}  // namespace DatastoreMetadataCacheCrashTestNames
