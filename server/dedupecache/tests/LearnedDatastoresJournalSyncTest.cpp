// The learned-datastores journal's shared syncs: appends from many threads at
// once, each synced by a sync that began after its write returned, through the
// fault-injecting file factory (a power loss drops what no sync covered; a
// failing flush keeps nothing).

#include "server/dedupecache/LearnedDatastoresJournal.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace LearnedDatastoresJournalSyncTests {

using QorCore::LearnedDatastoresJournal;

std::set<uint64_t> JournalSyncIdsIn(const std::string& path) {
  QorMisc::Filesystem::FileFactory clean;
  std::set<uint64_t> ids;
  for (const auto& entry : LearnedDatastoresJournal(clean, path).Read()) ids.insert(entry.DatastoreId);
  return ids;
}

TEST(LearnedDatastoresJournalSyncTest, ConcurrentAppendsEachLastAPowerLossOnceTheirSyncReturned) {
  QorTest::LogCapture log;
  QorTest::TempDirectory directory;
  const std::string path = (directory / "qordedupecache.learned").string();
  QorTest::FaultInjectingFileFactory files;
  LearnedDatastoresJournal journal(files, path);
  std::mutex mutex;
  std::condition_variable grown;
  std::set<uint64_t> durable;
  std::atomic<uint64_t> appends{0};
  bool crashed = false;
  std::vector<std::thread> learners;
  for (uint64_t t = 0; t < 8; ++t) {
    learners.emplace_back([&, t] {
      for (uint64_t i = 0;; ++i) {
        const uint64_t id = t * 1000000 + i;
        const uint64_t mark = journal.Append({id}, 1);
        const bool synced = journal.Sync(mark);
        std::lock_guard lock(mutex);
        if (crashed) return;
        ++appends;
        ASSERT_NE(mark, 0u);
        if (synced) durable.insert(id);
        grown.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    const bool enough = grown.wait_for(lock, std::chrono::seconds(120), [&] { return durable.size() >= 400; });
    // The power fails while appends and syncs are under way.
    files.SimulateCrash();
    crashed = true;
    ASSERT_TRUE(enough);
  }
  for (auto& learner : learners) learner.join();
  const auto survived = JournalSyncIdsIn(path);
  for (const uint64_t id : durable) EXPECT_EQ(survived.count(id), 1u) << id;
  // Reported for the record: how far the appends shared their syncs.
  RecordProperty("appends", static_cast<int>(appends.load()));
  RecordProperty("flushes", static_cast<int>(files.CallCount(QorTest::FileFault::Flush)));
}

// Cut-backs while appends and syncs go on: each one replaces the file the
// appends write into and the syncs flush. A record appended meanwhile, or
// whose sync was under way on the file left behind, must still be in the
// journal, durable, once its sync returned; the covered records go.
TEST(LearnedDatastoresJournalSyncTest, RecordsAppendedAndSyncedWhileTheJournalIsCutBackLastAPowerLoss) {
  QorTest::LogCapture log;
  QorTest::TempDirectory directory;
  const std::string path = (directory / "qordedupecache.learned").string();
  QorTest::FaultInjectingFileFactory files;
  auto journal = std::make_unique<LearnedDatastoresJournal>(files, path);
  // Covered by the cache file once it is cut back.
  for (uint64_t id = 1; id <= 50; ++id) journal->Append({id}, 1);
  ASSERT_TRUE(journal->Sync());
  std::mutex mutex;
  std::condition_variable grown;
  std::set<uint64_t> durable;
  uint64_t trims = 0;
  bool crashed = false;
  std::vector<std::thread> threads;
  for (uint64_t t = 1; t <= 6; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0;; ++i) {
        const uint64_t id = t * 1000000 + i;
        const uint64_t mark = journal->Append({id}, 2);
        const bool synced = journal->Sync(mark);
        std::lock_guard lock(mutex);
        if (crashed) return;
        ASSERT_NE(mark, 0u);
        ASSERT_TRUE(synced);
        durable.insert(id);
        grown.notify_all();
      }
    });
  }
  threads.emplace_back([&] {
    while (true) {
      std::string failure;
      try {
        journal->Trim(1);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      std::lock_guard lock(mutex);
      if (crashed) return;
      ASSERT_EQ(failure, "");
      ++trims;
      grown.notify_all();
    }
  });
  bool enough = false;
  {
    std::unique_lock lock(mutex);
    enough = grown.wait_for(lock, std::chrono::seconds(120), [&] { return durable.size() >= 400 && trims >= 20; });
    files.SimulateCrash();
    crashed = true;
  }
  for (auto& thread : threads) thread.join();
  // A cut-back that went on past the crash may have opened the renamed file
  // again (files opened after it work normally), locking it against the
  // read below: the journal lets it go first.
  journal.reset();
  ASSERT_TRUE(enough);
  const auto survived = JournalSyncIdsIn(path);
  for (const uint64_t id : durable) EXPECT_EQ(survived.count(id), 1u) << id;
  for (uint64_t id = 1; id <= 50; ++id) EXPECT_EQ(survived.count(id), 0u) << "a covered record stayed: " << id;
}

TEST(LearnedDatastoresJournalSyncTest, AfterAFailedSyncNoRecordIsReportedDurableUntilARestartAndNoneReportedIsLost) {
  QorTest::LogCapture log;
  QorTest::TempDirectory directory;
  const std::string path = (directory / "qordedupecache.learned").string();
  QorTest::FaultInjectingFileFactory files;
  LearnedDatastoresJournal journal(files, path);
  const uint64_t first = journal.Append({1}, 1);
  ASSERT_TRUE(journal.Sync(first));
  const uint64_t flushes = files.CallCount(QorTest::FileFault::Flush);
  // A covered append needs no sync of its own.
  EXPECT_TRUE(journal.Sync(first));
  EXPECT_EQ(files.CallCount(QorTest::FileFault::Flush), flushes);

  // The failed flush drops the records it could not write, as the system
  // does: a later flush would succeed without them.
  const uint64_t second = journal.Append({2}, 2);
  const uint64_t third = journal.Append({3}, 2);
  QorTest::FaultRule dropping{QorTest::FileFault::Flush, "qordedupecache.learned"};
  dropping.dropsWrites = true;
  files.InjectFault(dropping);
  EXPECT_FALSE(journal.Sync(second));
  EXPECT_FALSE(journal.Sync(third));
  EXPECT_EQ(files.CallCount(QorTest::FileFault::Flush), flushes + 1);
  EXPECT_TRUE(journal.Sync(first));

  // The disk takes flushes again, but no sync runs: a record appended now is
  // not reported durable either.
  const uint64_t fourth = journal.Append({4}, 3);
  EXPECT_NE(fourth, 0u);
  EXPECT_FALSE(journal.Sync(fourth));
  EXPECT_FALSE(journal.Sync());
  EXPECT_EQ(files.CallCount(QorTest::FileFault::Flush), flushes + 1);
  // Said once, with the file and the first failure.
  const auto lines = log.Find("Failed to make the learned datastores in");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find(path + " cannot be made durable until the service restarts: a sync of it failed "
                                 "(Injected flush failure: failed with 5 for " + path),
            std::string::npos)
      << lines[0].text;
  files.SimulateCrash();
  // The records stay in file order and form; the dropped ones read as none.
  const auto survived = JournalSyncIdsIn(path);
  EXPECT_EQ(survived.count(1), 1u);
  EXPECT_EQ(survived.count(2) + survived.count(3), 0u);
}

}  // namespace LearnedDatastoresJournalSyncTests
