/*
 * Drives named sync points, which a test can count, hold or hook while other code runs through
 * them. A small step bumps a counter between two such points, so the counter shows on which side
 * of a held point its threads are. The tests arm or hold points through a scoped controller, run
 * the step, often on threads of their own, and compare hit counts with the counter. A point has to
 * be armed before it is waited for, and a held thread can be joined only after a release or the
 * end of the controller's scope.
 */
#include "server/foundation/errors/Assert.h"
#include "server/foundation/util/SyncPoint.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A step of "production" code with two points.
void SyncPointTestStep(std::atomic<int>& passed) {
  QOR_SYNC_POINT("SyncPointTest::Before");
  passed.fetch_add(1);
  QOR_SYNC_POINT("SyncPointTest::After");
}

}  // namespace

TEST(SyncPointTest, NothingIsArmedOutsideATestsScope) {
  {
    QorTest::SyncPoints points;
    points.Arm("SyncPointTest::Before");
    EXPECT_TRUE(QorMisc::SyncPoint::AnyArmed());
  }
  // The query is static and names no controller, so a point left armed by the closed scope would
  // show up here and reach into later tests.
  EXPECT_FALSE(QorMisc::SyncPoint::AnyArmed());
  std::atomic<int> passed{0};
  SyncPointTestStep(passed);
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(QorMisc::SyncPoint::Hits("SyncPointTest::Before"), 0u);
}

TEST(SyncPointTest, CountsTheHitsOfArmedPointsOnly) {
  QorTest::SyncPoints points;
  points.Arm("SyncPointTest::Before");
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) SyncPointTestStep(passed);
    });
  }
  // Four threads of 25 steps make 100 hits. The last hit may be counted while its thread is still
  // inside the step, so the threads are joined before the locals go.
  EXPECT_TRUE(points.WaitUntilReached("SyncPointTest::Before", 100));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(points.Hits("SyncPointTest::Before"), 100u);
  EXPECT_EQ(points.Hits("SyncPointTest::After"), 0u) << "not armed";
  // A count that is never reached ends with the patience, as false.
  EXPECT_FALSE(points.WaitUntilReached("SyncPointTest::Before", 101, std::chrono::milliseconds(1)));
  // Arming again keeps the count.
  points.Arm("SyncPointTest::Before");
  EXPECT_EQ(points.Hits("SyncPointTest::Before"), 100u);
}

TEST(SyncPointTest, WaitingForAPointThatIsNotArmedIsAMistake) {
  QorTest::SyncPoints points;
  // Arming done by other tests ended with their scopes, so the point is unknown to this one.
  EXPECT_THROW(points.WaitUntilReached("SyncPointTest::Before", 1, std::chrono::milliseconds(1)),
               AssertionFailedException);
}

TEST(SyncPointTest, AHeldPointKeepsItsThreadsUntilReleased) {
  QorTest::SyncPoints points;
  points.Hold("SyncPointTest::Before");
  points.Arm("SyncPointTest::After");
  std::atomic<int> passed{0};
  std::thread first([&] { SyncPointTestStep(passed); });
  std::thread second([&] { SyncPointTestStep(passed); });
  EXPECT_TRUE(points.WaitUntilReached("SyncPointTest::Before", 2));
  // Both are parked inside the point: neither can have passed it.
  EXPECT_EQ(passed.load(), 0);
  points.Release("SyncPointTest::Before");
  first.join();
  second.join();
  EXPECT_EQ(passed.load(), 2);
  EXPECT_EQ(points.Hits("SyncPointTest::After"), 2u);
  // Released, the point stays armed and lets later threads pass.
  SyncPointTestStep(passed);
  EXPECT_EQ(points.Hits("SyncPointTest::Before"), 3u);
}

TEST(SyncPointTest, AThreadHeldBeforeAReleaseGoesEvenWhenThePointHoldsAgain) {
  QorTest::SyncPoints points;
  points.Hold("SyncPointTest::Before");
  std::atomic<int> passed{0};
  std::thread early([&] { SyncPointTestStep(passed); });
  EXPECT_TRUE(points.WaitUntilReached("SyncPointTest::Before", 1));
  points.Release("SyncPointTest::Before");
  // The hold may be back before the early thread has woken. Its join returns only if a release
  // frees the threads already held, whatever the point does next.
  points.Hold("SyncPointTest::Before");
  early.join();
  EXPECT_EQ(passed.load(), 1);

  std::thread late([&] { SyncPointTestStep(passed); });
  // The count runs on across the release and the new hold: the early thread made hit 1, so the
  // late one makes hit 2.
  EXPECT_TRUE(points.WaitUntilReached("SyncPointTest::Before", 2));
  EXPECT_EQ(passed.load(), 1);
  points.Release("SyncPointTest::Before");
  late.join();
  EXPECT_EQ(passed.load(), 2);
}

TEST(SyncPointTest, TheEndOfATestsScopeLetsHeldThreadsGo) {
  std::atomic<int> passed{0};
  // Declared outside the inner scope because the join must come after the controller has gone;
  // joining inside would wait on a thread still held.
  std::optional<std::thread> held;
  {
    QorTest::SyncPoints points;
    points.Hold("SyncPointTest::After");
    held.emplace([&] { SyncPointTestStep(passed); });
    EXPECT_TRUE(points.WaitUntilReached("SyncPointTest::After", 1));
    // An assertion failing here would leave the scope the same way.
  }
  held->join();
  EXPECT_EQ(passed.load(), 1);
}

TEST(SyncPointTest, ACallbackRunsOnTheReachingThreadBeforeItIsHeld) {
  QorTest::SyncPoints points;
  std::promise<std::thread::id> where;
  std::atomic<int> calls{0};
  points.Hold("SyncPointTest::After");
  points.SetCallback("SyncPointTest::After", [&] {
    // Only the first call sets the promise, since a second set_value would throw.
    if (calls.fetch_add(1) == 0) where.set_value(std::this_thread::get_id());
    // A callback may steer the points itself: this one lets its thread on.
    points.Release("SyncPointTest::After");
  });
  std::atomic<int> passed{0};
  std::thread worker([&] { SyncPointTestStep(passed); });
  // Read before the join, as a joined std::thread no longer reports its id.
  const auto id = worker.get_id();
  worker.join();
  EXPECT_EQ(where.get_future().get(), id);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(points.Hits("SyncPointTest::After"), 1u);

  // An empty callback removes it; the point stays armed.
  points.SetCallback("SyncPointTest::After", {});
  SyncPointTestStep(passed);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(points.Hits("SyncPointTest::After"), 2u);
}
