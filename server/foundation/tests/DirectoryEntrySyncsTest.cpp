#include "server/foundation/files/DirectoryEntrySyncs.h"

#include "server/foundation/files/FileFactory.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using QorMisc::Filesystem::DirectoryEntrySyncs;

namespace {

// Models what a directory sync makes durable: the entry changes of the
// directory made before the sync began, once it returns successfully. Syncs
// are numbered from 1 in the order they begin; the held ones wait until
// released, the failing ones throw "sync failed" when they end.
class DirectoryModel : public QorMisc::Filesystem::FileFactory {
 public:
  // A change of an entry of `directory`, numbered within it from 1.
  uint64_t Change(const std::string& directory) {
    std::lock_guard lock(mutex_);
    return ++directories_[directory].changes;
  }
  bool IsDurable(const std::string& directory, uint64_t change) {
    std::lock_guard lock(mutex_);
    return change <= directories_[directory].durable;
  }
  // Syncs of `directory` (every directory when empty) wait until released.
  void Hold(const std::string& directory = "") {
    std::lock_guard lock(mutex_);
    holding_ = true;
    heldDirectory_ = directory;
  }
  // Lets the held syncs up to number `sync` end.
  void Release(int sync) {
    std::lock_guard lock(mutex_);
    released_ = std::max(released_, sync);
    changed_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  void FailSyncs(std::function<bool(int)> fails) {
    std::lock_guard lock(mutex_);
    fails_ = std::move(fails);
  }
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Whether two syncs of one directory ever ran at the same time.
  bool Overlapped() {
    std::lock_guard lock(mutex_);
    return overlapped_;
  }

  void SyncDirectory(const std::string& directory, const QorMisc::Filesystem::WriteSessionId&) override {
    std::unique_lock lock(mutex_);
    Directory& entry = directories_[directory];
    const uint64_t covered = entry.changes;
    const int number = ++started_;
    if (++entry.syncing > 1) overlapped_ = true;
    changed_.notify_all();
    const bool held = holding_ && (heldDirectory_.empty() || heldDirectory_ == directory);
    if (held) changed_.wait(lock, [&] { return !holding_ || released_ >= number; });
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
    --entry.syncing;
    if (fails_ && fails_(number)) throw std::runtime_error("sync failed");
    entry.durable = std::max(entry.durable, covered);
  }

 private:
  struct Directory {
    uint64_t changes = 0;
    uint64_t durable = 0;
    int syncing = 0;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Directory> directories_;
  bool holding_ = false;
  std::string heldDirectory_;
  int released_ = 0;
  int started_ = 0;
  bool overlapped_ = false;
  std::function<bool(int)> fails_;
};

// A caller on its own thread: changes an entry of the directory (unless given
// a change and stamp taken before), then waits until it is durable.
struct Caller {
  std::string directory;
  uint64_t change = 0;
  uint64_t stamp = 0;
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::thread thread;

  Caller(DirectoryModel& model, DirectoryEntrySyncs& syncs, std::string in) : directory(std::move(in)) {
    change = model.Change(directory);
    stamp = syncs.Stamp();
  }
  void Start(DirectoryEntrySyncs& syncs) {
    thread = std::thread([this, &syncs] {
      try {
        syncs.MakeDurable(directory, stamp);
      } catch (const std::runtime_error&) {
        failed = true;
      }
      done = true;
    });
  }
  ~Caller() {
    if (thread.joinable()) thread.join();
  }
};

TEST(DirectoryEntrySyncsTest, ACallerJoinsASyncInFlightThatBeganAfterItsStampAndWaitsBehindOneThatDidNot) {
  DirectoryModel model;
  DirectoryEntrySyncs syncs(model);
  model.Hold();

  // `early` changed its entry before the first sync begins; `first` runs that
  // sync; `late` changed its entry while it runs.
  Caller early(model, syncs, "d");
  Caller first(model, syncs, "d");
  first.Start(syncs);
  ASSERT_TRUE(QorTest::Eventually([&] { return model.Started() == 1; }));
  Caller late(model, syncs, "d");
  late.Start(syncs);
  early.Start(syncs);
  ASSERT_TRUE(QorTest::Eventually([&] { return syncs.WaitingCount() == 2; }));
  EXPECT_FALSE(early.done);

  // The first sync returns: it covers `early`, not `late`, whose own sync is
  // held now.
  model.Release(1);
  ASSERT_TRUE(QorTest::Eventually([&] { return first.done && early.done && model.Started() == 2; }));
  EXPECT_FALSE(first.failed);
  EXPECT_FALSE(early.failed);
  EXPECT_TRUE(model.IsDurable("d", early.change));
  EXPECT_FALSE(late.done);

  model.Release(2);
  ASSERT_TRUE(QorTest::Eventually([&] { return late.done.load(); }));
  EXPECT_FALSE(late.failed);
  EXPECT_TRUE(model.IsDurable("d", late.change));
  EXPECT_EQ(syncs.SyncCount(), 2u);

  // A stamp the last sync covered needs none; a change after it does.
  model.ReleaseAll();
  syncs.MakeDurable("d", late.stamp);
  EXPECT_EQ(syncs.SyncCount(), 2u);
  const uint64_t change = model.Change("d");
  syncs.MakeDurable("d", syncs.Stamp());
  EXPECT_TRUE(model.IsDurable("d", change));
  EXPECT_EQ(syncs.SyncCount(), 3u);
  EXPECT_FALSE(model.Overlapped());
}

TEST(DirectoryEntrySyncsTest, WaitersBehindASyncShareTheNextOne) {
  DirectoryModel model;
  DirectoryEntrySyncs syncs(model);
  model.Hold();
  Caller first(model, syncs, "d");
  first.Start(syncs);
  ASSERT_TRUE(QorTest::Eventually([&] { return model.Started() == 1; }));
  std::vector<std::unique_ptr<Caller>> late;
  for (int i = 0; i < 6; ++i) {
    late.push_back(std::make_unique<Caller>(model, syncs, "d"));
    late.back()->Start(syncs);
  }
  ASSERT_TRUE(QorTest::Eventually([&] { return syncs.WaitingCount() == late.size(); }));
  model.ReleaseAll();
  for (auto& caller : late) {
    caller->thread.join();
    EXPECT_FALSE(caller->failed);
    EXPECT_TRUE(model.IsDurable("d", caller->change));
  }
  EXPECT_EQ(syncs.SyncCount(), 2u);
}

TEST(DirectoryEntrySyncsTest, AFailedSyncFailsTheCallersItCoveredOnlyAndRecordsNothing) {
  DirectoryModel model;
  DirectoryEntrySyncs syncs(model);
  model.Hold();
  model.FailSyncs([](int sync) { return sync == 1; });

  Caller early(model, syncs, "d");
  Caller first(model, syncs, "d");
  first.Start(syncs);
  ASSERT_TRUE(QorTest::Eventually([&] { return model.Started() == 1; }));
  Caller late(model, syncs, "d");
  late.Start(syncs);
  early.Start(syncs);
  ASSERT_TRUE(QorTest::Eventually([&] { return syncs.WaitingCount() == 2; }));

  model.Release(1);
  ASSERT_TRUE(QorTest::Eventually([&] { return first.done && early.done && model.Started() == 2; }));
  EXPECT_TRUE(first.failed);
  EXPECT_TRUE(early.failed);
  EXPECT_FALSE(model.IsDurable("d", early.change));

  // Had the failed sync counted, this stamp of before it would return at
  // once; it must wait for the sync in flight instead.
  Caller retry(model, syncs, "d");
  retry.stamp = early.stamp;
  retry.change = early.change;
  retry.Start(syncs);
  ASSERT_TRUE(QorTest::Eventually([&] { return retry.done || syncs.WaitingCount() == 1; }));
  EXPECT_FALSE(retry.done);

  model.ReleaseAll();
  ASSERT_TRUE(QorTest::Eventually([&] { return late.done && retry.done; }));
  EXPECT_FALSE(late.failed);
  EXPECT_FALSE(retry.failed);
  EXPECT_TRUE(model.IsDurable("d", late.change));
  EXPECT_TRUE(model.IsDurable("d", early.change));
  EXPECT_EQ(syncs.SyncCount(), 2u);

  // Alone, a caller whose sync failed gets the failure, and its next call
  // syncs again.
  model.FailSyncs([](int sync) { return sync == 3; });
  const uint64_t change = model.Change("d");
  const uint64_t stamp = syncs.Stamp();
  EXPECT_THROW(syncs.MakeDurable("d", stamp), std::runtime_error);
  // Covered only by a sync that returned, and only what it covered.
  EXPECT_FALSE(syncs.Covered("d", stamp));
  syncs.MakeDurable("d", stamp);
  EXPECT_TRUE(model.IsDurable("d", change));
  EXPECT_EQ(syncs.SyncCount(), 4u);
  EXPECT_TRUE(syncs.Covered("d", stamp));
  EXPECT_FALSE(syncs.Covered("d", syncs.Stamp()));
  EXPECT_FALSE(syncs.Covered("never synced", 1));
}

TEST(DirectoryEntrySyncsTest, DirectoriesSyncIndependentlyAndOneInFlightOutlivesForgetting) {
  DirectoryModel model;
  DirectoryEntrySyncs syncs(model);
  model.Hold("kept");
  Caller held(model, syncs, "kept");
  held.Start(syncs);
  ASSERT_TRUE(QorTest::Eventually([&] { return model.Started() == 1; }));

  // More directories than remembered sync while the held one runs: each
  // needs its own sync, and the record starts over on the way.
  for (size_t i = 0; i <= DirectoryEntrySyncs::kRemembered; ++i) {
    const std::string directory = "other-" + std::to_string(i);
    const uint64_t change = model.Change(directory);
    syncs.MakeDurable(directory, syncs.Stamp());
    ASSERT_TRUE(model.IsDurable(directory, change));
  }
  EXPECT_EQ(syncs.SyncCount(), DirectoryEntrySyncs::kRemembered + 2);

  Caller late(model, syncs, "kept");
  late.Start(syncs);
  ASSERT_TRUE(QorTest::Eventually([&] { return syncs.WaitingCount() == 1; }));
  model.ReleaseAll();
  ASSERT_TRUE(QorTest::Eventually([&] { return held.done && late.done; }));
  EXPECT_FALSE(held.failed);
  EXPECT_FALSE(late.failed);
  EXPECT_TRUE(model.IsDurable("kept", late.change));
  EXPECT_FALSE(model.Overlapped());
}

TEST(DirectoryEntrySyncsTest, UnderLoadEveryReturnedChangeIsDurableAndSyncsOfADirectoryNeverOverlap) {
  DirectoryModel model;
  DirectoryEntrySyncs syncs(model);
  model.FailSyncs([](int sync) { return sync % 5 == 0; });
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  std::atomic<int> lost{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string directory = "d" + std::to_string((t + i) % 3);
        const uint64_t change = model.Change(directory);
        try {
          syncs.MakeDurable(directory, syncs.Stamp());
          if (!model.IsDurable(directory, change)) ++lost;
        } catch (const std::runtime_error&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_GT(failures.load(), 0);
  EXPECT_FALSE(model.Overlapped());
  EXPECT_EQ(syncs.WaitingCount(), 0u);
}

}  // namespace
