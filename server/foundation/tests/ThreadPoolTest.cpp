/*
 * Tests a fixed-size thread pool, the parallel loops and futures built on it, the shared global
 * pool, and a group of separately created threads. Most pool tests use one worker when order or
 * survival matters, and several when the split of work matters. Gates, rendezvous and sync points
 * force the interleaving under test instead of relying on sleeps. The global-pool tests share one
 * process-wide pool, so each has to leave it released or detached for the next. Stack sizes are
 * measured from inside the running threads.
 */
#include "server/foundation/concurrency/ThreadPool.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <future>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace QorMisc;
using namespace QorMisc::Concurrency;

namespace {

// Bounds a wait that should succeed, so a dead worker fails the test instead of blocking it.
constexpr auto kGenerous = std::chrono::seconds(60);

// Blocks its callers until `expected` of them have arrived (or the generous
// limit passed); tells whether they all met.
class Rendezvous {
 public:
  explicit Rendezvous(size_t expected) : expected_(expected) {}
  // The count never goes down, so a waiter that wakes late still sees that everyone arrived. For
  // the same reason an object serves one meeting only.
  bool Arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    condition_.notify_all();
    return QorTest::WaitFor(condition_, lock, [this] { return arrived_ >= expected_; });
  }

 private:
  size_t expected_;
  size_t arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable condition_;
};

const char* const kNoGlobalPool =
    "Attempt to use QorMisc::Concurrency operation without previous initialization of global thread pool.";

}  // namespace

TEST(ThreadPoolTest, ZeroThreadsFailsAssertion) {
  try {
    ThreadPool pool(0);
    FAIL() << "no assertion";
  } catch (const AssertionFailedException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorAssertionFailed);
    // The assertion message begins with the text of the failed condition and a line break;
    // matching both pins the exact condition.
    EXPECT_TRUE(std::string(e.what()).starts_with("threadsCount > 0\n"));
  }
}

// A pool whose second worker cannot be started fails its construction; the
// worker already running must be stopped and joined then, not left waiting
// for tasks that never come (which would hold the caller for ever).
TEST(ThreadPoolTest, AWorkerThatCannotStartFailsTheConstructionWithoutHanging) {
  // The per-user thread limit binds only an unprivileged user; a root test
  // process can become one in a child of its own.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // The child's exit code when this environment cannot hold it to the limit.
  constexpr int kNoLimit = 77;
  // Giving up root and lowering the limit cannot be undone here, so both happen in a child process
  // and leave the test runner as it was.
  const auto result = QorTest::RunInChild([] {
    ::alarm(30);  // a hang ends the child with SIGALRM
    // A user id nothing else runs as: this child is its only task.
    constexpr uid_t kLoneUser = 64999;
    // The group goes first: once the user id is changed, the process has no right left to change
    // its group.
    if (::setgid(kLoneUser) != 0 || ::setuid(kLoneUser) != 0) ::_exit(kNoLimit);
    // Soft and hard limit are both two: the child's main thread and one worker. The second of the
    // three workers then fails to start, after the first is already running.
    const rlimit oneMoreThread{2, 2};
    if (::setrlimit(RLIMIT_NPROC, &oneMoreThread) != 0) ::_exit(kNoLimit);
    try {
      ThreadPool pool(3);
    } catch (const std::system_error&) {
      ::_exit(0);
    }
    ::_exit(kNoLimit);  // all three started: the limit did not bind
  });
  if (result.exited && result.exitCode == kNoLimit) GTEST_SKIP() << "the thread limit does not bind here";
  // A hang shows up here: the alarm kills the child, so it did not exit and the signal number is
  // printed.
  EXPECT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.exitCode, 0);
}

TEST(ThreadPoolTest, DestructionRunsEveryQueuedTask) {
  std::atomic<int> done{0};
  std::mutex gate;
  // Locked before the pool exists, so the first task blocks the only worker and the five counting
  // tasks have to queue behind it.
  std::unique_lock closed(gate);
  {
    ThreadPool pool(1);
    pool.Post([&] { std::lock_guard wait(gate); });
    for (int i = 0; i < 5; ++i) pool.Post([&] { ++done; });
    // Opened before the scope ends; otherwise the destructor would join a worker that waits for
    // this very thread.
    closed.unlock();
  }
  EXPECT_EQ(done.load(), 5);
}

TEST(ThreadPoolTest, PostDuringDestructionFailsAssertionAndQueuesNothing) {
  QorTest::SyncPoints points;
  // Armed before the pool is made, and declared outside its scope, because the task still uses the
  // controller while the pool is being destroyed.
  points.Arm("ThreadPool::Stopped");
  std::atomic<bool> refused{false};
  std::atomic<int> lateRuns{0};
  {
    ThreadPool pool(1);
    // The task holds the only worker until the destructor has begun, then posts.
    pool.Post([&] {
      EXPECT_TRUE(points.WaitUntilReached("ThreadPool::Stopped"));
      try {
        // The worker is still running this task, so the destructor cannot finish its join and the
        // pool object is still there to refuse the post.
        pool.Post([&] { ++lateRuns; });
      } catch (const AssertionFailedException& e) {
        refused = std::string(e.what()).starts_with("!_stopped\n");
      }
    });
  }
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(lateRuns.load(), 0);
}

TEST(ThreadPoolTest, ThrowingTasksNeverCostAWorker) {
  ThreadPool pool(1);
  // With a single worker, losing it to one of these failures would leave every later task unrun.
  pool.Post([] { throw std::runtime_error("task broke"); });
  pool.Post([] { throw 42; });
  pool.Post(std::function<void()>());  // bad_function_call
  auto failed = pool.ExecuteAsync([]() -> int { throw std::logic_error("in the future"); });
  // A failure inside ExecuteAsync travels through the future to whoever calls get, unlike the
  // posted tasks above, whose exceptions reach nobody here.
  EXPECT_THROW(failed.get(), std::logic_error);
  auto alive = pool.ExecuteAsync([] { return 7; });
  ASSERT_EQ(alive.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(alive.get(), 7);
}

TEST(ThreadPoolTest, TasksStartInQueueOrder) {
  // One worker runs the tasks one after another, so the plain vector needs no lock; waiting for
  // every future makes its contents visible to this thread.
  ThreadPool pool(1);
  std::vector<int> order;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 20; ++i) futures.push_back(pool.ExecuteAsync([&order, i] { order.push_back(i); }));
  for (auto& future : futures) future.get();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPoolTest, ParallelLoopSplitsIntoOneChunkPerThreadAndLeftoverOnCaller) {
  ThreadPool pool(64);
  struct Case {
    size_t elements;
    size_t perTask;
    size_t onCaller;
  };
  // The share per task is elements / 64, at least one. 100 elements give 64 tasks of one and leave
  // 36 to the caller; 130 give 64 tasks of two and leave 2; 3 give three tasks and leave none.
  for (const Case& c : {Case{100, 1, 36}, Case{3, 1, 0}, Case{130, 2, 2}, Case{64, 1, 0}}) {
    SCOPED_TRACE(c.elements);
    const size_t tasks = std::min<size_t>(64, c.elements);
    // Every pool chunk waits for the others: they can only meet when each is
    // its own task on its own worker.
    Rendezvous meeting(tasks);
    std::vector<std::thread::id> ranOn(c.elements);
    std::vector<bool> met(c.elements, true);
    std::vector<int> elements(c.elements);
    for (size_t i = 0; i < c.elements; ++i) elements[i] = static_cast<int>(i);
    const auto caller = std::this_thread::get_id();
    ParallelForEach(pool, elements.begin(), elements.end(), [&](int& element) {
      const auto index = static_cast<size_t>(element);
      ranOn[index] = std::this_thread::get_id();
      // Only the first element of a pool chunk arrives, once per task. With 130 elements those are
      // 0, 2, up to 126; the leftovers 128 and 129 run on the caller and must not join the
      // meeting.
      if (index < tasks * c.perTask && index % c.perTask == 0) met[index] = meeting.Arrive();
    });
    for (size_t i = 0; i < c.elements; ++i) {
      // The leftover is the tail of the range: for 100 elements, indexes 64 to 99.
      const bool expectCaller = i >= c.elements - c.onCaller;
      EXPECT_EQ(ranOn[i] == caller, expectCaller) << i;
      EXPECT_TRUE(met[i]) << i;
    }
    // Elements of one chunk run on one worker, in order.
    for (size_t i = 0; i + 1 < tasks * c.perTask; i += c.perTask) {
      for (size_t k = 1; k < c.perTask; ++k) EXPECT_EQ(ranOn[i], ranOn[i + k]);
    }
  }
}

TEST(ThreadPoolTest, FailingElementsComeBackTogetherAfterTheOthersRan) {
  ThreadPool pool(4);
  std::vector<int> elements{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::atomic<int> processed{0};
  try {
    // By the split tested above, four workers take 0 to 7 in pairs and the caller takes 8 and 9.
    // So 3 fails on a worker and 8 on the caller, and 9 must still run after 8.
    ParallelForEach(pool, elements.begin(), elements.end(), [&](int element) {
      if (element == 3) throw InvalidOperationException("three", 60);
      if (element == 8) throw std::runtime_error("eight");
      ++processed;
    });
    FAIL() << "no aggregate";
  } catch (const AggregateException& e) {
    ASSERT_EQ(e.GetInnerExceptions().size(), 2u);
    std::vector<uint32_t> codes;
    for (const auto& inner : e.GetInnerExceptions()) codes.push_back(inner->GetErrorCode());
    // The failures come from different threads, so the test does not depend on their order.
    std::sort(codes.begin(), codes.end());
    // 60 is the code given to the exception thrown for element 3; 10 belongs to the wrapper around
    // the plain runtime_error.
    EXPECT_EQ(codes, (std::vector<uint32_t>{10, 60}));
    bool wrapped = false;
    for (const auto& inner : e.GetInnerExceptions()) {
      if (auto* w = dynamic_cast<const WrappedException*>(inner.get())) wrapped = w->GetInnerMessage() == "eight";
    }
    EXPECT_TRUE(wrapped);
  }
  EXPECT_EQ(processed.load(), 8);
}

TEST(ThreadPoolTest, ParallelForCoversEveryIndexOnce) {
  ThreadPool pool(8);
  // The counts sit around the eight workers: nothing, one short of a full set, exactly one each,
  // one left over, and many.
  for (uint64_t count : {0ull, 1ull, 7ull, 8ull, 9ull, 1000ull}) {
    std::vector<std::atomic<int>> hits(count);
    // A start other than zero shows that the body gets the real index and not an offset into the
    // range.
    const uint64_t begin = 5;
    ParallelFor(pool, begin, begin + count, [&](uint64_t index) { ++hits[index - begin]; });
    for (uint64_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << count << ":" << i;
  }
  // A range that runs backwards is refused, while the empty one above is accepted and calls
  // nothing.
  EXPECT_THROW(ParallelFor(pool, 10, 5, [](uint64_t) {}), AssertionFailedException);
  // List iterators cannot jump, so the loop must also work by stepping through the range.
  std::list<int> list{1, 2, 3};
  std::atomic<int> sum{0};
  ParallelForEach(pool, list.begin(), list.end(), [&](int& v) { sum += v; });
  EXPECT_EQ(sum.load(), 6);
}

TEST(GlobalThreadPoolTest, WithoutPoolEveryFormThrowsInvalidOperation) {
  std::vector<int> empty;
  auto expectRefused = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
      EXPECT_TRUE(std::string(e.what()).starts_with(kNoGlobalPool)) << e.what();
    }
  };
  // The ranges here and in the next call are empty, yet both must throw: the missing pool is
  // reported even when there is nothing to run.
  expectRefused([&] { ParallelForEach(empty.begin(), empty.end(), [](int) {}); });
  expectRefused([] { ParallelFor(3, 3, [](uint64_t) {}); });
  expectRefused([] { ExecuteAsync([] {}); });
  expectRefused([] { GetGlobalThreadPool(); });
}

TEST(GlobalThreadPoolTest, SharedByReferenceCount) {
  ReleaseGlobalThreadPool();  // without a reference: harmless
  AcquireGlobalThreadPool();
  ThreadPool* first = &GetGlobalThreadPool();
  EXPECT_EQ(first->GetThreadsCount(), 64u);
  // The size asked for is ignored once a pool exists. The reference count is now two, so the next
  // release leaves the pool usable and the one after it ends it.
  AcquireGlobalThreadPool(3);  // a second server keeps the existing pool
  EXPECT_EQ(&GetGlobalThreadPool(), first);
  ReleaseGlobalThreadPool();
  std::atomic<int> sum{0};
  ParallelFor(0, 100, [&](uint64_t i) { sum += static_cast<int>(i); });
  EXPECT_EQ(sum.load(), 4950);
  EXPECT_EQ(ExecuteAsync([] { return 5; }).get(), 5);
  ReleaseGlobalThreadPool();
  EXPECT_THROW(GetGlobalThreadPool(), InvalidOperationException);
  ReleaseGlobalThreadPool();
  EXPECT_THROW(GetGlobalThreadPool(), InvalidOperationException);
}

TEST(GlobalThreadPoolTest, AttachedPoolIsUsedButNotOwned) {
  ThreadPool host(2);
  AttachGlobalThreadPool(&host);
  EXPECT_EQ(&GetGlobalThreadPool(), &host);
  // Taking an owned reference is refused while a host's pool is attached.
  EXPECT_THROW(AcquireGlobalThreadPool(), AssertionFailedException);
  ReleaseGlobalThreadPool();  // nothing owned: the host's pool stays attached
  EXPECT_EQ(&GetGlobalThreadPool(), &host);
  // Detached before the local pool is destroyed, or the global pointer would outlive it.
  AttachGlobalThreadPool(nullptr);
  EXPECT_THROW(GetGlobalThreadPool(), InvalidOperationException);
}

namespace {

// The stack the calling thread runs on.
size_t CurrentStackBytes() {
  pthread_attr_t attributes;
  // pthread_getattr_np fills in the attributes object itself, so no init call comes first, but the
  // destroy below is still needed.
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
  size_t bytes = 0;
  pthread_attr_getstacksize(&attributes, &bytes);
  pthread_attr_destroy(&attributes);
  return bytes;
}

}  // namespace

// Every group behaves the same with the default stacks and with a size of
// its own.
class ThreadGroupStacksTest : public ::testing::TestWithParam<size_t> {};

// Zero asks for the default stack; the other value is 256 KiB.
INSTANTIATE_TEST_SUITE_P(Stacks, ThreadGroupStacksTest, ::testing::Values(size_t{0}, size_t{256} << 10));

TEST_P(ThreadGroupStacksTest, JoinAllRaisesCollectedErrors) {
  ThreadGroup group(GetParam());
  group.JoinAll(true);  // nothing collected, nothing started
  group.CreateThread([] {});
  group.JoinAll(true);
  group.CreateThread([] { throw std::logic_error("body broke"); });
  try {
    group.JoinAll(true);
    FAIL() << "no aggregate";
  } catch (const AggregateException& e) {
    ASSERT_EQ(e.GetInnerExceptions().size(), 1u);
    auto* wrapped = dynamic_cast<const WrappedException*>(e.GetInnerExceptions()[0].get());
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->GetInnerMessage(), "body broke");
  }
  group.JoinAll(true);  // errors were cleared
}

TEST_P(ThreadGroupStacksTest, JoinAllFromOwnThreadIsADeadlockError) {
  ThreadGroup group(GetParam());
  std::promise<std::errc> outcome;
  std::mutex started;
  std::unique_lock hold(started);
  group.CreateThread([&] {
    std::lock_guard wait(started);  // the thread is in the list by now
    try {
      group.JoinAll(false);
      // A join that returns normally also sets a value, so the comparison fails instead of the
      // test waiting for ever.
      outcome.set_value(std::errc{});
    } catch (const std::system_error& e) {
      outcome.set_value(static_cast<std::errc>(e.code().value()));
    }
  });
  hold.unlock();
  EXPECT_EQ(outcome.get_future().get(), std::errc::resource_deadlock_would_occur);
}

TEST_P(ThreadGroupStacksTest, ThreadsRunOnTheStackAskedForAndAreJoinedInTheDestructor) {
  std::atomic<size_t> smallest{SIZE_MAX}, largest{0}, ran{0};
  {
    ThreadGroup group(GetParam());
    for (int i = 0; i < 4; ++i) {
      group.CreateThread([&] {
        const size_t bytes = CurrentStackBytes();
        size_t seen = smallest.load();
        // A failed exchange reloads seen, so the loop ends once this size is stored or another
        // thread has stored one at least as small. The loop for the largest works the same way.
        while (bytes < seen && !smallest.compare_exchange_weak(seen, bytes)) {
        }
        seen = largest.load();
        while (bytes > seen && !largest.compare_exchange_weak(seen, bytes)) {
        }
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 4u);
  if (GetParam() == 0) {
    EXPECT_GE(smallest.load(), size_t{1} << 20);  // the platform's default
  } else {
    EXPECT_GE(smallest.load(), GetParam());
    // Up to 64 KiB of rounding is allowed: a request for 256 KiB must give less than 320 KiB.
    // Checking the smallest and the largest covers all four threads.
    EXPECT_LT(largest.load(), GetParam() + (size_t{64} << 10));
  }
}

TEST(ThreadGroupTest, StackBelowThePlatformMinimumIsRaisedToIt) {
  // One byte is far too small for a real stack, so the size has to be raised for the thread to
  // start.
  ThreadGroup group(1);
  std::promise<size_t> bytes;
  group.CreateThread([&] { bytes.set_value(CurrentStackBytes()); });
  EXPECT_GE(bytes.get_future().get(), static_cast<size_t>(PTHREAD_STACK_MIN));
  group.JoinAll(true);
}

TEST(ThreadPoolTest, WorkersRunOnTheStackAskedFor) {
  constexpr size_t kStack = size_t{512} << 10;
  ThreadPool pool(3, kStack);
  std::vector<std::future<size_t>> stacks;
  for (int i = 0; i < 6; ++i) stacks.push_back(pool.ExecuteAsync([] { return CurrentStackBytes(); }));
  for (auto& stack : stacks) {
    const size_t bytes = stack.get();
    EXPECT_GE(bytes, kStack);
    EXPECT_LT(bytes, kStack + (size_t{64} << 10));
  }
}
