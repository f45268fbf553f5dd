#include "server/dedupecache/BuiltInDedupeCache.h"
#include "server/dedupecache/tests/DedupeCacheTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

// Named after the file: the tests build in unity batches.
namespace BuiltInDedupeCacheTests {

using QorCore::BuiltInDedupeCache;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorTest::RecordIdFor;
using QorTest::SpreadKey;
using ::testing::HasSubstr;

constexpr uint64_t SmallSize = 3072 * 16;

class BuiltInDedupeCacheTest : public QorTest::DedupeCacheFileFixture {};

TEST_F(BuiltInDedupeCacheTest, ANewCacheAnswersEveryKeyWithTheEmptyId) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(SmallSize);
  std::vector<QorRecordId> results{RecordIdFor(1)};
  cache.Get({SpreadKey(1), SpreadKey(2)}, results);
  EXPECT_EQ(results, (std::vector<QorRecordId>{QorDataStructs::gEmptyRecordId, QorDataStructs::gEmptyRecordId}));
  cache.Get({}, results);
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(cache.HasUnsavedChanges());
  EXPECT_EQ(cache.GetSizeInBytes(), SmallSize);
  EXPECT_EQ(cache.GetLimit(), -1);
}

TEST_F(BuiltInDedupeCacheTest, KeysAreStoredReplacedAndDeletedInOrder) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(SmallSize);
  cache.InsertOrReplace({SpreadKey(1), SpreadKey(2), SpreadKey(3)}, {RecordIdFor(1), RecordIdFor(2), RecordIdFor(3)});
  cache.InsertOrReplace({SpreadKey(2)}, {RecordIdFor(20)});
  // A key goes only while it names the id given with it: key 2 names another
  // record by now and stays.
  cache.Delete({SpreadKey(3), SpreadKey(4), SpreadKey(2)}, {RecordIdFor(3), RecordIdFor(4), RecordIdFor(2)});

  std::vector<QorRecordId> results;
  cache.Get({SpreadKey(3), SpreadKey(2), SpreadKey(1)}, results);
  EXPECT_EQ(results, (std::vector<QorRecordId>{QorDataStructs::gEmptyRecordId, RecordIdFor(20), RecordIdFor(1)}));
  EXPECT_EQ(cache.GetEntriesCount(), 2u);
  EXPECT_TRUE(cache.HasUnsavedChanges());

  auto failure = Failure([&] { cache.InsertOrReplace({SpreadKey(5), SpreadKey(6)}, {RecordIdFor(5)}); });
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->GetErrorCode(), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(cache.GetEntriesCount(), 2u);
}

TEST_F(BuiltInDedupeCacheTest, ASizeTooSmallForOneBucketIsRefused) {
  BuiltInDedupeCache cache(*cacheFiles_);
  for (uint64_t size : {uint64_t{0}, uint64_t{3071}}) {
    auto failure = Failure([&] { cache.Create(size); });
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->GetErrorCode(), QorDataStructs::QorInvalidOperation);
    EXPECT_THAT(failure->what(), HasSubstr("Failed to create dedupe cache of size"));
    EXPECT_EQ(cache.GetSizeInBytes(), 0u);
  }
  cache.Create(3072);
  QorDataStructs::DedupeCacheProperties properties;
  EXPECT_EQ(cache.GetProperties(properties).BucketsCount, 1u);

  auto failure = Failure([&] { cache.Resize(100, PathOf("resized.bin"), [](const auto&) {}); });
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->GetErrorCode(), QorDataStructs::QorInvalidOperation);
  EXPECT_FALSE(std::filesystem::exists(PathOf("resized.bin")));
}

TEST_F(BuiltInDedupeCacheTest, PropertiesOfAHundredMebibyteCache) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(104857600);
  cache.InsertOrReplace({SpreadKey(1), SpreadKey(2)}, {RecordIdFor(1), RecordIdFor(2)});
  QorDataStructs::DedupeCacheProperties properties;
  cache.GetProperties(properties);
  EXPECT_EQ(properties.BucketsCount, 34133u);
  EXPECT_EQ(properties.EntriesPerBucket, 128u);
  EXPECT_EQ(properties.ChangedBucketsCount, 2u);
  EXPECT_EQ(properties.EntriesCount, 2u);
  EXPECT_EQ(properties.SizeInBytes, 104857600u);
  EXPECT_EQ(properties.Limit, -1);
  EXPECT_EQ(properties.HasLimit, 1);
}

TEST_F(BuiltInDedupeCacheTest, KeyOperationsDoNotWaitWhileTheCacheIsHeldExclusively) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(SmallSize);
  cache.InsertOrReplace({SpreadKey(1)}, {RecordIdFor(1)});

  // A resize holds the cache exclusively while it reports progress.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  std::thread resizer([&] {
    cache.Resize(SmallSize * 2, PathOf("resized.bin"), [&](const auto&) {
      if (!first) return;
      first = false;
      entered.set_value();
      released.wait();
    });
  });
  entered.get_future().wait();

  std::vector<QorRecordId> results;
  const std::vector<std::function<void()>> calls = {
      [&] { cache.Get({SpreadKey(1)}, results); },
      [&] { cache.InsertOrReplace({SpreadKey(2)}, {RecordIdFor(2)}); },
  };
  for (const auto& call : calls) {
    auto failure = Failure(call);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->GetErrorCode(), QorDataStructs::QorBuiltInDedupeCacheUnavailable);
    EXPECT_THAT(failure->what(), HasSubstr("Built-in cache is locked"));
  }
  // A deletion does not wait either, but is not refused: its record is gone,
  // so the key goes once the cache is free again.
  EXPECT_NO_THROW(cache.Delete({SpreadKey(1)}, {RecordIdFor(1)}));
  release.set_value();
  resizer.join();

  cache.Get({SpreadKey(1), SpreadKey(2)}, results);
  EXPECT_EQ(results, (std::vector<QorRecordId>{QorDataStructs::gEmptyRecordId, QorDataStructs::gEmptyRecordId}));
}

// The lock lets no new reader in once a writer waits. A key operation that
// comes while a resize waits for a put still under way must be turned away
// (or deferred) like one that comes during the resize, not queue up behind
// the resize and wait it out whole.
TEST_F(BuiltInDedupeCacheTest, KeyOperationsDoNotWaitOutAResizeThatWaitsForTheCache) {
  constexpr const char* WriterWaits = "ReadWriteLock::WriterWaits";
  constexpr const char* ReaderWaits = "ReadWriteLock::ReaderWaits";
  QorTest::SyncPoints points;
  points.Arm(WriterWaits);
  points.Arm(ReaderWaits);
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(SmallSize);
  cache.InsertOrReplace({SpreadKey(1)}, {RecordIdFor(1)});

  std::promise<void> putHolds;
  std::promise<void> releasePut;
  auto putReleased = releasePut.get_future().share();
  std::thread put([&] {
    cache.InsertOrReplace({SpreadKey(2)}, {RecordIdFor(2)}, [&](uint64_t) {
      putHolds.set_value();
      putReleased.wait();
    });
  });
  putHolds.get_future().wait();

  // Once in, the resize waits (a generous while) for the key operations to
  // be answered.
  std::promise<void> callsAnswered;
  auto answered = callsAnswered.get_future().share();
  std::atomic<bool> answeredDuringResize{false};
  bool first = true;
  std::thread resizer([&] {
    cache.Resize(SmallSize * 2, PathOf("resized.bin"), [&](const auto&) {
      if (!first) return;
      first = false;
      answeredDuringResize = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
  });
  ASSERT_TRUE(points.WaitUntilReached(WriterWaits));

  std::vector<int64_t> codes;
  std::thread caller([&] {
    std::vector<QorRecordId> results;
    const std::vector<std::function<void()>> calls = {
        [&] { cache.Get({SpreadKey(1)}, results); },
        [&] { cache.InsertOrReplace({SpreadKey(3)}, {RecordIdFor(3)}); },
        [&] { cache.Delete({SpreadKey(1)}, {RecordIdFor(1)}); },
    };
    for (const auto& call : calls) {
      try {
        call();
        codes.push_back(0);
      } catch (const QorMisc::QorException& error) {
        codes.push_back(error.GetErrorCode());
      }
    }
    callsAnswered.set_value();
  });
  // Answered already, or waiting for the cache: either way the put may go.
  ASSERT_TRUE(QorTest::Eventually([&] {
    return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready || points.Hits(ReaderWaits) >= 1;
  }));
  releasePut.set_value();
  put.join();
  resizer.join();
  caller.join();

  EXPECT_TRUE(answeredDuringResize) << "the key operations waited for the whole resize";
  const int64_t unavailable = QorDataStructs::QorBuiltInDedupeCacheUnavailable;
  // The deletion is deferred, not refused.
  EXPECT_EQ(codes, (std::vector<int64_t>{unavailable, unavailable, 0}));
  std::vector<QorRecordId> results;
  cache.Get({SpreadKey(1), SpreadKey(2)}, results);
  EXPECT_EQ(results, (std::vector<QorRecordId>{QorDataStructs::gEmptyRecordId, RecordIdFor(2)}));
}

// Key operations turned away by an announced whole-table operation must not
// keep it from starting: callers that retry at once (or many callers at a
// time) are refused for as long as it waits, so a wait for a moment when
// none of them is being turned away could last forever.
TEST_F(BuiltInDedupeCacheTest, RefusedKeyOperationsDoNotKeepAWholeTableOperationWaiting) {
  BuiltInDedupeCache cache(*cacheFiles_);
  cache.Create(SmallSize);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&, t] {
      std::vector<QorRecordId> results;
      const std::vector<Md5Key> keys{SpreadKey(static_cast<uint64_t>(t) + 1)};
      while (!stop) {
        try {
          cache.Get(keys, results);
        } catch (const QorMisc::QorException& error) {
          if (error.GetErrorCode() == QorDataStructs::QorBuiltInDedupeCacheUnavailable) ++refused;
        }
      }
    });
  }
  std::promise<void> cleared;
  auto done = cleared.get_future();
  std::thread clearer([&] {
    for (int i = 0; i < 200; ++i) cache.Clear();
    cleared.set_value();
  });
  const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stop = true;
  for (auto& caller : callers) caller.join();
  clearer.join();
  EXPECT_TRUE(finished) << "the clears waited for refused key operations (" << refused.load() << " refused)";
}

TEST_F(BuiltInDedupeCacheTest, ACacheWithoutATableIsUnavailableForKeys) {
  BuiltInDedupeCache cache(*cacheFiles_);
  std::vector<QorRecordId> results;
  auto failure = Failure([&] { cache.Get({SpreadKey(1)}, results); });
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->GetErrorCode(), QorDataStructs::QorBuiltInDedupeCacheUnavailable);
  EXPECT_FALSE(cache.HasUnsavedChanges());
  EXPECT_EQ(cache.GetEntriesCount(), 0u);
  cache.Clear();
}

}  // namespace BuiltInDedupeCacheTests
