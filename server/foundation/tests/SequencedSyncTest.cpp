#include "server/foundation/concurrency/SequencedSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using QorMisc::SequencedSync;

namespace {

bool SequencedSyncWaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A log whose changes complete when a test says, and whose syncs are held
// until released; each sync notes what was complete when it began, and may be
// told to fail.
class HeldLog {
 public:
  uint64_t Complete() { return ++completed_; }
  uint64_t Completed() { return completed_.load(); }
  void Sync() {
    std::unique_lock lock(mutex_);
    const int number = ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= number; });
    if (failing_.count(number) != 0) throw std::runtime_error("sync " + std::to_string(number) + " failed");
  }
  void Release(bool fail = false) {
    std::lock_guard lock(mutex_);
    ++released_;
    if (fail) failing_.insert(released_);
    changed_.notify_all();
  }
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::atomic<uint64_t> completed_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
  std::set<int> failing_;
};

}  // namespace

TEST(SequencedSyncTest, ACoveredMarkNeedsNoSyncAndTheOthersWaitForTheRunningOneThenShareOne) {
  HeldLog log;
  SequencedSync syncs([&] { return log.Completed(); }, [&] { log.Sync(); });
  syncs.WaitDurable(0);
  EXPECT_EQ(syncs.SyncCount(), 0u);

  // The first sync begins with marks 1 and 2 complete, and is held.
  const uint64_t first = log.Complete();
  const uint64_t second = log.Complete();
  std::atomic<int> done{0};
  std::thread starter([&] {
    syncs.WaitDurable(first);
    ++done;
  });
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return log.Started() == 1; }));
  // Covered by the running sync: waits for it, and no more.
  std::thread covered([&] {
    syncs.WaitDurable(second);
    ++done;
  });
  // Completed after it began: they need a sync of their own, shared.
  constexpr int kLate = 5;
  std::vector<std::thread> late;
  for (int i = 0; i < kLate; ++i) {
    const uint64_t mark = log.Complete();
    late.emplace_back([&, mark] {
      syncs.WaitDurable(mark);
      ++done;
    });
  }
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return syncs.WaitingCount() == kLate + 1; }));
  EXPECT_EQ(done.load(), 0);
  log.Release();
  starter.join();
  covered.join();
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return log.Started() == 2; }));
  EXPECT_EQ(done.load(), 2) << "a change that completed after the first sync began returned before a second";
  log.Release();
  for (auto& thread : late) thread.join();
  EXPECT_EQ(done.load(), kLate + 2);
  EXPECT_EQ(syncs.SyncCount(), 2u);
  // Everything covered: no further sync.
  for (uint64_t mark = 1; mark <= log.Completed(); ++mark) syncs.WaitDurable(mark);
  EXPECT_EQ(syncs.SyncCount(), 2u);
}

TEST(SequencedSyncTest, AFailedSyncFailsEveryMarkItCoveredForEverAndNoOther) {
  HeldLog log;
  SequencedSync syncs([&] { return log.Completed(); }, [&] { log.Sync(); });
  const uint64_t durable = log.Complete();
  log.Release();
  syncs.WaitDurable(durable);

  // Marks 2..4 are complete when the failing sync begins.
  std::vector<uint64_t> covered{log.Complete(), log.Complete(), log.Complete()};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (const uint64_t mark : covered) {
    callers.emplace_back([&, mark] {
      try {
        syncs.WaitDurable(mark);
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "sync 2 failed") ++failed;
      }
    });
  }
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return log.Started() == 2; }));
  // Completed after the failing sync began: not its business.
  const uint64_t after = log.Complete();
  std::atomic<bool> afterDone{false};
  std::thread afterCaller([&] {
    syncs.WaitDurable(after);
    afterDone = true;
  });
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return syncs.WaitingCount() == covered.size(); }));
  log.Release(true);
  for (auto& thread : callers) thread.join();
  EXPECT_EQ(failed.load(), 3) << "a caller the failed sync covered reported success";
  ASSERT_TRUE(SequencedSyncWaitUntil([&] { return log.Started() == 3; }));
  log.Release();
  afterCaller.join();
  EXPECT_TRUE(afterDone);

  // A later sync succeeded and covers every mark so far, yet the marks the
  // failed one covered stay failed; those synced before it stay durable.
  for (const uint64_t mark : covered) {
    EXPECT_THROW(syncs.WaitDurable(mark), std::runtime_error) << mark;
  }
  EXPECT_NO_THROW(syncs.WaitDurable(durable));
  EXPECT_NO_THROW(syncs.WaitDurable(after));
  EXPECT_EQ(syncs.SyncCount(), 3u);
}

TEST(SequencedSyncTest, UnderManyCallersEachReturnsOnlyOnceASyncThatBeganAfterItsChangeEnded) {
  std::atomic<uint64_t> completed{0};
  // Marks up to here were complete when a sync that has since ended began.
  std::atomic<uint64_t> coveredByEndedSync{0};
  std::atomic<int> running{0};
  std::atomic<int> overlapping{0};
  // What was complete when the running sync began (read by the object).
  uint64_t begun = 0;
  SequencedSync syncs(
      [&] {
        begun = completed.load();
        return begun;
      },
      [&] {
        if (running.fetch_add(1) != 0) ++overlapping;
        std::this_thread::yield();
        if (begun > coveredByEndedSync.load()) coveredByEndedSync = begun;
        running.fetch_sub(1);
      });
  std::atomic<int> early{0};
  std::vector<std::thread> callers;
  constexpr int kCallers = 8;
  constexpr int kChanges = 300;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) {
        const uint64_t mark = ++completed;
        syncs.WaitDurable(mark);
        if (coveredByEndedSync.load() < mark) ++early;
      }
    });
  }
  for (auto& thread : callers) thread.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(overlapping.load(), 0);
  EXPECT_LE(syncs.SyncCount(), static_cast<uint64_t>(kCallers * kChanges));
  EXPECT_EQ(syncs.WaitingCount(), 0u);
}
