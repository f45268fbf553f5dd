// The core client's worker pool: tasks that block get workers of their own up
// to the cap and wait in order beyond it; workers that are free are reused
// rather than joined by new ones; a failing task costs no worker; the pool's
// end runs what is still queued.

#include "clients/core/WorkerPool.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace WorkerPoolTestNames {

using QorCoreClient::WorkerPool;

constexpr auto kDeadline = std::chrono::seconds(60);

// Counts tasks that run and holds them until opened.
class Gate {
 public:
  // Called by a task: counts it as running, waits for Open, counts it done.
  void Pass() {
    std::unique_lock lock(mutex_);
    ++running_;
    most_ = std::max(most_, running_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --running_;
    ++done_;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // False when the deadline passes first.
  bool AwaitRunning(int count) {
    return Await([&] { return running_ >= count; });
  }
  bool AwaitDone(int count) {
    return Await([&] { return done_ >= count; });
  }
  int Most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  template <typename Predicate>
  bool Await(Predicate predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, predicate);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0;
  int most_ = 0;
  int done_ = 0;
};

// Opens the gate when a test leaves early, so that the pool, which ends
// before the gate does, is not left waiting for blocked tasks.
struct OpenOnExit {
  Gate& Held;
  ~OpenOnExit() { Held.Open(); }
};

TEST(WorkerPoolTest, BlockedTasksGetWorkersOfTheirOwnUpToTheCapAndTheRestWait) {
  constexpr int kCap = 4;
  constexpr int kTasks = 7;
  Gate gate;
  WorkerPool pool(kCap, 0);
  OpenOnExit opener{gate};
  for (int i = 0; i < kTasks; ++i) pool.Post([&] { gate.Pass(); });
  // Every blocked task holds its worker: only new workers can run the next.
  ASSERT_TRUE(gate.AwaitRunning(kCap)) << "the pool did not grow to " << kCap << " workers";
  gate.Open();
  ASSERT_TRUE(gate.AwaitDone(kTasks)) << "tasks queued beyond the cap never ran";
  EXPECT_EQ(gate.Most(), kCap);
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(kCap));
}

TEST(WorkerPoolTest, TasksPostedOneAfterAnotherReuseTheWorkers) {
  Gate gate;
  gate.Open();
  WorkerPool pool(16, 0);
  for (int i = 0; i < 40; ++i) {
    // Once the worker that ran the task before is back at the queue: one
    // still on its way there (a loaded machine may hold it long) is busy.
    ASSERT_TRUE(QorTest::Eventually([&] { return pool.Idle() == pool.Threads(); }));
    pool.Post([&] { gate.Pass(); });
    ASSERT_TRUE(gate.AwaitDone(i + 1));
  }
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(WorkerPoolTest, AFailingTaskCostsNoWorkerAndTheEndRunsWhatIsQueued) {
  Gate gate;
  int counted = 0;
  {
    // One worker: everything after the blocked task is still queued when the
    // pool ends.
    WorkerPool pool(1, 0);
    OpenOnExit opener{gate};
    pool.Post([] { throw std::runtime_error("task failed"); });
    pool.Post([] { throw 7; });
    pool.Post([&] { gate.Pass(); });
    ASSERT_TRUE(gate.AwaitRunning(1)) << "a failing task ended the only worker";
    for (int i = 0; i < 10; ++i) pool.Post([&] { ++counted; });
  }
  EXPECT_EQ(counted, 10);
}

}  // namespace WorkerPoolTestNames
