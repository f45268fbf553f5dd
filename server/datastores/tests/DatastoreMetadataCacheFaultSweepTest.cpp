// The datastore metadata cache under a fail-the-n-th-call sweep: each file
// call of a cache's life (entries put, spills to the file cache, Persist)
// fails once, a failed write also lands torn, and the power fails right
// after. A cache started over a clean factory then restores. A Persist that
// returned comes back whole; one that did not comes back whole or not at
// all; a spilled entry comes back as it was put or is a miss, and never as
// another datastore's metadata.

#include "server/datastores/cache/DatastoreMetadataCache.h"
#include "server/datastores/tests/CacheTestSupport.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/FakeClock.h"
#include "server/foundation/tests/support/FaultSweep.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace DatastoreMetadataCacheFaultSweepNames {

using QorCore::DatastoreMetadataCache;
using PutEntries = std::map<uint64_t, std::shared_ptr<QorDataStructs::DatastoreMetadata>>;

// What the cache works through, as the sweep holds it (replaced per run).
struct SweepCacheServices {
  std::shared_ptr<QorMisc::ScheduledCall> Scheduler;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> LocalFileFactory;
};

std::unique_ptr<DatastoreMetadataCache> SweepCache(SweepCacheServices& services, const std::filesystem::path& directory,
                                                   uint32_t capacity, uint64_t onDiskMaxSizeBytes) {
  QorMisc::DatastoreMetadataCacheConfiguration configuration;
  configuration.Capacity = capacity;
  configuration.OnDiskMaxSizeBytes = onDiskMaxSizeBytes;
  configuration.StoragePath = (directory / "cache").string();
  return std::make_unique<DatastoreMetadataCache>(
      configuration, QorCore::DatastoreMetadataCacheServices{.LocalFiles = *services.LocalFileFactory,
                                                             .Scheduler = *services.Scheduler});
}

TEST(DatastoreMetadataCacheFaultSweepTest, APersistThatReturnedComesBackWholeAndNothingComesBackTorn) {
  struct Shape {
    const char* name;
    uint32_t capacity;
    uint64_t onDisk;  // the file cache's bound; 0: none
    uint64_t entries;
  };
  // More entries than one write group of the persist file; then a memory
  // level of two over a file cache, so that most entries are spilled.
  const std::vector<Shape> shapes = {{"memory only", 5000, 0, 150}, {"with spills", 2, 1'000'000, 5}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    QorTest::FakeClock clock;
    SweepCacheServices services;
    services.Scheduler = std::make_shared<QorMisc::ScheduledCall>(clock);
    PutEntries put;
    std::vector<uint64_t> order;
    bool persisted = false;
    QorTest::FaultSweep sweep;
    sweep.Prepare = [&](const std::filesystem::path&) {
      put.clear();
      order.clear();
      persisted = false;
    };
    sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
      services.LocalFileFactory = files;
      auto cache = SweepCache(services, directory, shape.capacity, shape.onDisk);
      for (uint64_t id = 1; id <= shape.entries; ++id) {
        put[id] = QorTest::MakeCacheMetadataWith(id, static_cast<uint16_t>(id % 7 + 1));
        cache->Put(id, put[id]);
      }
      order = cache->GetIds();
      cache->Persist();
      persisted = true;
    };
    sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool) {
      services.LocalFileFactory = std::make_shared<QorMisc::Filesystem::FileFactory>();
      auto restored = SweepCache(services, directory, 10, shape.onDisk);
      bool restoredAll = true;
      try {
        restored->Restore();
      } catch (const std::exception&) {
        restoredAll = false;
      }
      if (persisted) {
        EXPECT_TRUE(restoredAll) << "a Persist that returned does not restore";
      }
      if (restoredAll && restored->GetCount() != 0) {
        EXPECT_EQ(restored->GetCapacity(), shape.capacity);
        EXPECT_EQ(restored->GetIds(), order);
      } else {
        EXPECT_FALSE(persisted) << "a Persist that returned came back empty";
        EXPECT_EQ(restored->GetCount(), 0u) << "a failed restore kept entries";
      }
      for (const auto& [id, metadata] : put) {
        const auto found = restored->Get(id);
        if (found == nullptr) {
          // A miss: never for an entry of the memory level of a cache whose
          // Persist returned, nor for anything after a clean run.
          const bool inMemory = std::find(order.begin(), order.end(), id) != order.end();
          EXPECT_FALSE((persisted && inMemory) || !step.Fired) << "datastore " << id << " is a miss";
          continue;
        }
        EXPECT_TRUE(QorTest::SameMetadata(*found, *metadata)) << "datastore " << id;
      }
    };
    EXPECT_GE(QorTest::SweepFaults(sweep), 5u);
  }
}

}  // namespace DatastoreMetadataCacheFaultSweepNames
