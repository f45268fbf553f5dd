// The Redis dedupe cache service: the client pool, its refill and the
// retries around a failing client (over scripted fake clients), and the
// service over real redis-server processes through the base's work items,
// down to every instance gone and back.

#include "server/dedupecache/DedupeCacheServiceRedis.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/dedupecache/tests/DedupeCacheServiceTestSupport.h"

#include "server/config/ServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfiguration.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/redis/DedupeCacheClientException.h"
#include "server/redis/DedupeCacheClientFactory.h"
#include "server/redis/IDedupeCacheClientFactory.h"
#include "server/redis/RedisOperationException.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RedisProbe.h"
#include "tests/support/RedisServerProcess.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

namespace DedupeCacheServiceRedisTests {

using QorCore::DedupeCacheServiceRedis;
using QorDataStructs::Md5Key;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorTest::LogCapture;
using QorTest::RecordKey;
using QorTest::RecordKeys;
using QorTest::SessionNumber;

constexpr QorMisc::ExecutionQueueSize kDefaultQueue{8, QorMisc::ExecutionQueueType::DedupeCache};

// The same number gives the same key, so a test can seed or read the store under
// KeyNumber(1).Bytes and ask the service for KeyNumber(1).
Md5Key KeyNumber(uint32_t number) { return Md5Key::FromRecordKey(RecordKey(number)); }

// What every fake client shares: the stored keys, and the script of
// failures and waits the test sets.
struct FakeRedis {
  // Guards the fields below once operations run. Tests set the script without it only while no
  // operation is in flight.
  std::mutex mutex;
  // Serves both directions: an arriving operation wakes WaitInside, and Release wakes the held
  // operations. Waiters with different conditions share it, hence notify_all everywhere.
  std::condition_variable changed;
  std::map<std::array<uint8_t, 16>, QorRecordId> store;
  // Operations that fail before they touch the store; -1: all of them.
  int failuresLeft = 0;
  // While set, operations wait inside the client until it is cleared.
  bool hold = false;
  // Counts operations waiting in Enter, not those working on the store. It drops as soon as a held
  // operation wakes, so a test must look at it before calling Release.
  int inside = 0;
  // Operations that reached a client.
  int calls = 0;

  // Runs at the start of each client operation. Without hold the wait returns at once and the lock
  // is kept throughout, so inside goes up and down again unseen; WaitInside therefore works only
  // while hold is set.
  void Enter() {
    std::unique_lock lock(mutex);
    ++calls;
    ++inside;
    changed.notify_all();
    changed.wait(lock, [this] { return !hold; });
    --inside;
    // Looked at after the hold, so operations held together draw on the count in turn. With 2 and
    // two held operations both fail, and their retries see 0 and pass. A value of -1 is not
    // counted down and so fails without end.
    if (failuresLeft != 0) {
      if (failuresLeft > 0) --failuresLeft;
      // The same operation name and code are thrown for inserts and deletes too; the log test
      // looks for this text.
      throw DedupeCache::DedupeCacheClientException("GET KEY VALUES",
                                                    QorDataStructs::QorRedisMGETOperationExceptionCode);
    }
  }

  // Waits until `count` operations are inside clients.
  void WaitInside(int count) {
    // Has no time limit: if fewer operations than count arrive, the test hangs here instead of
    // failing.
    std::unique_lock lock(mutex);
    changed.wait(lock, [this, count] { return inside >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

class FakeClient : public DedupeCache::IDedupeCacheClient {
 public:
  explicit FakeClient(FakeRedis& redis) : redis_(redis) {}

  void Get(const std::vector<Md5Key>& keys, std::vector<QorRecordId>& ids) override {
    // Enter has given the mutex back by the time it returns. It must, because std::mutex cannot be
    // locked twice by one thread and the next line takes it again.
    redis_.Enter();
    std::lock_guard lock(redis_.mutex);
    // New slots are value-initialised, so with an empty vector an unknown key answers
    // QorRecordId{}. Slots that were already there keep their old value when the key is not found.
    ids.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto found = redis_.store.find(keys[i].Bytes);
      if (found != redis_.store.end()) ids[i] = found->second;
    }
  }
  // Pairs keys and ids by position, so ids must be at least as long as keys.
  void InsertOrReplace(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& ids) override {
    redis_.Enter();
    std::lock_guard lock(redis_.mutex);
    for (size_t i = 0; i < keys.size(); ++i) redis_.store[keys[i].Bytes] = ids[i];
  }
  // Deletes by key alone, without looking at the stored id; a check of which record a key names
  // has to happen in the service. Unknown keys are ignored.
  void Delete(const std::vector<Md5Key>& keys) override {
    redis_.Enter();
    std::lock_guard lock(redis_.mutex);
    for (const auto& key : keys) redis_.store.erase(key.Bytes);
  }

 private:
  FakeRedis& redis_;
};

class FakeClientFactory : public QorCore::IDedupeCacheClientFactory {
 public:
  explicit FakeClientFactory(FakeRedis& redis) : redis_(redis) {}

  std::shared_ptr<DedupeCache::IDedupeCacheClient> Create() override {
    // Counted before the gate and before a scripted failure, so created is the number of attempts,
    // failed ones included.
    ++created;
    {
      // A creation that waits while the gate is shut: a refill as slow as a
      // connection retrying a refused password until it gives up.
      std::unique_lock lock(gateMutex_);
      ++waitingAtGate_;
      gateChanged_.notify_all();
      gateChanged_.wait(lock, [this] { return gateOpen_; });
      --waitingAtGate_;
    }
    // Decided only after the gate has let the creation through, so a creation that waited sees the
    // value of createFailures at that later moment.
    if (createFailures > 0) {
      --createFailures;
      throw RedisCache::RedisOperationException(QorDataStructs::QorRedisAuthenticationExceptionCode, "");
    }
    // All clients share one FakeRedis, so stored keys, the call count and the failure script live
    // on when the pool is refilled.
    return std::make_shared<FakeClient>(redis_);
  }

  // To be called after MakeService: construction creates clients too and would wait at a shut
  // gate.
  void ShutGate() {
    std::lock_guard lock(gateMutex_);
    gateOpen_ = false;
  }
  void OpenGate() {
    std::lock_guard lock(gateMutex_);
    gateOpen_ = true;
    gateChanged_.notify_all();
  }
  void WaitAtGate(int count) {
    std::unique_lock lock(gateMutex_);
    gateChanged_.wait(lock, [this, count] { return waitingAtGate_ >= count; });
  }

  // Atomic because a refill runs on the thread of whichever operation failed, while the test
  // thread reads and sets these.
  std::atomic<int> created{0};
  std::atomic<int> createFailures{0};

 private:
  FakeRedis& redis_;
  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  bool gateOpen_ = true;
  int waitingAtGate_ = 0;
};

// The back-end operations, callable from the test.
class TestableService : public DedupeCacheServiceRedis {
 public:
  using DedupeCacheServiceRedis::DedupeCacheServiceRedis;
  using DedupeCacheServiceRedis::Delete;
  using DedupeCacheServiceRedis::Get;
  using DedupeCacheServiceRedis::InsertOrReplace;
  using DedupeCacheServiceRedis::IsCacheUnavailableError;
};

// The members outlive each service, because a test holds its service as a local that is destroyed
// before the fixture.
class DedupeCacheServiceRedisTest : public ::testing::Test {
 protected:
  DedupeCacheServiceRedisTest() { factory_ = std::make_shared<FakeClientFactory>(redis_); }

  // The queue size is also the number of clients in the pool: the default of 8 leads to eight
  // Create calls during construction. An exception from construction passes through to the test.
  std::unique_ptr<TestableService> MakeService(uint32_t size = 8) {
    return std::make_unique<TestableService>(
        QorMisc::ExecutionQueueSize{size, QorMisc::ExecutionQueueType::DedupeCache},
        QorCore::RedisDedupeCacheServices{
            .Records = {.Pending = pending_, .ActiveDatastores = finder_},
            .Clients = *factory_});
  }

  // Keeps only the lines logged by the retry loop, so that lines from other functions do not
  // disturb the counts.
  static std::vector<QorTest::LogCapture::Record> ServiceErrors(
      const std::vector<QorTest::LogCapture::Record>& records) {
    std::vector<QorTest::LogCapture::Record> errors;
    for (const auto& record : records) {
      if (record.functionName == "QorCore::DedupeCacheServiceRedis::DoWithDedupeClient") errors.push_back(record);
    }
    return errors;
  }

  FakeRedis redis_;
  std::shared_ptr<FakeClientFactory> factory_;
  QorTest::FakeActiveDatastoreFinder finder_;
  QorCore::PendingDedupeCache pending_;
};

TEST_F(DedupeCacheServiceRedisTest, ConstructionFillsThePoolAndANinthConcurrentOperationWaitsForAClient) {
  auto service = MakeService();
  EXPECT_EQ(factory_->created, 8);
  EXPECT_FALSE(service->GetPoolId().is_nil());

  // Armed before any operation starts, so the ninth operation's wait on the empty pool cannot be
  // missed.
  QorTest::SyncPoints points;
  points.Arm("BlockingCollection::TakeWaits");
  redis_.hold = true;
  std::vector<std::future<void>> running;
  for (int i = 0; i < 9; ++i) {
    // The async policy gives each operation its own thread. A deferred one would not run until
    // get(), and WaitInside(8) would wait for ever.
    running.push_back(std::async(std::launch::async, [&service] {
      std::vector<QorRecordId> ids;
      service->Get({KeyNumber(1)}, ids);
    }));
  }
  // From here on all eight clients are in use and stay so until Release.
  redis_.WaitInside(8);
  // The ninth waits for a client of the empty pool, or (wrongly) gets inside.
  EXPECT_TRUE(QorTest::Eventually([&] {
    std::lock_guard lock(redis_.mutex);
    return points.Hits("BlockingCollection::TakeWaits") >= 1 || redis_.inside > 8;
  }));
  {
    // The wait above ends on either outcome, so this check tells them apart: 8 means the ninth is
    // still waiting for a client, 9 that it got one.
    std::lock_guard lock(redis_.mutex);
    EXPECT_EQ(redis_.inside, 8) << "the ninth operation found a client";
  }
  redis_.Release();
  for (auto& operation : running) operation.get();
  EXPECT_EQ(redis_.calls, 9);
}

// The first Get throws, the service logs it and replaces all eight clients, and the second attempt
// finds id 11 in the shared store.
TEST_F(DedupeCacheServiceRedisTest, OneFailureIsLoggedOnceAndRetriedOnAFreshPool) {
  auto service = MakeService();
  const auto firstId = service->GetPoolId();
  redis_.failuresLeft = 1;
  redis_.store[KeyNumber(1).Bytes] = QorRecordId{11};
  LogCapture log;
  std::vector<QorRecordId> ids;
  service->Get({KeyNumber(1)}, ids);
  EXPECT_EQ(ids, std::vector<QorRecordId>{QorRecordId{11}});
  EXPECT_EQ(factory_->created, 16) << "eight new clients";
  EXPECT_NE(service->GetPoolId(), firstId);
  const auto errors = ServiceErrors(log.Records());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].service, QorLogger::LogService::DedupeCacheService);
  EXPECT_EQ(errors[0].severity, QorLogger::LogSeverity::Error);
  // The text carries what the fake threw: its operation name and its code, which prints as 22.
  EXPECT_NE(errors[0].text.find("Dedupe cache operation GET KEY VALUES failed with redis cluster error code: 22"),
            std::string::npos)
      << errors[0].text;
}

// Refills happen between attempts and not after the last one: five attempts give four refills, so
// 8 + 4 * 8 = 40 creations. Each attempt is logged, the last one too, and the client's own error
// then reaches the caller.
TEST_F(DedupeCacheServiceRedisTest, AClientFailingEveryTimeIsTriedFiveTimesWithFourRefills) {
  auto service = MakeService();
  redis_.failuresLeft = -1;
  LogCapture log;
  std::vector<QorRecordId> ids;
  try {
    service->Get({KeyNumber(1)}, ids);
    ADD_FAILURE() << "succeeded";
  } catch (const DedupeCache::DedupeCacheClientException& error) {
    EXPECT_EQ(error.GetErrorCode(), QorDataStructs::QorRedisMGETOperationExceptionCode);
  }
  EXPECT_EQ(redis_.calls, 5);
  EXPECT_EQ(factory_->created, 8 + 4 * 8);
  EXPECT_EQ(ServiceErrors(log.Records()).size(), 5u);
}

// Both inserts hold clients of the same pool when they fail. The first to react refills it; the
// second must notice that its pool has already been replaced and just retry. That gives 16
// creations and not 24, and 4 calls: two failures and two retries.
TEST_F(DedupeCacheServiceRedisTest, TwoFailuresUnderOnePoolRefillItOnce) {
  auto service = MakeService();
  // Without the hold one insert could use up both failures, or the second could fail only after
  // the refill, and the counts would change from run to run.
  redis_.hold = true;
  redis_.failuresLeft = 2;
  auto first =
      std::async(std::launch::async, [&service] { service->InsertOrReplace({KeyNumber(1)}, {QorRecordId{1}}); });
  auto second =
      std::async(std::launch::async, [&service] { service->InsertOrReplace({KeyNumber(2)}, {QorRecordId{2}}); });
  redis_.WaitInside(2);
  redis_.Release();
  first.get();
  second.get();
  EXPECT_EQ(factory_->created, 16);
  EXPECT_EQ(redis_.calls, 4);
  EXPECT_EQ(redis_.store.size(), 2u);
}

// The client's failure starts a refill whose first creation throws. The caller gets that creation
// error in place of the client's, and there is no further attempt.
TEST_F(DedupeCacheServiceRedisTest, AFailedRefillKeepsTheOldClientsAndHandsTheCreationErrorOn) {
  auto service = MakeService(2);
  const auto firstId = service->GetPoolId();
  redis_.failuresLeft = 1;
  factory_->createFailures = 1;
  std::vector<QorRecordId> ids;
  try {
    service->Get({KeyNumber(1)}, ids);
    ADD_FAILURE() << "succeeded";
  } catch (const RedisCache::RedisOperationException& error) {
    EXPECT_EQ(error.GetErrorCode(), QorDataStructs::QorRedisAuthenticationExceptionCode);
    // std::current_exception is only set while the exception is being handled, so the conversion
    // has to stay inside the catch block.
    EXPECT_TRUE(service->IsCacheUnavailableError(QorMisc::ToQorException(std::current_exception())));
  }
  EXPECT_EQ(service->GetPoolId(), firstId);

  // Both old clients are still there: two operations run at once.
  redis_.hold = true;
  auto first =
      std::async(std::launch::async, [&service] { service->InsertOrReplace({KeyNumber(1)}, {QorRecordId{1}}); });
  auto second =
      std::async(std::launch::async, [&service] { service->InsertOrReplace({KeyNumber(2)}, {QorRecordId{2}}); });
  // This wait is itself the check: had the failed refill lost a client, the second insert could
  // not get inside and the wait would not end.
  redis_.WaitInside(2);
  redis_.Release();
  first.get();
  second.get();
  EXPECT_EQ(redis_.store.size(), 2u);
}

// Four callers fail together. One tries to refill and gets the authentication error; the other
// three queue behind it and, once it has failed, give up with the not-connected error without
// creating anything.
TEST_F(DedupeCacheServiceRedisTest, CallersFailingWhileARefillFailsFailAtOnceWithAnOutageNotEachWithItsOwnRefill) {
  constexpr int kCallers = 4;
  auto service = MakeService(kCallers);
  const auto firstId = service->GetPoolId();
  redis_.failuresLeft = -1;
  // Far more than the callers could use up, so that every refill they might try fails.
  factory_->createFailures = 1000;
  factory_->ShutGate();
  redis_.hold = true;
  std::vector<std::future<uint64_t>> callers;
  for (int i = 0; i < kCallers; ++i) {
    // Each caller returns the code it failed with, or 0 if its Get succeeded.
    callers.push_back(std::async(std::launch::async, [&service]() -> uint64_t {
      try {
        std::vector<QorRecordId> ids;
        service->Get({KeyNumber(1)}, ids);
      } catch (const QorMisc::QorException& error) {
        return error.GetErrorCode();
      }
      return 0;
    }));
  }
  // All the callers hold clients before any fails; then the first refill
  // tries to connect while the others fail and queue up behind it.
  redis_.WaitInside(kCallers);
  redis_.Release();
  factory_->WaitAtGate(1);
  factory_->OpenGate();
  std::map<uint64_t, int> codes;
  for (auto& caller : callers) ++codes[caller.get()];
  // Four creations at construction plus one: the refill stopped at its first failed client. A
  // refill by each caller would have made it 8.
  EXPECT_EQ(factory_->created, kCallers + 1) << "one refill for all the callers, not one each in turn";
  EXPECT_EQ(codes[QorDataStructs::QorRedisAuthenticationExceptionCode], 1) << "the refill's own error";
  EXPECT_EQ(codes[QorDataStructs::QorRedisNotConnectedExceptionCode], kCallers - 1);
  // The lookups above insert both codes into the map even when no caller got them, so each of the
  // two is checked here in any case.
  for (const auto& [code, count] : codes) {
    EXPECT_TRUE(service->IsCacheUnavailableError(std::make_shared<QorMisc::QorException>(code)))
        << code << " reached " << count << " callers: writes would fail instead of going on without the cache";
  }
  EXPECT_EQ(service->GetPoolId(), firstId);

  // The failure is remembered for a while only: a later failing operation
  // refills the pool again, and works on the new clients.
  factory_->createFailures = 0;
  // While the failed refill is remembered, a try ends with the not-connected error and uses up its
  // scripted failure, so failuresLeft is set anew for each try. The first try after that time
  // fails once, refills, and succeeds on its retry.
  EXPECT_TRUE(QorTest::Eventually([&] {
    {
      std::lock_guard lock(redis_.mutex);
      redis_.failuresLeft = 1;
    }
    try {
      std::vector<QorRecordId> ids;
      service->Get({KeyNumber(1)}, ids);
      return true;
    } catch (const QorMisc::QorException& error) {
      EXPECT_EQ(error.GetErrorCode(), QorDataStructs::QorRedisNotConnectedExceptionCode);
      return false;
    }
  }));
  EXPECT_NE(service->GetPoolId(), firstId);
  // Four at construction, one failed and four from the good refill make 9. The tries refused in
  // between created nothing.
  EXPECT_EQ(factory_->created, 2 * kCallers + 1);
}

// Each key is passed with the id it is expected to hold. Key 1 holds 1 and goes; key 2 holds 2,
// not 7, and stays; key 3 was not stored and is passed over without an error.
TEST_F(DedupeCacheServiceRedisTest, DeleteForgetsOnlyKeysThatStillNameTheErasedRecord) {
  auto service = MakeService();
  service->InsertOrReplace({KeyNumber(1), KeyNumber(2)}, {QorRecordId{1}, QorRecordId{2}});
  service->Delete({KeyNumber(1), KeyNumber(2), KeyNumber(3)}, {QorRecordId{1}, QorRecordId{7}, QorRecordId{3}});
  std::vector<QorRecordId> ids;
  service->Get({KeyNumber(1), KeyNumber(2)}, ids);
  EXPECT_EQ(ids, (std::vector<QorRecordId>{QorRecordId{}, QorRecordId{2}}));
}

// The range runs from 20 to 39, both included, and the cases sit on each side of both ends. A null
// error does not count as an outage.
TEST_F(DedupeCacheServiceRedisTest, OnlyTheCodesInsideTheRedisRangeMeanUnavailable) {
  auto service = MakeService(1);
  EXPECT_FALSE(service->IsCacheUnavailableError(nullptr));
  const std::pair<uint64_t, bool> cases[] = {{19, false}, {20, true}, {30, true}, {39, true}, {40, false}, {7, false}};
  for (const auto& [code, unavailable] : cases) {
    EXPECT_EQ(service->IsCacheUnavailableError(std::make_shared<QorMisc::QorException>(code)), unavailable) << code;
  }
}

TEST_F(DedupeCacheServiceRedisTest, HasNoPropertiesNoResizeAndNothingToPersist) {
  auto service = MakeService(1);
  EXPECT_EQ(service->GetDedupeCacheProperties(), QorDataStructs::DedupeCacheProperties{});
  EXPECT_EQ(service->GetDedupeCacheProperties().HasLimit, 0);
  service->PersistDedupeCache();
  service->Stop();
  // Both resize calls must throw, the progress query included, whereas persisting and stopping
  // above just return.
  for (const auto& call : std::vector<std::function<void()>>{[&] { service->StartResizingDedupeCache(1 << 30); },
                                                             [&] { service->GetResizeDedupeCacheProgress(); }}) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const QorMisc::InvalidOperationException& error) {
      EXPECT_EQ(error.GetErrorCode(), QorDataStructs::QorInvalidOperation);
      EXPECT_NE(std::string(error.what()).find("Redis does not support resizing"), std::string::npos);
    }
  }
}

// The creation failure is scripted only after the zero-size check, so that first exception cannot
// come from the factory. The second case shows that one failed client is enough to abandon
// construction.
TEST_F(DedupeCacheServiceRedisTest, AQueueSizeOfZeroAndAFactoryThatCannotConnectFailConstruction) {
  EXPECT_THROW(MakeService(0), QorMisc::InvalidOperationException);
  factory_->createFailures = 1;
  EXPECT_THROW(MakeService(), RedisCache::RedisOperationException);
}

// A configuration whose only concern is the Redis instance list.
class RedisInstancesProvider : public QorMisc::ServiceConfigurationProvider {
 public:
  // Reload is called in the body because CreateConfiguration is virtual and reads instances_.
  // During the base constructor the override is not yet reachable and the list not yet set.
  explicit RedisInstancesProvider(QorMisc::RedisInstanceList instances)
      : ServiceConfigurationProvider(0), instances_(std::move(instances)) {
    Reload();
  }

 protected:
  std::unique_ptr<QorMisc::IServiceConfiguration> CreateConfiguration() override {
    auto configuration = std::make_unique<QorMisc::XmlServiceConfiguration>();
    configuration->SetDeduplicationCacheInstances(instances_);
    return configuration;
  }

 private:
  QorMisc::RedisInstanceList instances_;
};

TEST(DedupeCacheServiceRedisOverRedisTest, WithEveryInstanceGoneAsksFindNothingAndPutsAreDroppedUntilTheyAreBack) {
  // Acquired outside the inner block and released after it, so the service and all it uses are
  // destroyed while the thread pool still exists.
  QorMisc::Concurrency::AcquireGlobalThreadPool(8);
  {
    // The passwords differ, so each connection must use the one of its own instance. Both contain
    // the word that the log check at the end searches for.
    QorTest::RedisServerProcess first("first password");
    QorTest::RedisServerProcess second("second password");
    // Each service is declared after the ones it uses, so it ends before them.
    QorTest::TestStatistics statistics;
    QorCore::PendingDedupeCache pending;
    RedisInstancesProvider configuration(QorMisc::RedisInstanceList{{"127.0.0.1", first.Password(), first.Port()},
                                                                    {"127.0.0.1", second.Password(), second.Port()}});
    Redis::ClientSettings settings;
    // Short, so that the outage is recognised quickly; the time limit further down is a multiple
    // of it.
    settings.GiveUpAfter = std::chrono::milliseconds(100);
    settings.RetryDelay = std::chrono::milliseconds(1);
    QorCore::DedupeCacheClientFactory clients(QorCore::DedupeCacheClientFactoryServices{.Configuration = configuration},
                                              settings);
    QorTest::FakeActiveDatastoreFinder finder;
    DedupeCacheServiceRedis service(
        kDefaultQueue, QorCore::RedisDedupeCacheServices{.Records = {.Pending = pending,
                                                                     .ActiveDatastores = finder,
                                                                     .Statistics = &statistics.Service()},
                                                         .Clients = clients});
    QorCore::ExecutionQueueItemsFactory items;
    const auto session = SessionNumber(1);
    const auto keys = RecordKeys({1, 2, 3, 4});
    const std::vector<QorRecordId> ids = {QorRecordId::Make(1, 0, 5, 1, 1), QorRecordId::Make(1, 0, 5, 2, 1),
                                          QorRecordId::Make(1, 0, 5, 3, 1), QorRecordId::Make(1, 0, 5, 4, 1)};
    // Builds a new work item on each call and runs it directly on the service, so the same
    // question can be put before, during and after the outage.
    auto ask = [&] {
      return service.DoAskExistingRecordsWork(items.CreateAskRecordIds(keys.data(), keys.size(), session));
    };

    service.DoDedupeRecordsWork(items.CreateDedupeRecords(&ids, keys));
    EXPECT_EQ(ask()->RecordIds, ids);

    // Starts before the servers stop, so the lines for both the beginning and the end of the
    // outage are captured.
    LogCapture log;
    first.Stop();
    second.Stop();
    // The outage must not surface as an exception: each key comes back with an empty id and
    // QorNoRecord, just as if it were unknown.
    const auto missing = ask();
    EXPECT_EQ(missing->RecordIds, std::vector<QorRecordId>(keys.size(), QorRecordId{}));
    EXPECT_EQ(missing->Errors, std::vector<QorErrorCodes>(keys.size(), QorDataStructs::QorNoRecord));
    // The connections gave up: later calls try once and do not wait.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(service.DoDedupeRecordsWork(items.CreateDedupeRecords(&ids, keys)), nullptr)
          << "no failure, no answer";
      EXPECT_EQ(ask()->Errors, std::vector<QorErrorCodes>(keys.size(), QorDataStructs::QorNoRecord));
    }
    // The loop makes three puts and three asks. If each waited out the full 100 ms, the six would
    // take at least 600 ms, so staying below that shows they do not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6 * settings.GiveUpAfter);

    // The instances come back empty (nothing is saved): the next put fills
    // them and asks find the keys again.
    first.Start();
    second.Start();
    service.DoDedupeRecordsWork(items.CreateDedupeRecords(&ids, keys));
    EXPECT_EQ(ask()->RecordIds, ids);
    QorTest::RedisProbe firstProbe(first);
    QorTest::RedisProbe secondProbe(second);
    // The sum equals the four keys, so each key is stored on one instance and not copied to both.
    EXPECT_EQ(firstProbe.DbSize() + secondProbe.DbSize(), keys.size());

    // One line each when the outage begins and when it ends, per instance
    // that the keys were asked of.
    const auto records = log.Records();
    // The keys may all belong to one instance, and the other then logs nothing. So each instance
    // may report 0 or 1 outages, with as many recoveries, and only the total must be at least 1.
    size_t outages = 0;
    for (const auto* server : {&first, &second}) {
      const std::string instance = "Redis instance 127.0.0.1:" + std::to_string(server->Port());
      const size_t began = LogCapture::Find(records, instance + " gave no answer for ").size();
      EXPECT_LE(began, 1u) << instance;
      EXPECT_EQ(LogCapture::Find(records, instance + " answers again").size(), began) << instance;
      outages += began;
    }
    EXPECT_GE(outages, 1u);
    EXPECT_TRUE(LogCapture::Find(records, "QOR will contiue functioning").empty());
    // Goes through every captured line, since connection errors are a likely place for a password
    // to slip into the text.
    for (const auto& record : records) {
      EXPECT_EQ(record.text.find("password"), std::string::npos) << record.text;
    }
  }
  QorMisc::Concurrency::ReleaseGlobalThreadPool();
}

}  // namespace DedupeCacheServiceRedisTests
