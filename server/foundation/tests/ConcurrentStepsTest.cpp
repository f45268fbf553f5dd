#include "server/foundation/concurrency/ConcurrentSteps.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ConcurrentStepsTestNames {

using QorMisc::Concurrency::ConcurrentSteps;

// A latch the steps of one test meet at.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool WaitOpen() {
    std::unique_lock lock(mutex_);
    return QorTest::WaitFor(opened_, lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class ConcurrentStepsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (acquired_) QorMisc::Concurrency::ReleaseGlobalThreadPool();
  }
  void AcquirePool(size_t threads) {
    QorMisc::Concurrency::AcquireGlobalThreadPool(threads);
    acquired_ = true;
  }

 private:
  bool acquired_ = false;
};

// Each step waits for the one after it: only steps that really run at the
// same time get through, and the caller runs the first.
TEST_F(ConcurrentStepsTest, WithAPoolTheStepsRunAtTheSameTimeTheFirstOnTheCaller) {
  AcquirePool(4);
  Gate second;
  Gate third;
  std::thread::id firstThread;
  std::atomic<int> done{0};
  ConcurrentSteps::Run({[&] {
                          firstThread = std::this_thread::get_id();
                          EXPECT_TRUE(second.WaitOpen());
                          ++done;
                        },
                        [&] {
                          second.Open();
                          EXPECT_TRUE(third.WaitOpen());
                          ++done;
                        },
                        [&] {
                          third.Open();
                          ++done;
                        }});
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(firstThread, std::this_thread::get_id());
}

// Every step runs although others fail; the failure reported is that of the
// earliest failing step in the given order, whichever ended first.
TEST_F(ConcurrentStepsTest, EveryStepRunsAndTheEarliestFailureInOrderIsReported) {
  AcquirePool(4);
  struct Case {
    const char* name;
    std::vector<bool> fails;
    const char* reported;  // null: none
  };
  const std::vector<Case> cases = {
      {"none fails", {false, false, false}, nullptr},
      {"only the last fails", {false, false, true}, "step 2"},
      {"the last two fail", {false, true, true}, "step 1"},
      {"all fail", {true, true, true}, "step 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    Gate lastEnded;
    auto step = [&](int index) {
      return [&, index] {
        // The later steps end first, so that the order of the ends is not
        // the order of the report.
        if (index == 2) {
          ++ran;
          lastEnded.Open();
        } else {
          EXPECT_TRUE(lastEnded.WaitOpen());
          ++ran;
        }
        if (c.fails[static_cast<size_t>(index)]) throw std::runtime_error("step " + std::to_string(index));
      };
    };
    std::string reported;
    try {
      ConcurrentSteps::Run({step(0), step(1), step(2)});
    } catch (const std::runtime_error& e) {
      reported = e.what();
    }
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(reported, c.reported == nullptr ? "" : c.reported);
  }
}

// A pool whose only thread is busy never starts the other step: the caller
// runs it itself rather than wait for the queue.
TEST_F(ConcurrentStepsTest, StepsThePoolDoesNotStartRunOnTheCaller) {
  AcquirePool(1);
  Gate release;
  std::atomic<bool> blocking{false};
  std::atomic<bool> unblocked{false};
  QorMisc::Concurrency::GetGlobalThreadPool().Post([&] {
    blocking = true;
    release.WaitOpen();
    unblocked = true;
  });
  ASSERT_TRUE(QorTest::Eventually([&] { return blocking.load(); }));

  std::vector<std::thread::id> threads;
  ConcurrentSteps::Run({[&] { threads.push_back(std::this_thread::get_id()); },
                        [&] { threads.push_back(std::this_thread::get_id()); }});
  EXPECT_EQ(threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
  release.Open();
  // The gate lives on this stack.
  EXPECT_TRUE(QorTest::Eventually([&] { return unblocked.load(); }));
}

// Also a step of a pool thread gets done when all the pool's threads wait
// in Run: nothing dead-locks.
TEST_F(ConcurrentStepsTest, RunOnEveryPoolThreadAtOnceEnds) {
  AcquirePool(2);
  auto& pool = QorMisc::Concurrency::GetGlobalThreadPool();
  std::atomic<int> steps{0};
  std::vector<std::future<void>> runs;
  for (int i = 0; i < 2; ++i) {
    runs.push_back(pool.ExecuteAsync([&] { ConcurrentSteps::Run({[&] { ++steps; }, [&] { ++steps; }}); }));
  }
  for (auto& run : runs) {
    ASSERT_EQ(run.wait_for(QorTest::kPatience), std::future_status::ready);
    run.get();
  }
  EXPECT_EQ(steps.load(), 4);
}

// Without a pool the steps run in order on the caller, and the first failure
// ends the call as it would in a plain sequence.
// The pool refuses the third step after it queued the second (here because it
// is being destroyed; in production only when out of memory): the caller
// runs both, returns normally, and the queued task, run after the call has
// returned, leaves the steps alone.
TEST(ConcurrentStepsPostFailureTest, AStepThePoolRefusesRunsOnTheCallerAndTheQueuedOneStaysIdle) {
  auto* pool = new QorMisc::Concurrency::ThreadPool(1);
  Gate blocker;
  pool->Post([&blocker] { blocker.WaitOpen(); });  // the queued step waits behind it
  QorMisc::Concurrency::AttachGlobalThreadPool(pool);
  QorTest::SyncPoints points;
  points.Hold("ThreadPool::Stopped");
  std::thread destroyer;
  bool first = true;
  points.SetCallback("ConcurrentSteps::StepPosted", [&] {
    if (!first) return;
    first = false;
    destroyer = std::thread([pool] { delete pool; });
    ASSERT_TRUE(points.WaitUntilReached("ThreadPool::Stopped"));
  });
  std::atomic<int> runs[3] = {0, 0, 0};
  EXPECT_NO_THROW(ConcurrentSteps::Run({[&] { ++runs[0]; }, [&] { ++runs[1]; }, [&] { ++runs[2]; }}));
  QorMisc::Concurrency::AttachGlobalThreadPool(nullptr);
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  blocker.Open();
  points.Release("ThreadPool::Stopped");
  destroyer.join();  // the pool drained its queue: the step task found its step taken
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
}

TEST_F(ConcurrentStepsTest, WithoutAPoolTheStepsRunInOrderUntilOneFails) {
  std::vector<int> ran;
  EXPECT_THROW(ConcurrentSteps::Run({[&] { ran.push_back(0); },
                                     [&] {
                                       ran.push_back(1);
                                       throw std::runtime_error("step 1");
                                     },
                                     [&] { ran.push_back(2); }}),
               std::runtime_error);
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
}

}  // namespace ConcurrentStepsTestNames
