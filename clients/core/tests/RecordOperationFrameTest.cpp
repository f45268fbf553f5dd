// The asynchronous frame with test operations: the synchronous answers
// (arguments, no pool, count 0, unknown id), every posted task ending with
// its callback whatever the operation does, and a shutdown that lets queued
// tasks finish; then initialisation again.

#include "clients/api/tests/RecordingStorageApi.h"
#include "clients/core/RecordOperationFrame.h"
#include "clients/core/ReconnectingCall.h"
#include "clients/core/tests/CoreClientTestSupport.h"
#include "qor/HostStatus.h"
#include "server/foundation/errors/Assert.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExceptionCodeTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace RecordOperationFrameTestNames {

using namespace CoreClientTest;
using QorCoreClient::DescriptorPtr;
using QorCoreClient::PostRecordOperation;
using QorCoreClient::RecordSlotCall;

constexpr uint8_t kFrameId = 42;

// Counts callbacks and lets a test wait for them.
class CallbackCounter {
 public:
  // Static, because the call takes a plain function pointer and hands the counter back as context.
  // It notifies with the mutex held: a waiter cannot see the new count, return and destroy the
  // counter while notify_all is still running.
  static void Callback(void* context) {
    auto* self = static_cast<CallbackCounter*>(context);
    std::lock_guard lock(self->mutex_);
    ++self->count_;
    self->threads_.push_back(std::this_thread::get_id());
    self->changed_.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock lock(mutex_);
    // A callback that came before the wait counts too, as the condition looks at the total. More
    // callbacks than asked for also satisfy it, so tests that need an exact number check Count()
    // as well.
    return QorTest::WaitFor(changed_, lock, [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::thread::id LastThread() {
    std::lock_guard lock(mutex_);
    // Needs at least one callback to have run: back() on an empty vector is undefined.
    return threads_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::vector<std::thread::id> threads_;
};

// One batch of `n` records: its status arrays and callback.
struct FrameBatch {
  // One status entry at least: a count of 0 still comes with a valid array.
  explicit FrameBatch(uint32_t n, uint8_t id = kFrameId) : Statuses(std::max(n, 1u), 0xABAB) {
    // Call points into this very object, at Aggregate, Statuses and Callbacks, so a batch must
    // stay where it was built until its callback has run. Tests that keep many hold them by
    // unique_ptr.
    Call.InstanceId = id;
    Call.Count = n;
    Call.Callback = &CallbackCounter::Callback;
    Call.Context = &Callbacks;
    Call.Aggregate = &Aggregate;
    Call.Statuses = Statuses.data();
  }
  std::vector<uint64_t> Statuses;
  // 0xABAB is neither success nor a status the tests expect, so finding it afterwards shows that
  // nothing was written.
  uint64_t Aggregate = 0xABAB;
  CallbackCounter Callbacks;
  RecordSlotCall Call;
};

// Puts a built-in instance straight into the registry, without a connect or a server, so the tests
// can post operations of their own and see only what the frame adds around them.
class RecordOperationFrameTest : public CoreClientFixture {
 protected:
  // A built-in instance of kFrameId on a recording handle.
  void RegisterInstance() {
    auto descriptor = std::make_shared<QorCoreClient::QorConnectioneDescriptor>();
    descriptor->InstanceId = kFrameId;
    descriptor->StorageApi = &storage;
    descriptor->IsBuiltinServer = true;
    // Only the insertion needs the exclusive hold; the descriptor is filled in before anyone else
    // can see it.
    const auto hold = State().Registry.Lock().LockExclusive();
    State().Registry.Insert(descriptor);
  }
  void TearDown() override {
    {
      const auto hold = State().Registry.Lock().LockExclusive();
      // The descriptor points to storage, a member of this fixture, so the instance goes before
      // storage is destroyed. The hold ends with its block, before the base class tears down the
      // rest.
      State().Registry.Erase(kFrameId);
    }
    CoreClientFixture::TearDown();
  }

  static uint64_t Succeed(const DescriptorPtr&, const QorDataProcessor*) { return 0; }

  FlatApiTest::RecordingStorageApi storage;
};

TEST_F(RecordOperationFrameTest, WithoutAPoolNothingIsPostedOrCalledBack) {
  RegisterInstance();
  // A count of 0 would be answered with a callback if a pool existed, so this also shows that the
  // missing pool is noticed first.
  for (uint32_t count : {0u, 3u}) {
    FrameBatch batch(count);
    EXPECT_EQ(PostRecordOperation(State(), batch.Call, &Succeed), QorHostStatus::InvalidOperation);
    EXPECT_EQ(batch.Callbacks.Count(), 0);
    EXPECT_EQ(batch.Aggregate, 0xABABu);
  }
}

TEST_F(RecordOperationFrameTest, SynchronousAnswersComeBeforeAnyTask) {
  ASSERT_EQ(client->qor_initialize(), 1u);
  RegisterInstance();
  std::atomic<int> ran{0};
  // Counts runs of the operation; it must still be 0 at the end, when every kind of early answer
  // has been seen.
  const auto count = [&](const DescriptorPtr&, const QorDataProcessor*) -> uint64_t {
    ++ran;
    return 0;
  };
  {
    FrameBatch batch(2);
    // Each step puts the previous argument right before it spoils the next, so every refusal has
    // one cause.
    batch.Call.Aggregate = nullptr;
    EXPECT_EQ(PostRecordOperation(State(), batch.Call, count), QorHostStatus::InvalidParameter);
    batch.Call.Aggregate = &batch.Aggregate;
    batch.Call.Statuses = nullptr;
    EXPECT_EQ(PostRecordOperation(State(), batch.Call, count), QorHostStatus::InvalidParameter);
    batch.Call.Statuses = batch.Statuses.data();
    batch.Call.ArgumentsValid = false;
    EXPECT_EQ(PostRecordOperation(State(), batch.Call, count), QorHostStatus::InvalidParameter);
    EXPECT_EQ(batch.Callbacks.Count(), 0);
  }
  {
    FrameBatch batch(0, 201);  // no lookup for count 0, not even of an unknown id
    EXPECT_EQ(PostRecordOperation(State(), batch.Call, count), 0u);
    // Read without waiting: the callback has already run, on the calling thread, when the call
    // returns. Code that holds a lock while posting an empty batch gets its callback under that
    // lock.
    EXPECT_EQ(batch.Callbacks.Count(), 1);
    EXPECT_EQ(batch.Callbacks.LastThread(), std::this_thread::get_id());
    EXPECT_EQ(batch.Aggregate, 0xABABu);
  }
  {
    FrameBatch batch(2, 201);
    EXPECT_EQ(PostRecordOperation(State(), batch.Call, count), QorHostStatus::NoSuchInstance);
    // A refused call reports through its return value alone. The host gets no callback and finds
    // its arrays as they were, so it must not wait.
    EXPECT_EQ(batch.Callbacks.Count(), 0);
    EXPECT_EQ(batch.Statuses, (std::vector<uint64_t>(2, 0xABAB)));
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(RecordOperationFrameTest, EveryTaskEndsWithItsCallbackWhateverTheOperationDoes) {
  ASSERT_EQ(client->qor_initialize(), 1u);
  RegisterInstance();
  struct Case {
    const char* Name;
    QorCoreClient::RecordOperation Operation;
    std::vector<uint64_t> Statuses;
    uint64_t Aggregate;
  };
  // Each batch starts with the record codes 1, 0 and 4. If the operation returns 0, these are
  // translated one by one and the aggregate joins their bits: 1 gives 0x800, 4 gives 0x40000000,
  // together 0x40000800. If it fails or throws, one status replaces all three, even for the record
  // whose code was 0.
  const std::vector<Case> cases = {
      {"per-record codes",
       [](const DescriptorPtr& posted, const QorDataProcessor*) -> uint64_t {
         // The task writes its codes through the host's array.
         EXPECT_EQ(posted->InstanceId, kFrameId);
         return 0;
       },
       {0x800, 0, 0x40000000},
       0x40000800},
      {"failed call", [](const DescriptorPtr&, const QorDataProcessor*) -> uint64_t { return 50; },
       std::vector<uint64_t>(3, 0x2000000), 0x2000000},
      {"assertion",
       [](const DescriptorPtr&, const QorDataProcessor*) -> uint64_t {
         QOR_ASSERT(1 + 1 == 3);
         return 0;
       },
       std::vector<uint64_t>(3, 0x4000000000000000), 0x4000000000000000},
      {"std exception",
       [](const DescriptorPtr&, const QorDataProcessor*) -> uint64_t { throw std::runtime_error("broken"); },
       std::vector<uint64_t>(3, 0x2000000000000000), 0x2000000000000000},
      {"foreign exception", [](const DescriptorPtr&, const QorDataProcessor*) -> uint64_t { throw 5; },
       std::vector<uint64_t>(3, 0x8000000000000000), 0x8000000000000000},
      {"vanished instance",
       [](const DescriptorPtr&, const QorDataProcessor*) -> uint64_t {
         // Id 203 is not registered, so the instance is missing only when the task runs, after the
         // post found kFrameId and returned 0. The failure can then reach the host only through
         // the statuses.
         return QorCoreClient::ExecuteWithReconnect(State().Registry, 203,
                                                    [](const QorCoreClient::QorConnectioneDescriptor&) { return 0; });
       },
       std::vector<uint64_t>(3, 0x8000000000000000), 0x8000000000000000},
  };
  for (const auto& c : cases) {
    FrameBatch batch(3);
    batch.Statuses = {1, 0, 4};
    // Set again because the assignment above may have moved the vector's storage.
    batch.Call.Statuses = batch.Statuses.data();
    EXPECT_EQ(PostRecordOperation(State(), batch.Call, c.Operation), 0u) << c.Name;
    // The statuses and the aggregate may be read only after this wait: the task writes them before
    // its callback, and the counter's mutex makes those writes visible here.
    ASSERT_TRUE(batch.Callbacks.WaitFor(1)) << c.Name;
    EXPECT_NE(batch.Callbacks.LastThread(), std::this_thread::get_id()) << c.Name;
    EXPECT_EQ(batch.Statuses, c.Statuses) << c.Name;
    EXPECT_EQ(batch.Aggregate, c.Aggregate) << c.Name;
    EXPECT_EQ(batch.Callbacks.Count(), 1) << c.Name;
  }
}

// The code a task completes with, before it becomes a host status.
TEST(RecordOperationFrameCodes, EveryClassOfFailureGivesItsCoreClientCode) {
  // Runs each row's throw through the same conversion a task uses. The return after it only gives
  // the lambda a value; reached, it would yield 0 and be compared with the row's code.
  for (const auto& row : QorTest::ExceptionCodeTable()) {
    EXPECT_EQ(QorCoreClient::ErrorCodeOfCall([&row]() -> uint64_t {
                row.Throw();
                return 0;
              }),
              row.CoreClient)
        << row.Name;
  }
}

TEST_F(RecordOperationFrameTest, ShutdownRunsEveryQueuedTaskAndInitialisationStartsOver) {
  // Four workers, so that most of the batches wait in the queue.
  ASSERT_EQ(State().Runtime.Initialize(QorCoreClient::CoreClientSettings{}, 1, 4), 1u);
  RegisterInstance();
  // The storage answers only once the gate opens, just before the shutdown:
  // every batch is still running or queued when it starts.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  // Shared and captured by value, since storage is a member of the fixture and keeps its Behaviour
  // after the locals of this test are gone.
  auto gate = std::make_shared<Gate>();
  storage.Behaviour = [gate] {
    std::unique_lock lock(gate->mutex);
    // This wait has no time limit, so the gate must be open before the shutdown, which waits for
    // these tasks.
    gate->opened.wait(lock, [&] { return gate->open; });
    return uint64_t{0};
  };
  std::mutex storageMutex;  // the recording handle is not thread-safe
  constexpr int kTasks = 100;
  std::vector<std::unique_ptr<FrameBatch>> batches;
  CallbackCounter all;
  for (int i = 0; i < kTasks; ++i) {
    batches.push_back(std::make_unique<FrameBatch>(1));
    // All batches report to one counter in place of their own, so a single number tells how many
    // have ended.
    batches.back()->Call.Context = &all;
    ASSERT_EQ(PostRecordOperation(State(), batches.back()->Call,
                                  [&](const DescriptorPtr&, const QorDataProcessor*) {
                                    return QorCoreClient::ExecuteWithReconnect(
                                        State().Registry, kFrameId,
                                        [&](const QorCoreClient::QorConnectioneDescriptor& d) {
                                          // Taken around the storage call, so one worker stands at
                                          // the gate and the others queue here. With four workers,
                                          // at least 96 of the 100 batches are still in the pool's
                                          // queue.
                                          std::lock_guard lock(storageMutex);
                                          return d.StorageApi->CleanupRemoteResources();
                                        });
                                  }),
              0u);
  }
  // With the gate shut no batch can have ended, which proves that the shutdown really meets
  // unfinished work.
  EXPECT_EQ(all.Count(), 0);
  {
    std::lock_guard lock(gate->mutex);
    // Set under the mutex: otherwise a worker could test open, miss the notification and then wait
    // for good.
    gate->open = true;
  }
  gate->opened.notify_all();
  // Shutdown hands the recording handle to StopServer, which refuses it
  // untouched (8): it is no server of qor_local_server.
  EXPECT_EQ(client->qor_shutdown(), 0u);
  // Read without a wait, as the shutdown must not return before the last callback has run.
  EXPECT_EQ(all.Count(), kTasks);
  // Tasks that ran before the instances went served it; the others found no
  // instance, and all of them completed.
  for (const auto& batch : batches) {
    EXPECT_TRUE(batch->Statuses[0] == 0 || batch->Statuses[0] == 0x8000000000000000) << batch->Statuses[0];
    // With one record the aggregate has a single status to join, so the two are equal.
    EXPECT_EQ(batch->Aggregate, batch->Statuses[0]);
  }
  EXPECT_EQ(RegisteredInstances(), 0u);
  EXPECT_FALSE(State().Runtime.IsInitialized());

  FrameBatch late(1);
  // After a shutdown the answer is the same as before any initialisation, here and through the
  // client's own write call below.
  EXPECT_EQ(PostRecordOperation(State(), late.Call, &Succeed), QorHostStatus::InvalidOperation);
  uint64_t lateId = 0;
  EXPECT_EQ(client->qor_write_records(kFrameId, "x", &lateId, 0, 1, 1, nullptr, nullptr, nullptr, nullptr,
                                      &late.Aggregate, late.Statuses.data()),
            QorHostStatus::InvalidOperation);

  ASSERT_EQ(client->qor_initialize(), 1u);
  // The shutdown emptied the registry, so the instance has to be entered again before a post can
  // find it.
  RegisterInstance();
  FrameBatch again(1);
  EXPECT_EQ(PostRecordOperation(State(), again.Call, &Succeed), 0u);
  EXPECT_TRUE(again.Callbacks.WaitFor(1));
}

TEST_F(RecordOperationFrameTest, SlotsThatNeedTheProcessorFailWithoutIt) {
  // A setting the record processor refuses: the pool runs without it.
  QorCoreClient::CoreClientSettings settings;
  settings.Compression = {77, 0};
  EXPECT_EQ(State().Runtime.Initialize(settings, 1, 2), 0u);
  RegisterInstance();
  FrameBatch needing(1);
  needing.Call.NeedsProcessor = true;
  EXPECT_EQ(PostRecordOperation(State(), needing.Call, &Succeed), QorHostStatus::InvalidOperation);
  // The missing processor is noticed before the shortcut for count 0, so even an empty batch is
  // refused, without a callback.
  needing.Call.Count = 0;
  EXPECT_EQ(PostRecordOperation(State(), needing.Call, &Succeed), QorHostStatus::InvalidOperation);
  EXPECT_EQ(needing.Callbacks.Count(), 0);

  FrameBatch plain(1);
  // Starts as a value that is not null and is never dereferenced, so a null found later was stored
  // by the task.
  std::atomic<const QorDataProcessor*> seen{reinterpret_cast<const QorDataProcessor*>(1)};
  EXPECT_EQ(PostRecordOperation(State(), plain.Call,
                                [&](const DescriptorPtr&, const QorDataProcessor* processor) {
                                  seen = processor;
                                  return uint64_t{0};
                                }),
            0u);
  ASSERT_TRUE(plain.Callbacks.WaitFor(1));
  EXPECT_EQ(seen.load(), nullptr);
  // Initialised already: a second call changes nothing.
  EXPECT_EQ(client->qor_initialize(), 0u);
  // The refused setting is still the one in force. The second call gave 0 like the first, so its
  // result is that of the initialisation that counted, not a sign that the pool is missing.
  EXPECT_EQ(uint32_t{State().Runtime.Settings().Compression.algorithm}, 77u);
}

TEST_F(RecordOperationFrameTest, ASecondInitialisationKeepsTheFirstSettings) {
  ::setenv("QOR_COMPRESSION_ALGORITHM", "caNone", 1);
  ::unsetenv("QOR_DETECT_COLLISIONS_ON_DEDUP");
  ASSERT_EQ(client->qor_initialize(), 1u);
  ::setenv("QOR_COMPRESSION_ALGORITHM", "caZStd", 1);
  ::setenv("QOR_COMPRESSION_LEVEL", "7", 1);
  ::setenv("QOR_DETECT_COLLISIONS_ON_DEDUP", "", 1);
  EXPECT_EQ(client->qor_initialize(), 1u);
  // Copied before the variables are removed, and checked with EXPECT afterwards, so a failure
  // cannot leave them set for other tests in this process.
  const auto settings = State().Runtime.Settings();
  ::unsetenv("QOR_COMPRESSION_ALGORITHM");
  ::unsetenv("QOR_COMPRESSION_LEVEL");
  ::unsetenv("QOR_DETECT_COLLISIONS_ON_DEDUP");
  // The first environment gives algorithm 0 and level 0; had the second call read the variables
  // again, the level would be 7.
  EXPECT_EQ(settings.Compression, (Compression::AlgorithmDescription{0, 0}));
  EXPECT_FALSE(settings.DetectCollisions);

  // The processor a task gets is the one made at initialisation.
  RegisterInstance();
  FrameBatch batch(1);
  batch.Call.NeedsProcessor = true;
  // Starts as null, so any other value proves both that the task ran and that it was given a
  // processor.
  std::atomic<const QorDataProcessor*> seen{nullptr};
  EXPECT_EQ(PostRecordOperation(State(), batch.Call,
                                [&](const DescriptorPtr&, const QorDataProcessor* processor) {
                                  seen = processor;
                                  return uint64_t{0};
                                }),
            0u);
  ASSERT_TRUE(batch.Callbacks.WaitFor(1));
  EXPECT_NE(seen.load(), nullptr);
}

}  // namespace RecordOperationFrameTestNames
