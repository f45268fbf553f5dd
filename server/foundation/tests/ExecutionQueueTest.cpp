/*
 * Exercises a queue that runs at most a fixed number of work items at once, hands results or
 * failures to callbacks, and feeds the log, the activity monitor and the statistics. Gates holds
 * processors at chosen points and records their starts; Answers collects what the callbacks
 * deliver; armed sync points tell when the queue has reached a given step. Tests steer the threads
 * through these instead of sleeping. Helpers that processors and callbacks refer to are declared
 * before the queue, because its destructor joins the pool that still uses them.
 */
#include "server/foundation/concurrency/ExecutionQueue.h"
#include "server/foundation/concurrency/ItemTypeToLogService.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/tests/FakeClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyncPoints.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/uuid/entropy_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeindex>
#include <typeinfo>

using namespace QorMisc;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace QorQueueTestItems {

// A work item of type `type` that names itself by `id`.
class TestItem : public ExecutionQueueItem {
 public:
  // The type selects the log service that failures are logged under and the statistics record that
  // is counted; 2 belongs to DataWritingService.
  TestItem(int id, uint32_t type = 2) : id(id), type(type) {}
  uint64_t ElementsCount() const override { return 1; }
  uint32_t ElementWeight() const override { return 8; }
  uint32_t ItemType() const override { return type; }
  int id;
  uint32_t type;
};

// Kept with TestItem in a named namespace, since the qualified names of both are part of the
// function name expected in the log.
struct TestResult {
  int id;
};

// A failure with data of its own, which a copy through the base would lose.
class TestFailure : public InvalidOperationException {
 public:
  // The code 61 differs from the 60 thrown by other cases, so the two can't be mistaken for each
  // other.
  explicit TestFailure(int detail) : InvalidOperationException("test failure", 61), detail(detail) {}
  int detail;
};

}  // namespace QorQueueTestItems

namespace {

using QorQueueTestItems::TestFailure;
using QorQueueTestItems::TestItem;
using QorQueueTestItems::TestResult;
using Queue = ExecutionQueue<TestItem, TestResult>;

// An upper bound that matters just when something hangs; a passing run doesn't wait it out.
constexpr auto kGenerous = std::chrono::seconds(60);

// Per-item gates the test opens, and what the items saw.
class Gates {
 public:
  void Open(int id) {
    std::lock_guard lock(mutex_);
    // The gate stays open, so it makes no difference whether the item arrives before or after this
    // call.
    open_[id] = true;
    changed_.notify_all();
  }
  void OpenAll() {
    std::lock_guard lock(mutex_);
    all_ = true;
    changed_.notify_all();
  }
  // Run by item `id`'s processor.
  void Pass(int id) {
    // Records the start before waiting, so WaitStarted can see an item that is still stuck at its
    // gate. The wait gives the mutex up, which lets several items be held here together.
    std::unique_lock lock(mutex_);
    started_.push_back(id);
    // Raised under the mutex right after the count, so a moment with one item too many can't go
    // unrecorded.
    peak_ = std::max(peak_, ++running_);
    changed_.notify_all();
    // The outcome is ignored: an item whose wait ends without its gate opening still finishes and
    // frees its slot. Looking up an unknown id adds it as closed.
    QorTest::WaitFor(changed_, lock, [&] { return all_ || open_[id]; });
    --running_;
  }
  bool WaitStarted(size_t count) {
    std::unique_lock lock(mutex_);
    // Counts starts since the beginning, not the items running now, so the number to wait for
    // keeps growing within a test.
    return QorTest::WaitFor(changed_, lock, [&] { return started_.size() >= count; });
  }
  std::vector<int> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int Peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, bool> open_;
  bool all_ = false;
  // In order of arrival and never shortened, which makes it a record of the start order.
  std::vector<int> started_;
  int running_ = 0;
  int peak_ = 0;
};

// Collects callbacks: id -> (result id or -1, error).
class Answers {
 public:
  // The callback keeps a pointer to this object, so Answers has to outlive the queue that calls
  // it.
  Queue::Callback For(int id) {
    return [this, id](std::shared_ptr<TestResult> result, std::exception_ptr error) {
      std::lock_guard lock(mutex_);
      // A null result is stored as -1, which no test uses as an id. A second answer for the same
      // id would overwrite the first but still raise the count, so the count can reveal it.
      answers_[id] = {result ? result->id : -1, std::move(error)};
      ++count_;
      changed_.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return QorTest::WaitFor(changed_, lock, [&] { return count_ >= count; });
  }
  std::pair<int, std::exception_ptr> Of(int id) {
    std::lock_guard lock(mutex_);
    // at() throws for an id without an answer, so a missing callback fails the test rather than
    // reading as an empty one.
    return answers_.at(id);
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::pair<int, std::exception_ptr>> answers_;
  size_t count_ = 0;
};

// Rethrows `error` and hands the exception to `check`; fails when `error`
// holds no std::exception.
void QueueExpectFailure(const std::exception_ptr& error, const std::function<void(const std::exception&)>& check) {
  // Leaves just this helper when it fails; the test goes on with its next check.
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    check(e);
  } catch (...) {
    ADD_FAILURE() << "no std::exception";
  }
}

// Answers with the item's own id, so a result delivered to the wrong callback is noticed.
Queue::Processor Echo() {
  return [](const TestItem& item) { return std::make_shared<TestResult>(TestResult{item.id}); };
}

}  // namespace

TEST(ExecutionQueueTest, AtMostSizeItemsRunAndTheOthersStartInPushOrder) {
  QorTest::SyncPoints points;
  // Armed before the first Push, so that no dispatch goes uncounted.
  points.Arm("ExecutionQueue::ItemDispatched");
  Gates gates;
  Answers answers;
  Queue queue(2, DataWriting);
  for (int id = 0; id < 5; ++id) {
    // Each processor stops at the gate of its own id, so the test decides the order in which items
    // finish.
    queue.Push(std::make_shared<TestItem>(id),
               [&](const TestItem& item) {
                 gates.Pass(item.id);
                 return std::make_shared<TestResult>(TestResult{item.id});
               },
               answers.For(id));
  }
  // Push decides at once: two items went to the pool, three wait.
  EXPECT_EQ(points.Hits("ExecutionQueue::ItemDispatched"), 2u);
  ASSERT_TRUE(gates.WaitStarted(2));
  // The first two run at once on two workers: either may pass its gate first.
  auto started = gates.Started();
  // Just the first two entries are sorted; the rest must already be in push order.
  std::sort(started.begin(), started.begin() + 2);
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  // Items 0 and 1 hold the slots. Opening 1 lets item 2 start, then opening 0 lets item 3 start,
  // so each later start is tied to one slot becoming free.
  gates.Open(1);  // the second finishes first: the third item takes its slot
  ASSERT_TRUE(gates.WaitStarted(3));
  gates.Open(0);
  ASSERT_TRUE(gates.WaitStarted(4));
  gates.OpenAll();
  ASSERT_TRUE(answers.WaitFor(5));
  started = gates.Started();
  std::sort(started.begin(), started.begin() + 2);
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
  // Exactly 2: both slots were in use together and a third item never joined them.
  EXPECT_EQ(gates.Peak(), 2);
  for (int id = 0; id < 5; ++id) {
    EXPECT_EQ(answers.Of(id).first, id);
    EXPECT_EQ(answers.Of(id).second, nullptr);
  }
}

TEST(ExecutionQueueTest, StopWaitsForAcceptedItemsAndRefusesNewOnes) {
  QorTest::SyncPoints points;
  // Armed before Stop is called, so its arrival at the wait can't be missed.
  points.Arm("ExecutionQueue::StopWaits");
  Gates gates;
  Answers answers;
  std::atomic<int> processed{0};
  // Held by pointer so the test can destroy it, and thereby join the pool, before counting the
  // answers.
  auto queue = std::make_unique<Queue>(1, DedupedFileIo);
  for (int id = 0; id < 3; ++id) {
    queue->Push(std::make_shared<TestItem>(id),
                [&](const TestItem& item) {
                  gates.Pass(item.id);
                  ++processed;
                  return std::make_shared<TestResult>(TestResult{item.id});
                },
                answers.For(id));
  }
  // Item 0 is now running while 1 and 2 wait, so Stop meets both kinds of accepted items.
  ASSERT_TRUE(gates.WaitStarted(1));
  // Runs on a thread of its own, as it blocks until the gates open.
  auto stop = std::async(std::launch::async, [&] { queue->Stop(); });
  // Stop either waits for the held items or (wrongly) returns.
  EXPECT_TRUE(QorTest::Eventually([&] {
    return points.Hits("ExecutionQueue::StopWaits") >= 1 ||
           stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  // Still not finished, although it has had the chance to return.
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  bool refusedCalled = false;
  try {
    // The refusal must come as an exception from Push itself; the callback is checked at the end
    // never to have been called.
    queue->Push(std::make_shared<TestItem>(9), Echo(), [&](auto, auto) { refusedCalled = true; });
    ADD_FAILURE() << "accepted after Stop";
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    EXPECT_TRUE(std::string(e.what()).starts_with("Exception type:")) << "no message expected: " << e.what();
  }
  // Opened after Stop began, so the three items counted below ran to their end during the stop.
  gates.OpenAll();
  ASSERT_EQ(stop.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(processed.load(), 3);
  queue.reset();  // joins the pool: every callback has run
  EXPECT_EQ(answers.Count(), 3u);
  EXPECT_FALSE(refusedCalled);
}

TEST(ExecutionQueueTest, ProcessorFailuresReachTheCallback) {
  QorTest::LogCapture capture;
  Answers answers;
  {
    Queue queue(1, DataProcessing);
    // The types 16, 5 and 22 belong to three different log services, so each record below shows
    // that the service follows the item and not the queue.
    queue.Push(std::make_shared<TestItem>(0, 16),
               [](const TestItem&) -> std::shared_ptr<TestResult> { throw InvalidOperationException("no", 60); },
               answers.For(0));
    queue.Push(std::make_shared<TestItem>(1, 5),
               [](const TestItem&) -> std::shared_ptr<TestResult> { throw std::runtime_error("read failed"); },
               answers.For(1));
    // An int carries no message or code, which makes this the case that has to be translated for
    // the callback.
    queue.Push(std::make_shared<TestItem>(2, 22), [](const TestItem&) -> std::shared_ptr<TestResult> { throw 42; },
               answers.For(2));
    // An empty std::function throws when called, so this item too must be answered with an error.
    queue.Push(std::make_shared<TestItem>(3), Queue::Processor(), answers.For(3));
    queue.Push(std::make_shared<TestItem>(4), Echo(), answers.For(4));  // the worker still serves
    ASSERT_TRUE(answers.WaitFor(5));
  }
  // The cast shows that the exception kept its class on the way through the exception_ptr, not
  // just its text.
  QueueExpectFailure(answers.Of(0).second, [](const std::exception& e) {
    const auto* qor = dynamic_cast<const InvalidOperationException*>(&e);
    ASSERT_NE(qor, nullptr);
    EXPECT_EQ(qor->GetErrorCode(), 60);
  });
  QueueExpectFailure(answers.Of(1).second, [](const std::exception& e) { EXPECT_STREQ(e.what(), "read failed"); });
  // The thrown 42 arrives as a GenericException with the generic code, so callbacks always have a
  // std::exception to look at here.
  QueueExpectFailure(answers.Of(2).second, [](const std::exception& e) {
    const auto* generic = dynamic_cast<const GenericException*>(&e);
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->GetErrorCode(), QorDataStructs::QorGenericError);
  });
  EXPECT_NE(answers.Of(3).second, nullptr);
  EXPECT_EQ(answers.Of(4).first, 4);

  // Read after the queue's block has ended, so the pool is joined and no record can come late.
  const auto records = capture.Records();
  const std::string worker =
      "QorMisc::ExecutionQueue<QorQueueTestItems::TestItem, QorQueueTestItems::TestResult>::Worker";
  auto qorRecord = QorTest::LogCapture::Find(records, "Exception message: no");
  ASSERT_EQ(qorRecord.size(), 1u);
  EXPECT_EQ(qorRecord[0].service, LogService::RefCountLogService);
  EXPECT_EQ(qorRecord[0].severity, LogSeverity::Error);
  EXPECT_EQ(qorRecord[0].functionName, worker);
  auto stdRecord = QorTest::LogCapture::Find(records, "read failed");
  ASSERT_EQ(stdRecord.size(), 1u);
  EXPECT_EQ(stdRecord[0].service, LogService::DataReadingService);
  // The record for something thrown that is no std::exception; it is logged as Fatal, where the
  // others are Errors.
  auto pain = QorTest::LogCapture::Find(records, "Life is pain!");
  ASSERT_EQ(pain.size(), 1u);
  EXPECT_EQ(pain[0].service, LogService::DedupedFileService);
  EXPECT_EQ(pain[0].severity, LogSeverity::Fatal);
  EXPECT_EQ(pain[0].functionName, worker);
}

// The caller of PushAndWait gets the exception the item threw, of its own
// class with its own code and data; only a throw of something that is no
// std::exception becomes a GenericException.
TEST(ExecutionQueueTest, PushAndWaitReturnsTheResultOrRethrowsTheItemsFailureAsThrown) {
  QorTest::LogCapture capture;
  // One slot for the whole test: each call must give it back after a failure, or the next would
  // wait for ever.
  Queue queue(1, DataProcessing);
  auto result = queue.PushAndWait(std::make_shared<TestItem>(7), Echo());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->id, 7);

  struct Case {
    Queue::Processor processor;
    // Type information lives as long as the program, so keeping a reference is fine.
    const std::type_info& type;
    uint64_t code;  // 0 for no QorException
    const char* text;
  };
  // Each case differs in what could get lost: the code, a text built by the class, extra data, or
  // the standard type itself.
  const Case cases[] = {
      {[](const TestItem&) -> std::shared_ptr<TestResult> { throw InvalidOperationException("no", 60); },
       typeid(InvalidOperationException), 60, "no"},
      {[](const TestItem&) -> std::shared_ptr<TestResult> { throw ArgumentException("count"); },
       typeid(ArgumentException), QorDataStructs::QorInvalidParameter, "Invalid argument 'count'"},
      {[](const TestItem&) -> std::shared_ptr<TestResult> { throw TestFailure(5); }, typeid(TestFailure), 61,
       "test failure"},
      {[](const TestItem&) -> std::shared_ptr<TestResult> { throw std::runtime_error("read failed"); },
       typeid(std::runtime_error), 0, "read failed"},
      {[](const TestItem&) -> std::shared_ptr<TestResult> { throw std::out_of_range("index"); },
       typeid(std::out_of_range), 0, "index"},
      {[](const TestItem&) -> std::shared_ptr<TestResult> { throw 42; }, typeid(GenericException),
       QorDataStructs::QorGenericError, "Generic error caught in catch(...) block"},
  };
  // RunAndWait processes on the calling thread here (the slot is free) and
  // must answer exactly as PushAndWait does.
  for (const bool onCaller : {false, true})
  for (const Case& c : cases) {
    // Names case and call in failure messages, as the same checks run twelve times over.
    SCOPED_TRACE(std::string(c.text) + (onCaller ? " RunAndWait" : " PushAndWait"));
    try {
      if (onCaller) {
        queue.RunAndWait(std::make_shared<TestItem>(1), c.processor);
      } else {
        queue.PushAndWait(std::make_shared<TestItem>(1), c.processor);
      }
      ADD_FAILURE() << "nothing was thrown";
    } catch (const std::exception& e) {
      // typeid of a reference to a polymorphic class gives the type of the actual object, so an
      // exception sliced to a base class would fail here.
      EXPECT_EQ(std::type_index(typeid(e)), std::type_index(c.type));
      // Searched for rather than compared, because what() of the project's own exceptions holds
      // more than the message.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      const auto* qor = dynamic_cast<const QorException*>(&e);
      EXPECT_EQ(qor != nullptr ? static_cast<uint64_t>(qor->GetErrorCode()) : 0u, c.code);
      if (const auto* own = dynamic_cast<const TestFailure*>(&e)) {
        // The member exists in TestFailure alone, so its value shows that the whole object
        // survived.
        EXPECT_EQ(own->detail, 5);
      }
    }
  }
  queue.Stop();
  // After Stop both calls refuse on the caller's thread, with no callback to carry the error.
  EXPECT_THROW(queue.PushAndWait(std::make_shared<TestItem>(2), Echo()), InvalidOperationException);
  EXPECT_THROW(queue.RunAndWait(std::make_shared<TestItem>(2), Echo()), InvalidOperationException);
}

TEST(ExecutionQueueTest, RunAndWaitTakesAFreeSlotOnTheCallersThreadAndOtherwiseWaitsItsTurn) {
  QorTest::SyncPoints points;
  Gates gates;
  Answers answers;
  auto queue = std::make_unique<Queue>(1, DedupedFileIo);
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  auto result = queue->RunAndWait(std::make_shared<TestItem>(1), [&](const TestItem& item) {
    // Noted inside the processor, to be compared with the calling thread below.
    ranOn = std::this_thread::get_id();
    return std::make_shared<TestResult>(TestResult{item.id});
  });
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->id, 1);
  EXPECT_EQ(ranOn, caller);

  // The only slot is busy: the item waits for it and runs on a pool thread,
  // after the item that was pushed before it.
  queue->Push(std::make_shared<TestItem>(2),
              [&](const TestItem& item) {
                gates.Pass(item.id);
                return std::make_shared<TestResult>(TestResult{item.id});
              },
              answers.For(2));
  ASSERT_TRUE(gates.WaitStarted(1));
  std::thread::id waitedOn;
  std::thread::id waiterId;
  std::atomic<bool> waitedDone{false};
  // Armed after item 2 was pushed, so the hit waited for below belongs to item 3.
  points.Arm("ExecutionQueue::ItemAccepted");
  std::thread waiter([&] {
    waiterId = std::this_thread::get_id();
    queue->RunAndWait(std::make_shared<TestItem>(3), [&](const TestItem& item) {
      waitedOn = std::this_thread::get_id();
      gates.Pass(item.id);
      return std::make_shared<TestResult>(TestResult{item.id});
    });
    waitedDone = true;
  });
  // Queued behind item 2, not run on the caller's thread.
  ASSERT_TRUE(points.WaitUntilReached("ExecutionQueue::ItemAccepted"));
  // Item 3 has been accepted but hasn't started, although its caller is already waiting.
  EXPECT_EQ(gates.Started(), (std::vector<int>{2}));
  // Item 2 ends and its slot passes to item 3, which then stops at its own gate.
  gates.Open(2);
  ASSERT_TRUE(gates.WaitStarted(2));
  // The caller of RunAndWait stays blocked for as long as its item does, even though a pool thread
  // is running it.
  EXPECT_FALSE(waitedDone.load());

  // An item running on a caller's thread holds the slot: Stop waits for it.
  gates.Open(3);
  waiter.join();
  // Both ids are read after the join, so the threads that wrote them are done. The first check
  // rules out that the processor never ran.
  EXPECT_NE(waitedOn, std::thread::id{});
  EXPECT_NE(waitedOn, waiterId);
  std::promise<void> entered;
  std::thread runner([&] {
    queue->RunAndWait(std::make_shared<TestItem>(4), [&](const TestItem& item) {
      entered.set_value();
      gates.Pass(item.id);
      return std::make_shared<TestResult>(TestResult{item.id});
    });
  });
  // Item 4 must hold the slot before Stop begins; otherwise Stop could come first and the item
  // would be refused.
  entered.get_future().wait();
  std::atomic<bool> stopped{false};
  points.Arm("ExecutionQueue::StopWaits");
  std::thread stopper([&] {
    queue->Stop();
    stopped = true;
  });
  ASSERT_TRUE(points.WaitUntilReached("ExecutionQueue::StopWaits"));
  // The stop has reached its wait and stays there while item 4 is held on the thread of its
  // caller.
  EXPECT_FALSE(stopped.load());
  gates.Open(4);
  runner.join();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  // Items 2, 3 and 4 passed the gates on pool and caller threads and still never overlapped, so
  // both ways of running share the one slot.
  EXPECT_EQ(gates.Peak(), 1);
}

TEST(ExecutionQueueTest, ThrowingCallbacksNeverStopTheQueue) {
  QorTest::LogCapture capture;
  Answers answers;
  {
    Queue queue(1, SimpleFileIo);
    // Three callbacks throw in turn: after a result, after a failure with a std::exception, and
    // after a failure with an int. With one slot, each must be survived for the next item to run.
    queue.Push(std::make_shared<TestItem>(0, 20), Echo(), [](auto, auto) { throw std::runtime_error("after result"); });
    queue.Push(std::make_shared<TestItem>(1, 21),
               [](const TestItem&) -> std::shared_ptr<TestResult> { throw std::runtime_error("item failed"); },
               [](auto, auto) { throw std::runtime_error("while reporting"); });
    queue.Push(std::make_shared<TestItem>(2, 21),
               [](const TestItem&) -> std::shared_ptr<TestResult> { throw std::runtime_error("item failed"); },
               [](auto, auto) { throw 7; });
    queue.Push(std::make_shared<TestItem>(3), Echo(), answers.For(3));
    // One answer is enough, since just item 3 reports to this object.
    ASSERT_TRUE(answers.WaitFor(1));
  }
  EXPECT_EQ(answers.Of(3).first, 3);
  const auto records = capture.Records();
  const auto goodbye = QorTest::LogCapture::Find(
      records, "Item processed callback threw an exception. I have no idea what to do now, crash is a best option.");
  // Three throwing callbacks leave three records in all: one with this text and two of the kind
  // checked below.
  ASSERT_EQ(goodbye.size(), 1u);
  EXPECT_EQ(goodbye[0].severity, LogSeverity::Fatal);
  EXPECT_EQ(goodbye[0].service, LogService::SimpleFileService);
  const auto unhandled = QorTest::LogCapture::Find(records, "Worker task exception unhandled. Feels bad.");
  ASSERT_EQ(unhandled.size(), 2u);
  // Of these two, one is logged under no particular service as an Error, the other under the
  // item's service as Fatal.
  EXPECT_EQ(unhandled[0].service, LogService::Unspecified);
  EXPECT_EQ(unhandled[0].severity, LogSeverity::Error);
  EXPECT_EQ(unhandled[1].service, LogService::SimpleFileService);
  EXPECT_EQ(unhandled[1].severity, LogSeverity::Fatal);
}

// Installs a process activity monitor on a fake clock for one test.
class WithActivityMonitor {
 public:
  // An empty id source is the default; a test passes its own to control how registration turns
  // out.
  explicit WithActivityMonitor(ExecutionQueueActivityService::IdSource ids = {}) {
    ExecutionQueueActivityService::CreateInstance(scheduler, clock, std::move(ids));
  }
  // Runs before the members are destroyed, so the instance is gone while its scheduler and clock
  // still exist.
  ~WithActivityMonitor() { ExecutionQueueActivityService::DestroyInstance(); }
  // Must stay above the scheduler, which is built from it: members are initialized in order of
  // declaration.
  QorTest::FakeClock clock;
  ScheduledCall scheduler{clock};
};

TEST(ExecutionQueueTest, FailedRegistrationAnswersTheItemAndFreesItsSlot) {
  std::atomic<bool> fail{true};
  std::atomic<uint8_t> next{0};
  // Declared before the queue, so the monitor outlives the items that register with it.
  WithActivityMonitor monitor([&] {
    if (fail) throw boost::uuids::entropy_error(11, "getrandom");
    ExecutionQueueActivityService::ActivityId id;
    // Each draw fills the id with the next number, so no two items share one.
    std::memset(id.data, ++next, sizeof(id.data));
    return id;
  });
  Answers answers;
  std::atomic<int> processed{0};
  Queue queue(1, DedupeCache);
  // Counts runs, which tells an item that was answered without running from one that ran.
  auto counting = [&](const TestItem& item) {
    ++processed;
    return std::make_shared<TestResult>(TestResult{item.id});
  };
  queue.Push(std::make_shared<TestItem>(0), counting, answers.For(0));
  ASSERT_TRUE(answers.WaitFor(1));
  QueueExpectFailure(answers.Of(0).second, [](const std::exception& e) { EXPECT_STREQ(e.what(), "getrandom"); });
  // The item was answered with the registration's exception and its processor was never entered.
  EXPECT_EQ(processed.load(), 0);
  fail = false;
  // With one slot, this item could not start if the failed one had kept it.
  queue.Push(std::make_shared<TestItem>(1), counting, answers.For(1));  // the slot was released
  ASSERT_TRUE(answers.WaitFor(2));
  EXPECT_EQ(answers.Of(1).first, 1);
  EXPECT_EQ(processed.load(), 1);
}

TEST(ExecutionQueueTest, ItemsAreListedInTheActivityMonitorWhileProcessed) {
  QorTest::LogCapture capture;
  WithActivityMonitor monitor;
  Gates gates;
  Answers answers;
  {
    Queue queue(1, DataReadingMain);
    queue.Push(std::make_shared<TestItem>(0),
               [&](const TestItem& item) {
                 gates.Pass(item.id);
                 return std::make_shared<TestResult>(TestResult{item.id});
               },
               answers.For(0));
    // The item must be running before the clock moves, so that its start is stamped with the old
    // time and its age comes to exactly 20000 ms.
    ASSERT_TRUE(gates.WaitStarted(1));
    // The monitor's periodic check runs once, 20 000 ms into the item.
    ASSERT_TRUE(monitor.clock.AdvanceAndSettle(20000 * QorTest::FakeClock::kMs));
    gates.OpenAll();
    ASSERT_TRUE(answers.WaitFor(1));
  }
  // Three more seconds with the item finished: further checks find nothing, so the number of
  // reports stays at one.
  ASSERT_TRUE(monitor.clock.RunFor(3000 * QorTest::FakeClock::kMs, 500 * QorTest::FakeClock::kMs));
  const auto reports = capture.Find("Active items:");
  ASSERT_EQ(reports.size(), 1u);
  // "<type name> thread <decimal thread id>", then the age.
  const std::string text = reports[0].text;
  const std::string head = "Active items:\nName: QorQueueTestItems::TestItem thread ";
  const std::string tail = ", active for (ms): 20000\n";
  ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
  // What is left between the fixed head and tail is the thread id. It differs from run to run, so
  // it is checked for being digits and not for a value.
  const std::string threadId = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_FALSE(threadId.empty());
  EXPECT_EQ(threadId.find_first_not_of("0123456789"), std::string::npos) << threadId;
}

TEST(ExecutionQueueTest, FeedsOperationAndQueueStatistics) {
  QorTest::TempDirectory dir;
  QorTest::FakeClock clock;
  ScheduledCall scheduler(clock);
  StatisticsConfiguration configuration;
  configuration.StatisticsStoragePath = (dir / "stats.bin").string();
  // Created before the queue and destroyed after the snapshot, so every item finds the service in
  // place.
  StatService::CreateInstance(configuration, scheduler);
  Answers answers;
  {
    Queue queue(2, DataWriting);
    for (int id = 0; id < 4; ++id) queue.Push(std::make_shared<TestItem>(id, 2), Echo(), answers.For(id));
    // One item of another type on the same queue separates the two counts: operations are counted
    // by item type, the queue by its own type.
    queue.Push(std::make_shared<TestItem>(4, 17), Echo(), answers.For(4));
    ASSERT_TRUE(answers.WaitFor(5));
  }
  StatisticsSnapshot snapshot;
  // Taken after the queue's block, when the pool has been joined and nothing more can be added.
  StatService::GetInstance()->GetSnapshot(snapshot);
  StatService::DestroyInstance();
  EXPECT_EQ(snapshot.Operations[2].Count, 4u);
  EXPECT_EQ(snapshot.Operations[17].Count, 1u);
  const auto& queueRecord = snapshot.Queues[DataWriting];
  EXPECT_EQ(queueRecord.Count, 5u);
  // Whether two items ever overlapped depends on timing, so the maximum may be 1 or 2 but never
  // more than the queue's size.
  EXPECT_GE(queueRecord.Maximum, 1u);
  EXPECT_LE(queueRecord.Maximum, 2u);
  // A sum over the five items, to which each adds at least 1.
  EXPECT_GE(queueRecord.Total, 5u);
}

TEST(ExecutionQueueTest, EightyItemsRunTogetherOnADatastoreIoQueue) {
  std::mutex mutex;
  std::condition_variable arrived;
  // Counts arrivals and is never lowered, so the condition stays true for items that wake late.
  int waiting = 0;
  Answers answers;
  std::atomic<int> met{0};
  {
    Queue queue(80, DataReadingDsIo);
    for (int id = 0; id < 80; ++id) {
      queue.Push(std::make_shared<TestItem>(id),
                 [&](const TestItem& item) {
                   std::unique_lock lock(mutex);
                   ++waiting;
                   arrived.notify_all();
                   // No item gets past before all 80 are inside together. With fewer running at
                   // once the rest could not arrive, the waits would fail and `met` would stay
                   // below 80.
                   if (QorTest::WaitFor(arrived, lock, [&] { return waiting >= 80; })) ++met;
                   return std::make_shared<TestResult>(TestResult{item.id});
                 },
                 answers.For(id));
    }
    ASSERT_TRUE(answers.WaitFor(80));
  }
  EXPECT_EQ(met.load(), 80);
}

TEST(ExecutionQueueTest, RefusesItemsThatAreNoWorkItems) {
  // Has a virtual destructor and so can be cast at run time, but doesn't derive from
  // ExecutionQueueItem. Such a queue compiles, and the refusal comes at Push.
  struct NotAnItem {
    virtual ~NotAnItem() = default;
  };
  ExecutionQueue<NotAnItem, TestResult> queue(1, DataProcessing);
  EXPECT_THROW(queue.Push(std::make_shared<NotAnItem>(), nullptr, nullptr), ArgumentException);
  Queue typed(1, DataProcessing);
  // A null item is refused in the same way, even with a valid processor and callback.
  EXPECT_THROW(typed.Push(nullptr, Echo(), [](auto, auto) {}), ArgumentException);
}

TEST(ItemTypeToLogServiceTest, OwnerOfEveryItemType) {
  // Maps groups of item types to the service that logs for them; ServicesCount stands for types
  // without an owner, including values beyond the known range such as 0xFFFFFFFF.
  const std::vector<std::pair<std::vector<uint32_t>, LogService>> table{
      {{0, 1, 15}, LogService::DedupeCacheService},
      {{2}, LogService::DataWritingService},
      {{3, 4, 5, 6}, LogService::DataReadingService},
      {{7, 8, 9}, LogService::DataProcessingService},
      {{10, 11, 12, 13, 14}, LogService::InlineRefCountProcessingService},
      {{16, 17}, LogService::RefCountLogService},
      {{19}, LogService::DedupeCacheMigrationService},
      {{20, 21}, LogService::SimpleFileService},
      {{22, 23, 24}, LogService::DedupedFileService},
      {{18, 25, 26, 27, 40, 41, 0xFFFFFFFFu}, LogService::ServicesCount},
  };
  size_t covered = 0;
  for (const auto& [types, service] : table) {
    for (uint32_t type : types) {
      EXPECT_EQ(ItemTypeToLogService(type), service) << type;
      // Types 0 to 26 make 27 values. Counting them guards the table itself, as a type left out
      // would otherwise go untested without notice; 40, 41 and the largest value are extra and not
      // counted.
      if (type <= 26) ++covered;
    }
  }
  EXPECT_EQ(covered, 27u);
}
