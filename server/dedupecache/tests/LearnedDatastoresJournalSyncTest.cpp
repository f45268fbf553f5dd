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

TEST(LearnedDatastoresJournalSyncTest, AFailedSyncIsReportedForEveryAppendItCoveredAndOnlyForThose) {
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

  const uint64_t second = journal.Append({2}, 2);
  const uint64_t third = journal.Append({3}, 2);
  files.InjectFault({QorTest::FileFault::Flush, "qordedupecache.learned"});
  EXPECT_FALSE(journal.Sync(second));
  // The same failed sync covered it: no success now that the disk would take
  // a flush again.
  EXPECT_FALSE(journal.Sync(third));
  EXPECT_EQ(files.CallCount(QorTest::FileFault::Flush), flushes + 1);
  EXPECT_TRUE(journal.Sync(first));

  const uint64_t fourth = journal.Append({4}, 3);
  EXPECT_TRUE(journal.Sync(fourth));
  EXPECT_FALSE(journal.Sync(second));
  EXPECT_EQ(log.Find("Failed to make the learned datastores in").size(), 3u);
  files.SimulateCrash();
  // The records stay in file order and form; the one a successful sync
  // covered lasts.
  EXPECT_EQ(JournalSyncIdsIn(path).count(4), 1u);
}

}  // namespace LearnedDatastoresJournalSyncTests
