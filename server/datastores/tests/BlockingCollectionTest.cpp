/*
 * Exercises the blocking collection from one thread for order, capacity and completion, and from
 * several for blocking and wake-ups. The threaded tests start a call with std::async, use
 * CollectionParked to see it reach a named sync point, then make the change that should release it
 * and wait for the future within a time limit. Sync points are armed before the call starts, so
 * that its wait is counted.
 */
#include "server/datastores/collections/BlockingCollection.h"
#include "server/foundation/errors/AggregateException.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using QorMisc::BlockingCollection;
using QorMisc::BlockingCollectionAddingCompletedException;
using QorMisc::BlockingCollectionCompletedException;
using namespace std::chrono_literals;

namespace {

// How long a call that must return is given; far beyond any scheduling delay.
constexpr auto CollectionReturns = QorTest::kPatience;

// True when `task` has parked at its wait: `point` has been reached `hits`
// times, and the task has not (wrongly) returned.
template <typename Task>
bool CollectionParked(QorTest::SyncPoints& points, const char* point, uint64_t hits, Task& task) {
  // A zero timeout only polls. A deferred task would never report ready, so the tasks passed in
  // are launched with std::launch::async.
  const auto returned = [&] { return task.wait_for(0s) == std::future_status::ready; };
  // An early return also ends the polling, so a call that fails to block is reported at once
  // instead of after the full patience.
  EXPECT_TRUE(QorTest::Eventually([&] { return points.Hits(point) >= hits || returned(); })) << point;
  return !returned();
}

}  // namespace

TEST(BlockingCollectionTest, ItemsLeaveInTheOrderTheyCame) {
  BlockingCollection<int> collection(0);
  for (int i = 0; i < 100; ++i) collection.Add(i);
  for (int i = 0; i < 100; ++i) {
    // Starts at -1 because the first expected item is 0, which an untouched variable could
    // otherwise match.
    int item = -1;
    collection.Take(item);
    EXPECT_EQ(item, i);
  }
}

TEST(BlockingCollectionTest, AFullCollectionBlocksAddUntilATake) {
  QorTest::SyncPoints points;
  points.Arm("BlockingCollection::AddWaits");
  BlockingCollection<int> collection(2);
  collection.Add(1);
  collection.Add(2);
  // The future is declared after the collection and the sync points, so it is destroyed first. The
  // destructor of a std::async future waits for its task, which therefore never outlives what it
  // references.
  auto third = std::async(std::launch::async, [&] { collection.Add(3); });
  EXPECT_TRUE(CollectionParked(points, "BlockingCollection::AddWaits", 1, third));

  int item = 0;
  collection.Take(item);
  EXPECT_EQ(item, 1);
  // Checked before get(), which has no time limit and would hang the test if the producer stayed
  // blocked.
  ASSERT_EQ(third.wait_for(CollectionReturns), std::future_status::ready);
  third.get();
  // Two items were stored, one was taken and the blocked one went in, so the count is back at the
  // capacity of 2.
  EXPECT_EQ(collection.Count(), 2u);
}

TEST(BlockingCollectionTest, CapacityZeroNeverBlocksAdd) {
  BlockingCollection<int> collection(0);
  for (int i = 0; i < 10'000; ++i) collection.Add(i);
  EXPECT_EQ(collection.Count(), 10'000u);
}

TEST(BlockingCollectionTest, AfterCompleteAddingTakesDrainThenFail) {
  BlockingCollection<int> collection(5);
  for (int i = 1; i <= 3; ++i) collection.Add(i);
  collection.CompleteAdding();
  EXPECT_TRUE(collection.IsAddingCompleted());
  // Adding has ended but three items remain, and completion needs both an end to adding and an
  // empty collection.
  EXPECT_FALSE(collection.IsCompleted());

  try {
    collection.Add(4);
    FAIL() << "no exception";
  } catch (const BlockingCollectionAddingCompletedException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorBlockingCollectionAddingCompleted);
    EXPECT_STREQ(e.what(), "Adding to blocking collection has been completed");
  }
  for (int i = 1; i <= 3; ++i) {
    int item = 0;
    collection.Take(item);
    EXPECT_EQ(item, i);
  }
  EXPECT_TRUE(collection.IsCompleted());
  try {
    int item = 0;
    collection.Take(item);
    FAIL() << "no exception";
  } catch (const BlockingCollectionCompletedException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorBlockingCollectionCompleted);
    EXPECT_STREQ(e.what(), "Blocking collection has been completed");
  }
}

TEST(BlockingCollectionTest, ExceptionsAreCapturedAsTheirOwnClass) {
  const BlockingCollectionAddingCompletedException adding;
  const BlockingCollectionCompletedException completed;
  const auto addingCopy = QorMisc::ToQorException(std::make_exception_ptr(adding));
  const auto completedCopy = QorMisc::ToQorException(std::make_exception_ptr(completed));
  // The cast succeeds only if the conversion kept the dynamic type; a copy sliced to the base
  // class would give null here.
  EXPECT_NE(dynamic_cast<BlockingCollectionAddingCompletedException*>(addingCopy.get()), nullptr);
  EXPECT_NE(dynamic_cast<BlockingCollectionCompletedException*>(completedCopy.get()), nullptr);
  EXPECT_EQ(completedCopy->GetErrorCode(), QorDataStructs::QorBlockingCollectionCompleted);
}

TEST(BlockingCollectionTest, CompleteAddingReleasesBlockedCallers) {
  QorTest::SyncPoints points;
  points.Arm("BlockingCollection::TakeWaits");
  points.Arm("BlockingCollection::AddWaits");
  // Two collections are needed because one cannot be empty and full at once: the first blocks a
  // consumer, the second, filled to its capacity of 1, blocks a producer.
  BlockingCollection<int> empty(1);
  auto take = std::async(std::launch::async, [&] {
    int item = 0;
    empty.Take(item);
  });
  BlockingCollection<int> full(1);
  full.Add(1);
  auto add = std::async(std::launch::async, [&] { full.Add(2); });
  EXPECT_TRUE(CollectionParked(points, "BlockingCollection::TakeWaits", 1, take));
  EXPECT_TRUE(CollectionParked(points, "BlockingCollection::AddWaits", 1, add));

  empty.CompleteAdding();
  full.CompleteAdding();
  ASSERT_EQ(take.wait_for(CollectionReturns), std::future_status::ready);
  ASSERT_EQ(add.wait_for(CollectionReturns), std::future_status::ready);
  // get() rethrows what the call threw on its own thread. The consumer and the producer must each
  // receive the exception of their own side.
  EXPECT_THROW(take.get(), BlockingCollectionCompletedException);
  EXPECT_THROW(add.get(), BlockingCollectionAddingCompletedException);
}

TEST(BlockingCollectionTest, ResetCompletedMakesTheCollectionUsableAgain) {
  QorTest::SyncPoints points;
  points.Arm("BlockingCollection::TakeWaits");
  BlockingCollection<int> collection(1);
  collection.CompleteAdding();
  collection.ResetCompleted();
  EXPECT_FALSE(collection.IsAddingCompleted());
  collection.Add(1);
  int item = 0;
  // Empties the collection again, so that the next take has to wait. If the completed state had
  // survived the reset, that take would throw instead of parking.
  collection.Take(item);
  auto take = std::async(std::launch::async, [&] {
    int taken = 0;
    collection.Take(taken);
    return taken;
  });
  EXPECT_TRUE(CollectionParked(points, "BlockingCollection::TakeWaits", 1, take));
  collection.Add(7);
  ASSERT_EQ(take.wait_for(CollectionReturns), std::future_status::ready);
  EXPECT_EQ(take.get(), 7);
}

TEST(BlockingCollectionTest, WaitUntilCompletedWaitsForTheLastTake) {
  QorTest::SyncPoints points;
  points.Arm("BlockingCollection::CompletionWaits");
  BlockingCollection<int> collection(0);
  collection.Add(1);
  collection.Add(2);
  auto wait = std::async(std::launch::async, [&] { collection.WaitUntilCompleted(); });

  // Two items are still stored, so this alone must not release the waiter. The first take leaves
  // one item and the second leaves none, which completes the collection.
  collection.CompleteAdding();
  int item = 0;
  // The take wakes a parked waiter, or the waiter starts after it: either way
  // it looks once more after this count and must wait for the last take.
  const uint64_t looked = points.Hits("BlockingCollection::CompletionWaits");
  collection.Take(item);
  EXPECT_TRUE(CollectionParked(points, "BlockingCollection::CompletionWaits", looked + 1, wait));
  collection.Take(item);
  EXPECT_EQ(wait.wait_for(CollectionReturns), std::future_status::ready);
}

TEST(BlockingCollectionTest, AWaiterForCompletionDoesNotSwallowTheWakeUpOfAProducer) {
  // A producer blocked on a full collection and a completion waiter share the
  // "not full" condition; a take must wake the producer whoever else waits.
  for (int round = 0; round < 20; ++round) {
    QorTest::SyncPoints points;
    points.Arm("BlockingCollection::CompletionWaits");
    points.Arm("BlockingCollection::AddWaits");
    BlockingCollection<int> collection(1);
    // Item 0 fills the single place, which blocks the producer, and also keeps the collection from
    // being completed, which holds the waiter.
    collection.Add(0);
    auto wait = std::async(std::launch::async, [&] { collection.WaitUntilCompleted(); });
    auto add = std::async(std::launch::async, [&] { collection.Add(1); });
    // Both park on "not full" before the take.
    EXPECT_TRUE(CollectionParked(points, "BlockingCollection::CompletionWaits", 1, wait));
    EXPECT_TRUE(CollectionParked(points, "BlockingCollection::AddWaits", 1, add));
    int item = -1;
    collection.Take(item);
    // FAIL returns from the test, and the futures' destructors then wait for their tasks. Adding
    // is completed first so that a stuck producer ends and the failure is reported rather than
    // turned into a hang.
    if (add.wait_for(CollectionReturns) != std::future_status::ready) {
      collection.CompleteAdding();  // lets the stuck producer go
      FAIL() << "the producer stayed blocked in round " << round;
    }
    // Comes after the producer has finished, since completing earlier could make its add throw.
    // Taking item 1 then empties the collection and releases the completion waiter.
    collection.CompleteAdding();
    collection.Take(item);
    EXPECT_EQ(item, 1);
    ASSERT_EQ(wait.wait_for(CollectionReturns), std::future_status::ready);
  }
}

TEST(BlockingCollectionTest, ManyProducersAndConsumersLoseNothing) {
  // A capacity of 4 is tiny against the 6000 items sent through, so producers have to wait for
  // consumers again and again.
  BlockingCollection<std::shared_ptr<int>> collection(4);
  constexpr int PerProducer = 2000;
  std::atomic<long long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        std::shared_ptr<int> item;
        try {
          collection.Take(item);
        } catch (const BlockingCollectionCompletedException&) {
          // The completion exception is the consumer's normal way out. It arrives only once the
          // collection is drained, so no stored item is left behind.
          return;
        }
        sum += *item;
        ++taken;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= PerProducer; ++i) collection.Add(std::make_shared<int>(i));
    });
  }
  // Producers must finish before adding is completed: a later add would throw, and an exception
  // that escapes a std::thread ends the process.
  for (auto& producer : producers) producer.join();
  collection.CompleteAdding();
  collection.WaitUntilCompleted();
  // The totals are read only after this join, because a consumer may have taken the last item
  // without having added it to the sum yet.
  for (auto& consumer : consumers) consumer.join();
  EXPECT_EQ(taken.load(), 3 * PerProducer);
  // Each producer sends 1 to 2000, which adds up to 2,001,000, so three give 6,003,000. A lost
  // item lowers the sum, and a duplicated one raises it.
  EXPECT_EQ(sum.load(), 3LL * PerProducer * (PerProducer + 1) / 2);
}
