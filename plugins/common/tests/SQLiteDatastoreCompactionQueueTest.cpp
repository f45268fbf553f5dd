#include "plugins/common/SQLiteDatastoreCompactionQueue.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/sqlite/SQLiteDatabase.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using QorMisc::SQLiteDatastoreCompactionQueue;

namespace {

class SQLiteDatastoreCompactionQueueTest : public ::testing::Test {
 protected:
  std::string Path() const { return (directory_.Path() / "queue" / "compaction.db").string(); }

  // Every call gets its own millisecond unless a test holds the clock still.
  std::unique_ptr<SQLiteDatastoreCompactionQueue> Open() {
    return std::make_unique<SQLiteDatastoreCompactionQueue>(Path(), [this] {
      const int64_t now = now_;
      if (advance_) now_ += 1;
      return now;
    });
  }

  static std::vector<uint64_t> Ids(const std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>>& entries) {
    std::vector<uint64_t> ids;
    for (const auto& entry : entries) ids.push_back(entry->GetDatastoreId());
    return ids;
  }

  // Rows as (Id, Timestamp), by Id.
  std::vector<std::pair<uint64_t, int64_t>> Rows() {
    QorMisc::SQLiteDatabase database(Path());
    database.OpenDatabase();
    std::vector<std::pair<uint64_t, int64_t>> rows;
    database.ExecuteQuery("SELECT Id, Timestamp FROM Datastores ORDER BY Id", [&](sqlite3_stmt* row) {
      rows.emplace_back(static_cast<uint64_t>(sqlite3_column_int64(row, 0)), sqlite3_column_int64(row, 1));
    });
    return rows;
  }

  QorTest::TempDirectory directory_;
  std::atomic<int64_t> now_{1700000000000};
  bool advance_ = true;
};

}  // namespace

TEST_F(SQLiteDatastoreCompactionQueueTest, ARequeuedDatastoreMovesBehindTheOthers) {
  auto queue = Open();
  queue->EnqueueDatastores({12, 7});
  queue->EnqueueDatastores({30});
  queue->EnqueueDatastores({12});
  EXPECT_EQ(Ids(queue->DequeDatastores(2)), (std::vector<uint64_t>{7, 30}));
  // Handed out, not removed: the rows leave only when their compaction is done.
  EXPECT_EQ(Rows().size(), 3u);
  queue->CompleteDatastores({7, 30});
  EXPECT_EQ(Rows(), (std::vector<std::pair<uint64_t, int64_t>>{{12, 1700000000002}}));
}

TEST_F(SQLiteDatastoreCompactionQueueTest, DequeueTakesAtMostCountOldestFirst) {
  auto queue = Open();
  EXPECT_TRUE(queue->DequeDatastores(5).empty());

  queue->EnqueueDatastores({5, 1});
  queue->EnqueueDatastores({9});
  EXPECT_TRUE(queue->DequeDatastores(0).empty());
  EXPECT_EQ(Rows().size(), 3u);

  // One call, one time stamp: among equal times the order of queueing holds.
  EXPECT_EQ(Ids(queue->DequeDatastores(QorCore::IDatastoreCompactionQueue::AllDatastores)),
            (std::vector<uint64_t>{5, 1, 9}));
  // What is handed out is not handed out again until it comes back.
  EXPECT_TRUE(queue->DequeDatastores(5).empty());
  queue->ReturnDatastores({1});
  EXPECT_EQ(Ids(queue->DequeDatastores(5)), (std::vector<uint64_t>{1}));
  queue->CompleteDatastores({5, 1, 9});
  EXPECT_TRUE(Rows().empty());
}

TEST_F(SQLiteDatastoreCompactionQueueTest, EveryDatastoreStandsInTheQueueOnce) {
  auto queue = Open();
  const uint64_t highBit = 0x8001000000010101ull;  // stored as a negative BIGINT
  queue->EnqueueDatastores({3, 3, highBit});
  queue->EnqueueDatastores({highBit});
  queue->EnqueueDatastores({});  // nothing to queue: no statement, no change
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, highBit);  // the signed column orders it first
  EXPECT_EQ(rows[1].first, 3u);
  EXPECT_EQ(Ids(queue->DequeDatastores(10)), (std::vector<uint64_t>{3, highBit}));
}

TEST_F(SQLiteDatastoreCompactionQueueTest, TheQueueOutlivesTheObject) {
  Open()->EnqueueDatastores({42, 43});
  auto reopened = Open();  // the schema statements change nothing on an existing file
  EXPECT_EQ(Ids(reopened->DequeDatastores(1)), (std::vector<uint64_t>{42}));
  // A process that ended while compacting leaves its entries queued: the next
  // one hands them out again.
  EXPECT_EQ(Ids(Open()->DequeDatastores(1)), (std::vector<uint64_t>{42}));
  reopened->CompleteDatastores({42});
  EXPECT_EQ(Ids(Open()->DequeDatastores(5)), (std::vector<uint64_t>{43}));
}

TEST_F(SQLiteDatastoreCompactionQueueTest, HeldRowsAreStoredBeforeTheHoldReturnsAndKeptWhenStillNeeded) {
  auto queue = Open();
  queue->EnqueueDatastores({1});
  queue->HoldDatastores({1, 2, 3});
  // Durable for a crash from here on, but no compaction takes them while held.
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_TRUE(queue->DequeDatastores(5).empty());
  // 1 was queued before the hold (its earlier change may have left counts at
  // 0), 2 is still pending, 3 was compacted by its holder.
  queue->ReleaseDatastores({1, 3}, {2});
  std::vector<uint64_t> left;
  for (const auto& row : Rows()) left.push_back(row.first);
  EXPECT_EQ(left, (std::vector<uint64_t>{1, 2}));
}

TEST_F(SQLiteDatastoreCompactionQueueTest, ConcurrentDequeuesNeverHandOutADatastoreTwice) {
  auto queue = Open();
  std::vector<uint64_t> all;
  for (uint64_t id = 1; id <= 300; ++id) all.push_back(id);
  queue->EnqueueDatastores(all);

  std::mutex mutex;
  std::vector<uint64_t> taken;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        const auto batch = Ids(queue->DequeDatastores(7));
        if (batch.empty()) return;
        std::lock_guard lock(mutex);
        taken.insert(taken.end(), batch.begin(), batch.end());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, all);
}

TEST_F(SQLiteDatastoreCompactionQueueTest, AnEmptyDatabasePathIsRefused) {
  EXPECT_THROW(SQLiteDatastoreCompactionQueue(""), QorMisc::InvalidOperationException);
}
