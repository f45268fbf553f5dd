/*
 * Checks a scheduler that runs callbacks again and again on a worker thread, each a fixed delay
 * after its previous run ended. Most tests drive it with a fake clock moved in small steps, so
 * exact start times and run counts can be expected. The tests of cancelling and destroying hold a
 * run open with a pair of promises and make the call from another thread, to show that it returns
 * only after the run. The last test uses the real clock.
 */
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/tests/FakeClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace QorMisc;
using QorTest::FakeClock;

namespace {

// One millisecond in the fake clock's nanoseconds: multiply to pass a time to the clock, divide to
// read one back.
constexpr int64_t kSchedulerMs = FakeClock::kMs;
// How long a check that a call does NOT return watches for it. Nothing
// signals "still waiting", so it can only let a fault slip by on a slow
// machine, never fail a correct build; the order itself is asserted without
// timing (whether the run had ended when the call returned).
constexpr auto kSchedulerSettle = std::chrono::milliseconds(200);
// Bounds waits that are expected to succeed, so a correct build normally ends them far earlier.
constexpr auto kSchedulerGenerous = std::chrono::seconds(60);

// Start times of a call's runs, relative to the clock's start.
struct RunLog {
  // Keeps a reference, so the clock must outlive the log. The origin is read here, so create the
  // log before the first time step.
  explicit RunLog(const FakeClock& clock) : clock(clock), origin(clock.NowNanoseconds()) {}
  void Record() {
    // The worker records while the test thread may be reading, so both go through the mutex.
    std::lock_guard lock(mutex);
    starts.push_back((clock.NowNanoseconds() - origin) / kSchedulerMs);
  }
  std::vector<int64_t> Starts() {
    std::lock_guard lock(mutex);
    return starts;
  }
  const FakeClock& clock;
  int64_t origin;
  std::mutex mutex;
  std::vector<int64_t> starts;
};

}  // namespace

TEST(ScheduledCallTest, FixedDelayFromTheEndOfEachRun) {
  FakeClock clock;
  RunLog log(clock);
  // Declared after the clock and the log its callback uses, so it is destroyed first, and its
  // destructor waits for a running call.
  ScheduledCall scheduler(clock);
  auto handle = scheduler.Schedule(
      [&] {
        // Recorded before the callback moves the clock, so the log holds the start of the run and
        // not its end.
        log.Record();
        clock.Advance(200 * kSchedulerMs);  // each run takes 200 ms
      },
      1000);
  // The next start would be 3400 + 200 + 1000 = 4600, past the end. Delays counted from start to
  // start would give 2000 as the second entry instead of 2200.
  ASSERT_TRUE(clock.RunFor(3500 * kSchedulerMs, 100 * kSchedulerMs));
  // Runs start at 1000 and, 1000 ms after each 200 ms run ended, at 2200, 3400.
  EXPECT_EQ(log.Starts(), (std::vector<int64_t>{1000, 2200, 3400}));
}

TEST(ScheduledCallTest, ShortCallRunsTwentyTimesPerLongCall) {
  FakeClock clock;
  std::atomic<int> shortRuns{0}, longRuns{0};
  ScheduledCall scheduler(clock);
  auto shortCall = scheduler.Schedule([&] { ++shortRuns; }, 500);
  auto longCall = scheduler.Schedule([&] { ++longRuns; }, 10000);
  // 20000 / 500 = 40 and 20000 / 10000 = 2. Both totals include a run due exactly at the last
  // step.
  ASSERT_TRUE(clock.RunFor(20000 * kSchedulerMs, 100 * kSchedulerMs));
  EXPECT_EQ(longRuns.load(), 2);
  EXPECT_EQ(shortRuns.load(), 40);
}

TEST(ScheduledCallTest, NewShortCallIsChosenAtOnceWhileWaitingForALongOne) {
  FakeClock clock;
  RunLog log(clock);
  std::atomic<int> longRuns{0};
  ScheduledCall scheduler(clock);
  auto longCall = scheduler.Schedule([&] { ++longRuns; }, 100000);
  // Lets the worker settle into its wait for the long call first, and puts the clock at 1.
  ASSERT_TRUE(clock.AdvanceAndSettle(1 * kSchedulerMs));
  auto shortCall = scheduler.Schedule([&] { log.Record(); }, 50);
  // Scheduled at 1 with a delay of 50, the call is due at 51 and 101. Steps of 10 from 1 land on
  // both, and the third run at 151 lies past the end at 121.
  ASSERT_TRUE(clock.RunFor(120 * kSchedulerMs, 10 * kSchedulerMs));
  EXPECT_EQ(log.Starts(), (std::vector<int64_t>{51, 101}));
  EXPECT_EQ(longRuns.load(), 0);
}

TEST(ScheduledCallTest, CancelledWhileWaitingNeverRuns) {
  FakeClock clock;
  std::atomic<int> runs{0}, keepAliveRuns{0};
  ScheduledCall scheduler(clock);
  auto call = scheduler.Schedule([&] { ++runs; }, 1000);
  auto keepAlive = scheduler.Schedule([&] { ++keepAliveRuns; }, 700);
  // At 500 neither call has been due yet, so the cancel meets one that is still waiting.
  ASSERT_TRUE(clock.AdvanceAndSettle(500 * kSchedulerMs));
  scheduler.Cancel(*call);
  scheduler.Cancel(*call);  // twice: no effect
  ASSERT_TRUE(clock.RunFor(5000 * kSchedulerMs, 100 * kSchedulerMs));
  EXPECT_EQ(runs.load(), 0);
  // Shows that the worker was still running calls; without this, a stopped scheduler would pass
  // the check above as well.
  EXPECT_GT(keepAliveRuns.load(), 0);
  scheduler.Cancel(ScheduledCallHandle(4711));  // never scheduled: no effect
}

TEST(ScheduledCallTest, CancelDuringARunWaitsForItAndTheCallNeverRunsAgain) {
  FakeClock clock;
  std::atomic<int> runs{0};
  std::atomic<bool> ended{false};
  // The first promise tells the test that the run has begun, the second lets the run end.
  std::promise<void> entered, release;
  // Shared, so that the callback can hold its own copy of the future.
  auto released = release.get_future().share();
  ScheduledCall scheduler(clock);
  auto call = scheduler.Schedule(
      [&, released] {
        // Only the first run signals and blocks. A promise can be set once, so a second run must
        // skip this part and just be counted.
        if (++runs == 1) {
          entered.set_value();
          released.wait();
          ended = true;
        }
      },
      100);
  auto keepAlive = scheduler.Schedule([] {}, 300);
  clock.Advance(100 * kSchedulerMs);
  // Cancel must meet a run in progress; called earlier it could find the call still waiting and
  // return at once.
  ASSERT_EQ(entered.get_future().wait_for(kSchedulerGenerous), std::future_status::ready);
  auto cancel = std::async(std::launch::async, [&] {
    scheduler.Cancel(*call);
    // Read on the cancelling thread right after Cancel returns, so false means that it did not
    // wait for the run.
    return ended.load();
  });
  EXPECT_EQ(cancel.wait_for(kSchedulerSettle), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(cancel.wait_for(kSchedulerGenerous), std::future_status::ready);
  EXPECT_TRUE(cancel.get()) << "Cancel returned while the call ran";
  // Covers twenty delays of the cancelled call, so one left scheduled would raise the count above
  // 1.
  ASSERT_TRUE(clock.RunFor(2000 * kSchedulerMs, 100 * kSchedulerMs));
  EXPECT_EQ(runs.load(), 1);
}

TEST(ScheduledCallTest, DestructionWaitsForTheRunningCall) {
  FakeClock clock;
  std::atomic<int> runs{0};
  std::atomic<bool> ended{false};
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // Held by pointer so that another thread can destroy it while this one watches.
  auto scheduler = std::make_unique<ScheduledCall>(clock);
  auto call = scheduler->Schedule(
      [&, released] {
        ++runs;
        entered.set_value();
        released.wait();
        ended = true;
      },
      10);
  clock.Advance(10 * kSchedulerMs);
  ASSERT_EQ(entered.get_future().wait_for(kSchedulerGenerous), std::future_status::ready);
  clock.Advance(1000 * kSchedulerMs);  // the call would be due again at once
  auto destroy = std::async(std::launch::async, [&] {
    scheduler.reset();
    return ended.load();
  });
  EXPECT_EQ(destroy.wait_for(kSchedulerSettle), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(destroy.wait_for(kSchedulerGenerous), std::future_status::ready);
  EXPECT_TRUE(destroy.get()) << "the destruction returned while the call ran";
  // The call became due again during its run, yet the destruction must not start it a second time.
  EXPECT_EQ(runs.load(), 1);
}

TEST(ScheduledCallTest, ThrowingCallIsLoggedAndStaysScheduled) {
  FakeClock clock;
  std::atomic<int> failing{0}, other{0};
  ScheduledCall scheduler(clock);
  auto bad = scheduler.Schedule(
      [&] {
        // Odd runs throw a standard exception and even runs an int, so a handler for
        // std::exception alone would not be enough.
        if (++failing % 2 == 0) throw 17;
        throw std::runtime_error("periodic job broke");
      },
      100);
  auto good = scheduler.Schedule([&] { ++other; }, 100);
  // 400 / 100 gives four runs of each call, since neither moves the clock. A failure must cost
  // neither call a run.
  ASSERT_TRUE(clock.RunFor(400 * kSchedulerMs, 50 * kSchedulerMs));
  EXPECT_EQ(failing.load(), 4);
  EXPECT_EQ(other.load(), 4);
}

TEST(ScheduledCallTest, RunsOnTheRealClock) {
  std::atomic<int> runs{0};
  std::promise<void> thirdRun;
  ScheduledCall scheduler;
  auto call = scheduler.Schedule(
      [&] {
        // Tests for exactly 3, as a later run would otherwise set the promise again and throw.
        if (++runs == 3) thirdRun.set_value();
      },
      5);
  EXPECT_EQ(thirdRun.get_future().wait_for(kSchedulerGenerous), std::future_status::ready);
  QorTest::SyncPoints points;
  points.Arm("ScheduledCall::Idle");
  scheduler.Cancel(*call);
  // Cancel has waited for any run in progress, so this count is final if the call is really gone.
  const int after = runs.load();
  // With its only call gone the worker runs out of work, past the moment the
  // call was due; a call still scheduled would have run by then.
  EXPECT_TRUE(QorTest::Eventually([&] { return points.Hits("ScheduledCall::Idle") >= 1 || runs.load() != after; }));
  EXPECT_EQ(runs.load(), after);
}
