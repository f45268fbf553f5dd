#include "server/compaction/DeferredCompactionService.h"
#include "server/compaction/tests/CompactionTestSupport.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/CloudStorageExceoption.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using QorCore::DeferredCompactionService;
using QorCore::DeferredCompactionServiceConfiguration;
using QorTest::CompactionEnvironment;
using QorTest::FakeClock;
using QorTest::LogCapture;
using QorTest::NormalDatastoreId;
using QorTest::StoreDatastore;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

constexpr int64_t DeferredMs = FakeClock::kMs;

// Real-time bounds: generous, so that only a wrong result fails a test.
constexpr auto DeferredEventually = QorTest::kPatience;
// How long a check that something does NOT happen watches for it. Nothing
// signals "still waiting", so it can only let a fault slip by on a slow
// machine, never fail a correct build; what must hold is asserted without
// timing where the test can.
constexpr auto DeferredStillBlocked = 100ms;

// Holds compactions at their first step until opened.
class CompactionGate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A fake clock whose next wait can be made to throw, ending the thread that
// waits.
class FailingClock : public FakeClock {
 public:
  std::atomic<bool> FailNextWait{false};
  std::atomic<bool> Failed{false};

  void WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t deadline) override {
    if (FailNextWait.exchange(false)) {
      Failed = true;
      throw std::runtime_error("clock failure");
    }
    FakeClock::WaitUntil(condition, lock, deadline);
  }
};

class DeferredCompactionServiceTest : public testing::Test {
 protected:
  // Stores datastores 1..count whose records are all unreferenced (each is
  // deleted by its compaction) and queues them.
  void QueueDeletable(uint32_t first, uint32_t count) {
    std::vector<uint64_t> ids;
    for (uint32_t number = first; number < first + count; ++number) {
      StoreDatastore(*environment_.factory, *environment_.compressor, number, {0, 0});
      ids.push_back(NormalDatastoreId(number));
    }
    environment_.queue->EnqueueDatastores(ids);
  }

  size_t Deleted(uint32_t first, uint32_t count) {
    size_t deleted = 0;
    for (uint32_t number = first; number < first + count; ++number) {
      if (!environment_.factory->Exists(NormalDatastoreId(number))) ++deleted;
    }
    return deleted;
  }

  // Returns once the feeder has begun its first pause, so that the test's
  // clock moves count from there.
  std::unique_ptr<DeferredCompactionService> Start(uint32_t workers = 8, uint64_t capacity = 64) {
    auto service = std::make_unique<DeferredCompactionService>(
        DeferredCompactionServiceConfiguration{workers, capacity}, environment_.DeferredWiring(), clock_);
    EXPECT_TRUE(clock_.AdvanceAndSettle(0));
    return service;
  }

  CompactionEnvironment environment_;
  FailingClock clock_;
};

}  // namespace

TEST_F(DeferredCompactionServiceTest, TakesOneBatchPerSecondAndCompactsEachDatastoreOnce) {
  QueueDeletable(1, 20);
  auto service = Start();

  // The first second passes idle.
  ASSERT_TRUE(clock_.AdvanceAndSettle(999 * DeferredMs));
  EXPECT_EQ(environment_.queue->GetQueuedIds().size(), 20u);

  const std::vector<size_t> leftAfterEachSecond = {12, 4, 0};
  for (size_t second = 0; second < leftAfterEachSecond.size(); ++second) {
    ASSERT_TRUE(clock_.AdvanceAndSettle(second == 0 ? 1 * DeferredMs : 1000 * DeferredMs));
    EXPECT_EQ(environment_.queue->GetUnclaimedIds().size(), leftAfterEachSecond[second]) << "second " << second + 1;
    const size_t taken = 20 - leftAfterEachSecond[second];
    ASSERT_TRUE(QorTest::Eventually([&] { return Deleted(1, 20) == taken; })) << "second " << second + 1;
    // Entries leave the queue once their compaction is done, not when taken.
    const size_t left = leftAfterEachSecond[second];
    ASSERT_TRUE(QorTest::Eventually([&] { return environment_.queue->GetQueuedIds().size() == left; }))
        << "second " << second + 1;
  }
  service->Stop();

  for (uint32_t number = 1; number <= 20; ++number) {
    EXPECT_EQ(environment_.log->Count("notify " + std::to_string(NormalDatastoreId(number))), 1u) << number;
  }
  // The erased records' keys left the dedupe cache: two per datastore.
  EXPECT_EQ(environment_.dedupeCache->Deleted().size(), 40u);
}

TEST_F(DeferredCompactionServiceTest, AFailedCompactionGoesBackToTheQueueAndAMissingDatastoreDoesNot) {
  StoreDatastore(*environment_.factory, *environment_.compressor, 1, {1, 0});
  const uint64_t failing = NormalDatastoreId(1);
  const uint64_t missing = NormalDatastoreId(2);
  environment_.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
    if (operation == "EraseRecords") throw QorMisc::QorException(QorDataStructs::QorAzureStorageError, "blob");
  });
  environment_.queue->EnqueueDatastores({failing, missing});
  // The queue fails once before it hands the datastores out.
  std::atomic<int> dequeueFailures{1};
  environment_.queue->BeforeOperation = [&](const std::string& operation) {
    if (operation == "DequeDatastores" && dequeueFailures.fetch_sub(1) > 0) throw std::runtime_error("queue down");
  };
  LogCapture log;
  auto service = Start();

  ASSERT_TRUE(clock_.AdvanceAndSettle(1000 * DeferredMs));
  EXPECT_EQ(environment_.queue->GetQueuedIds().size(), 2u);
  ASSERT_TRUE(clock_.AdvanceAndSettle(1000 * DeferredMs));
  ASSERT_TRUE(QorTest::Eventually([&] { return environment_.queue->GetQueuedIds().size() == 1u; }));
  ASSERT_TRUE(
      QorTest::Eventually([&] { return environment_.log->Count("finished " + std::to_string(missing) + " 4") == 1; }));
  service->Stop();

  EXPECT_THAT(environment_.queue->GetQueuedIds(), ElementsAre(failing));
  // The failed erase kept its records: their keys stay in the dedupe cache.
  EXPECT_TRUE(environment_.dedupeCache->Deleted().empty());
  const auto records = log.Records();
  const auto returned = LogCapture::Find(records, "will return to global queue");
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].text, "Deferred compaction of DS " + std::to_string(failing) +
                                  " failed with error 58 and DS will return to global queue");
  EXPECT_EQ(returned[0].service, QorLogger::LogService::DeferredCompactionService);
  EXPECT_EQ(returned[0].functionName, "QorCore::DeferredCompactionService::CompactDatastore");
  const auto dequeue = LogCapture::Find(records, "DequeDatastores failed with STD exception");
  ASSERT_EQ(dequeue.size(), 1u);
  EXPECT_EQ(dequeue[0].functionName, "QorCore::DeferredCompactionService::DequeDatastoresLoop");
}

TEST_F(DeferredCompactionServiceTest, StopCompactsWhatWasAlreadyTaken) {
  QueueDeletable(1, 20);
  CompactionGate gate;
  environment_.interInstance->OnNotice = [&](uint64_t) { gate.Pass(); };
  auto service = Start();
  // Eight workers held at the gate, eight more datastores in the collection.
  ASSERT_TRUE(clock_.AdvanceAndSettle(1000 * DeferredMs));
  ASSERT_TRUE(clock_.AdvanceAndSettle(1000 * DeferredMs));
  // Taken entries stay queued until their compaction is done.
  ASSERT_EQ(environment_.queue->GetUnclaimedIds().size(), 4u);
  EXPECT_EQ(environment_.queue->GetQueuedIds().size(), 20u);

  // What Stop leaves is looked at the moment it returns: a Stop that did not
  // wait would return while the taken compactions are held at the gate,
  // which stays shut a moment so that such a Stop gets there first.
  auto stopped = std::async(std::launch::async, [&] {
    service->Stop();
    return Deleted(1, 16);
  });
  EXPECT_EQ(stopped.wait_for(DeferredStillBlocked), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(stopped.wait_for(DeferredEventually), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 16u) << "Stop returned before the compactions it had taken were done";

  EXPECT_EQ(Deleted(1, 16), 16u);
  EXPECT_EQ(Deleted(17, 4), 0u);
  EXPECT_EQ(environment_.queue->GetQueuedIds().size(), 4u);
  // A second Stop finds nothing to do.
  service->Stop();
}

TEST_F(DeferredCompactionServiceTest, StopHandsBackWhatTheFeederCouldNotAdd) {
  QueueDeletable(1, 10);
  CompactionGate gate;
  environment_.interInstance->OnNotice = [&](uint64_t) { gate.Pass(); };
  LogCapture log;
  auto service = Start(/*workers=*/2, /*capacity=*/1);
  // Both workers are held at the gate with datastores 1 and 2.
  ASSERT_TRUE(clock_.AdvanceAndSettle(1000 * DeferredMs));
  ASSERT_TRUE(QorTest::Eventually(
      [&] { return environment_.log->Count("notify " + std::to_string(NormalDatastoreId(2))) == 1; }));
  // Of the next batch, 3 and 4, only 3 fits into the collection.
  clock_.Advance(1000 * DeferredMs);
  ASSERT_TRUE(QorTest::Eventually([&] { return environment_.queue->GetUnclaimedIds().size() == 6u; }));

  auto stopped = std::async(std::launch::async, [&] { service->Stop(); });
  ASSERT_TRUE(QorTest::Eventually([&] { return environment_.queue->GetUnclaimedIds().size() == 7u; }));
  gate.Open();
  ASSERT_EQ(stopped.wait_for(DeferredEventually), std::future_status::ready);
  stopped.get();

  // What reached the collection was compacted before the workers ended; the
  // rest never left the queue.
  EXPECT_EQ(Deleted(1, 3), 3u);
  std::vector<uint64_t> expected;
  for (uint32_t number = 4; number <= 10; ++number) expected.push_back(NormalDatastoreId(number));
  auto queued = environment_.queue->GetQueuedIds();
  std::sort(queued.begin(), queued.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(queued, expected);
  const auto records = log.Records();
  const auto putBack = LogCapture::Find(records, "have been put back to global compaction queue");
  ASSERT_EQ(putBack.size(), 1u);
  EXPECT_EQ(putBack[0].text, "The following datastores have been put back to global compaction queue:\nDS " +
                                 std::to_string(NormalDatastoreId(4)) + ", ");
  EXPECT_EQ(putBack[0].severity, QorLogger::LogSeverity::Warning);
}

TEST_F(DeferredCompactionServiceTest, ForceCompactionEmptiesTheQueueOnTheCallingThreadThenRestarts) {
  QueueDeletable(1, 100);
  auto service = Start();
  std::mutex threadsMutex;
  std::vector<std::thread::id> threads;
  environment_.interInstance->OnNotice = [&](uint64_t) {
    std::lock_guard<std::mutex> lock(threadsMutex);
    threads.push_back(std::this_thread::get_id());
  };

  service->ForceCompaction();

  EXPECT_EQ(Deleted(1, 100), 100u);
  EXPECT_TRUE(environment_.queue->GetQueuedIds().empty());
  ASSERT_EQ(threads.size(), 100u);
  for (const auto& thread : threads) EXPECT_EQ(thread, std::this_thread::get_id());

  // With an empty queue it only stops and starts again; the workers run.
  service->ForceCompaction();
  ASSERT_TRUE(clock_.AdvanceAndSettle(0));
  QueueDeletable(101, 1);
  ASSERT_TRUE(clock_.AdvanceAndSettle(1000 * DeferredMs));
  EXPECT_TRUE(QorTest::Eventually([&] { return Deleted(101, 1) == 1u; }));
}

// A forced pass that could not compact a datastore does not answer as if it
// had: the others are compacted all the same, the failed one stays queued,
// and the caller hears the failure's code. A datastore found gone is no
// failure.
TEST_F(DeferredCompactionServiceTest, AForcedPassReportsADatastoreItCouldNotCompact) {
  QueueDeletable(1, 3);
  const uint64_t failing = NormalDatastoreId(2);
  const uint64_t missing = NormalDatastoreId(4);
  environment_.queue->EnqueueDatastores({missing});
  environment_.factory->SetBeforeOperation([&](const std::string& operation, uint64_t id) {
    if (operation == "Delete" && id == failing)
      throw QorMisc::QorException(QorDataStructs::QorAzureStorageError, "blob");
  });
  auto service = Start();

  uint64_t code = QorDataStructs::QorNoError;
  try {
    service->ForceCompaction();
  } catch (const QorMisc::QorException& e) {
    code = e.GetErrorCode();
  }
  EXPECT_EQ(code, QorDataStructs::QorAzureStorageError);

  EXPECT_EQ(Deleted(1, 1), 1u);
  EXPECT_EQ(Deleted(3, 1), 1u);
  EXPECT_TRUE(environment_.factory->Exists(failing));
  EXPECT_THAT(environment_.queue->GetQueuedIds(), ElementsAre(failing));

  // Once the datastore can be compacted, the next pass answers success.
  environment_.factory->SetBeforeOperation(nullptr);
  service->ForceCompaction();
  EXPECT_EQ(Deleted(2, 1), 1u);
  EXPECT_TRUE(environment_.queue->GetQueuedIds().empty());
  service->Stop();
}

TEST_F(DeferredCompactionServiceTest, ForceCompactionRestartsEvenWhenStoppingRaisesTheThreadsErrors) {
  auto service = Start();
  // The feeder dies of an error that escapes its loop.
  clock_.FailNextWait = true;
  ASSERT_TRUE(QorTest::Eventually([&] { return clock_.Failed.load(); }));

  EXPECT_THROW(service->ForceCompaction(), QorMisc::AggregateException);

  // Background compaction is back.
  ASSERT_TRUE(clock_.AdvanceAndSettle(0));
  QueueDeletable(1, 1);
  ASSERT_TRUE(clock_.AdvanceAndSettle(1000 * DeferredMs));
  EXPECT_TRUE(QorTest::Eventually([&] { return Deleted(1, 1) == 1u; }));
  service->Stop();
}

TEST_F(DeferredCompactionServiceTest, AStorageRefusalOfTheQueueIsLoggedWithItsStatusAndTheFeederGoesOn) {
  QueueDeletable(1, 2);
  std::atomic<int> refusals{1};
  environment_.queue->BeforeOperation = [&](const std::string& operation) {
    if (operation == "DequeDatastores" && refusals.fetch_sub(1) > 0) {
      throw QorMisc::CloudStorageExceoption("DequeDatastores failed", 503, "ServerBusy", "busy");
    }
  };
  LogCapture log;
  auto service = Start();

  ASSERT_TRUE(clock_.AdvanceAndSettle(1000 * DeferredMs));
  EXPECT_EQ(environment_.queue->GetQueuedIds().size(), 2u);
  ASSERT_TRUE(clock_.AdvanceAndSettle(1000 * DeferredMs));
  ASSERT_TRUE(QorTest::Eventually([&] { return Deleted(1, 2) == 2u; }));
  service->Stop();

  const auto records = log.Records();
  const auto refused = LogCapture::Find(records, "DequeDatastores failed with storage exception result 503");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].service, QorLogger::LogService::DeferredCompactionService);
  EXPECT_TRUE(LogCapture::Find(records, "DequeDatastores failed with STD exception").empty());
}
