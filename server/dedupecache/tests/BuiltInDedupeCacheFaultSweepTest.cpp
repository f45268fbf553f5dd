// The built-in dedupe cache's file under a fail-the-n-th-call sweep: each
// file call of a persist over an earlier file fails once, a failed write also
// lands torn, and the power fails right after. A cache loading the file
// through a clean factory then finds the earlier table or the new one, whole,
// and the new one once the persist returned.

#include "server/dedupecache/BuiltInDedupeCache.h"
#include "server/dedupecache/tests/DedupeCacheTestSupport.h"
#include "server/foundation/tests/support/FaultSweep.h"

#include <gtest/gtest.h>

namespace BuiltInDedupeCacheFaultSweepNames {

using QorCore::BuiltInDedupeCache;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorTest::RecordIdFor;
using QorTest::SpreadKey;

constexpr uint32_t kSweepOldKeys = 50;
constexpr uint32_t kSweepNewKeys = 30;

void SweepFill(BuiltInDedupeCache& cache, uint32_t first, uint32_t count) {
  std::vector<Md5Key> keys;
  std::vector<QorRecordId> ids;
  for (uint32_t i = first; i < first + count; ++i) {
    keys.push_back(SpreadKey(i));
    ids.push_back(RecordIdFor(i));
  }
  cache.InsertOrReplace(keys, ids);
}

uint32_t SweepFound(BuiltInDedupeCache& cache, uint32_t first, uint32_t count) {
  std::vector<Md5Key> keys;
  for (uint32_t i = first; i < first + count; ++i) keys.push_back(SpreadKey(i));
  std::vector<QorRecordId> ids;
  cache.Get(keys, ids);
  uint32_t found = 0;
  for (uint32_t i = 0; i < count; ++i) found += ids[i] == RecordIdFor(first + i) ? 1 : 0;
  return found;
}

class BuiltInDedupeCacheFaultSweepTest : public QorTest::DedupeCacheFileFixture {};

TEST_F(BuiltInDedupeCacheFaultSweepTest, TheFileHoldsTheEarlierTableOrTheNewOneAndTheNewOneOnceThePersistReturned) {
  bool persisted = false;
  const auto pathIn = [](const std::filesystem::path& directory) {
    return (directory / "cache" / "qordedupecache.bin").string();
  };
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path& directory) {
    persisted = false;
    cacheFiles_ = std::make_shared<QorMisc::Filesystem::FileFactory>();
    BuiltInDedupeCache cache(*cacheFiles_);
    cache.Create(3072 * 4);
    SweepFill(cache, 0, kSweepOldKeys);
    cache.Persist(pathIn(directory));
  };
  sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
    cacheFiles_ = files;
    BuiltInDedupeCache cache(*cacheFiles_);
    cache.Load(pathIn(directory));
    SweepFill(cache, kSweepOldKeys, kSweepNewKeys);
    cache.Persist(pathIn(directory));
    persisted = true;
  };
  sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool) {
    cacheFiles_ = std::make_shared<QorMisc::Filesystem::FileFactory>();
    BuiltInDedupeCache loaded(*cacheFiles_);
    ASSERT_NO_THROW(loaded.Load(pathIn(directory))) << "neither the earlier file nor the new one";
    EXPECT_EQ(SweepFound(loaded, 0, kSweepOldKeys), kSweepOldKeys);
    const uint32_t added = SweepFound(loaded, kSweepOldKeys, kSweepNewKeys);
    EXPECT_TRUE(added == 0 || added == kSweepNewKeys) << added << " of the new keys: a mix of two tables";
    if (persisted || !step.Fired) {
      EXPECT_EQ(added, kSweepNewKeys) << "a persist that returned is gone";
    }
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 5u);
}

}  // namespace BuiltInDedupeCacheFaultSweepNames
