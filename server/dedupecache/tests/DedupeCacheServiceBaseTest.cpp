/*
 * Runs asks, puts and deletes through the base class of the dedupe cache services, with a map
 * standing in for the back-end. The fixture turns key numbers into queue items, and the service
 * answers pending hits by referencing records in their active datastores and passes the remaining
 * keys to the back-end hooks. The tests then compare answers, reference counts, statistics, log
 * records and crash point hits. The hook BeforeOperation is shared by test and queue threads and
 * is set between calls, while the store and the recorded lookups are guarded by a mutex.
 */
#include "server/dedupecache/DedupeCacheServiceBase.h"
#include "server/dedupecache/PendingDedupeCache.h"
#include "server/dedupecache/tests/DedupeCacheServiceTestSupport.h"

#include "platform/crash/CrashPoints.h"
#include "server/foundation/util/BoostUuid.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>

#include <unistd.h>

// Named after the file: the tests build in unity batches.
namespace DedupeCacheServiceBaseTests {

using QorCore::ExecutionQueueItems::AskRecordIdsResult;
using QorDataStructs::Md5Key;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;
using QorMisc::StatisticsCounter;
using QorTest::RecordKey;
using QorTest::RecordKeys;
using QorTest::SessionNumber;
using ::testing::HasSubstr;

const QorRecordId Empty = QorDataStructs::gEmptyRecordId;
constexpr auto NoError = QorDataStructs::QorNoError;
constexpr auto NoRecord = QorDataStructs::QorNoRecord;
// With this code the ask has already added a reference to the record; with NoError the caller
// still has to add one.
constexpr auto Pending = QorDataStructs::QorRecordInPendingCache;

// Only the index varies, so two ids are equal exactly when their indexes are, and a put and a
// later erase of the same key number agree on the id.
QorRecordId StoredId(uint16_t index) { return QorRecordId::Make(3, 0, 500, index, 1); }

// The records with these key numbers, each with its StoredId, as erased.
std::vector<QorCore::ErasedRecord> ErasedRecords(const std::vector<uint32_t>& keys) {
  std::vector<QorCore::ErasedRecord> records;
  // The index has 16 bits, so key 65537 would get the id of key 1. The tests here erase key
  // numbers below 10.
  for (uint32_t key : keys) records.push_back({RecordKey(key), StoredId(static_cast<uint16_t>(key))});
  return records;
}

// A back-end over a map; each operation can be made to fail.
class FakeDedupeCacheService : public QorCore::DedupeCacheServiceBase {
 public:
  using DedupeCacheServiceBase::DedupeCacheServiceBase;
  using DedupeCacheServiceBase::StopQueue;
  // The queue's threads call the overrides below and use the map and its mutex, so they must end
  // while this class is still whole; in the base destructor those members would be gone. A test
  // may have stopped the queue already, so a second stop has to do no harm.
  ~FakeDedupeCacheService() override { StopQueue(); }

  void PersistDedupeCache() override {}
  // This leaves the queue running; a test that wants it refused calls StopQueue.
  void Stop() override {}
  QorDataStructs::DedupeCacheProperties GetDedupeCacheProperties() override { return {}; }
  void StartResizingDedupeCache(uint64_t) override {}
  QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse GetResizeDedupeCacheProgress() override {
    return {};
  }

  // Fills the store directly, past the queue and past BeforeOperation, so a record can be placed
  // even when the back-end is about to be made to fail.
  void Put(const QorRecordKey& key, QorRecordId id) {
    std::lock_guard lock(mutex_);
    // The raw digest bytes are the map key, because std::array brings the ordering that std::map
    // needs. The hooks look up by the same bytes.
    store_[Md5Key::FromRecordKey(key).Bytes] = id;
  }
  // Returns a copy made under the lock, so a test can inspect it without holding off the queue's
  // threads. Store does the same.
  std::vector<std::vector<Md5Key>> GetCalls() {
    std::lock_guard lock(mutex_);
    return getCalls_;
  }
  std::map<std::array<uint8_t, 16>, QorRecordId> Store() {
    std::lock_guard lock(mutex_);
    return store_;
  }

  // Runs before every back-end operation; may throw.
  std::function<void(const char* operation)> BeforeOperation;

 protected:
  void Get(const std::vector<Md5Key>& keys, std::vector<QorRecordId>& results) override {
    // A hook that throws ends the lookup here, before the call is recorded and before the results
    // are touched. GetCalls therefore lists the lookups that got past the hook.
    Before("Get");
    std::lock_guard lock(mutex_);
    getCalls_.push_back(keys);
    results.clear();
    for (const auto& key : keys) {
      const auto found = store_.find(key.Bytes);
      // One entry is pushed for each key, misses included, so results[i] belongs to keys[i].
      // Dropping the misses would shift the later ids to the wrong keys.
      results.push_back(found == store_.end() ? Empty : found->second);
    }
  }
  void InsertOrReplace(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& ids) override {
    Before("InsertOrReplace");
    std::lock_guard lock(mutex_);
    // Keys and ids are paired by position, so ids must be at least as long as keys. If a key
    // occurs twice, its last id stays.
    for (size_t i = 0; i < keys.size(); ++i) store_[keys[i].Bytes] = ids[i];
  }
  void Delete(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& ids) override {
    Before("Delete");
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto found = store_.find(keys[i].Bytes);
      // An entry goes only if it still names the erased record. With key 3 stored as StoredId(3),
      // a delete for StoredId(30) changes nothing, and an unknown key is passed over.
      if (found != store_.end() && found->second == ids[i]) store_.erase(found);
    }
  }
  // Decides what the base class does with a failure: true means it is logged and the operation
  // goes on as if the cache knew nothing, false means the caller gets the exception. A null error
  // counts as false.
  bool IsCacheUnavailableError(const std::shared_ptr<QorMisc::QorException>& error) override {
    return error && error->GetErrorCode() == QorDataStructs::QorBuiltInDedupeCacheUnavailable;
  }

 private:
  void Before(const char* operation) {
    // Calling an empty std::function would throw std::bad_function_call, and most tests set no
    // hook. The hook runs outside the mutex.
    if (BeforeOperation) BeforeOperation(operation);
  }

  // Guards store_ and getCalls_, which the queue's threads and the test thread both use. It does
  // not cover BeforeOperation.
  std::mutex mutex_;
  std::map<std::array<uint8_t, 16>, QorRecordId> store_;
  std::vector<std::vector<Md5Key>> getCalls_;
};

// GoogleTest builds a new fixture for each test, so stores and pending entries do not carry over
// between tests. Tests that loop over cases share one fixture and therefore use fresh keys and
// sessions for each case.
class DedupeCacheServiceBaseTest : public ::testing::Test {
 protected:
  DedupeCacheServiceBaseTest() {
    service_ = std::make_unique<FakeDedupeCacheService>(
        QorMisc::ExecutionQueueSize{4, QorMisc::ExecutionQueueType::DedupeCache},
        QorCore::DedupeCacheServices{
            .Pending = *pending_, .ActiveDatastores = *finder_, .Statistics = &statistics_.Service()});
  }

  std::shared_ptr<AskRecordIdsResult> Ask(const std::vector<uint32_t>& keys, const QorRemoteCommon::WriteSession& session) {
    // Kept in a named vector because the item is built from a pointer into it, which must stay
    // valid until the blocking call returns.
    const auto recordKeys = RecordKeys(keys);
    return service_->DoAskExistingRecordsWork(items_.CreateAskRecordIds(recordKeys.data(), recordKeys.size(), session));
  }

  // Writes records of `keys` into a new active datastore of `session` and
  // enters them in the pending cache, as the write path does.
  std::shared_ptr<QorCore::IActiveDatastore> WritePending(const QorRemoteCommon::WriteSession& session,
                                                          const std::vector<uint32_t>& keys,
                                                          std::vector<QorRecordId>& ids) {
    const auto recordKeys = RecordKeys(keys);
    // Create fills ids in the order of the keys, and the pending cache below pairs the two by
    // position, so ids[i] is the record of keys[i].
    auto datastore = datastores_.Create(session, recordKeys, ids);
    // The service finds the datastore of a pending hit through this finder. Without the entry the
    // hit would be dropped and its key asked of the cache.
    finder_->Add(datastore);
    // Entries belong to the writing session: the same key asked by another session is not a
    // pending hit.
    pending_->AddRecordIds(recordKeys.data(), ids.data(), ids.size(), QorMisc::ToBoostUuid(session.Id));
    return datastore;
  }

  QorTest::TestStatistics statistics_;
  std::shared_ptr<QorCore::PendingDedupeCache> pending_ = std::make_shared<QorCore::PendingDedupeCache>();
  std::shared_ptr<QorTest::FakeActiveDatastoreFinder> finder_ = std::make_shared<QorTest::FakeActiveDatastoreFinder>();
  QorTest::ActiveDatastores datastores_;
  QorCore::ExecutionQueueItemsFactory items_;
  // Declared last and so destroyed first, while the pending cache, the finder and the statistics
  // it works with still exist.
  std::unique_ptr<FakeDedupeCacheService> service_;
};

TEST_F(DedupeCacheServiceBaseTest, AnAskWithoutKeysFindsEverything) {
  auto result = Ask({}, SessionNumber(1));
  EXPECT_TRUE(result->RecordIds.empty());
  EXPECT_TRUE(result->Errors.empty());
  EXPECT_FALSE(result->AnyInDedupeCache);
  EXPECT_FALSE(result->AnyExisting);
  // No key is missing, so this holds for an empty ask although AnyExisting is false.
  EXPECT_TRUE(result->AllExisting);
  // The lookup is made even with nothing to look up, so a back-end has to accept an empty key
  // list.
  ASSERT_EQ(service_->GetCalls().size(), 1u);
  EXPECT_TRUE(service_->GetCalls()[0].empty());
}

TEST_F(DedupeCacheServiceBaseTest, PendingKeysAreReferencedInTheirDatastoreAndTheRestAskedOfTheCache) {
  const auto session = SessionNumber(1);
  std::vector<QorRecordId> firstIds;
  std::vector<QorRecordId> secondIds;
  auto first = WritePending(session, {10, 11}, firstIds);
  auto second = WritePending(session, {20}, secondIds);
  // Stored in the back-end only, so this key has to come back as NoError with no reference added
  // by the ask.
  service_->Put(RecordKey(30), StoredId(1));

  // 10 twice, 20, 30 in the cache, 40 nowhere.
  auto result = Ask({10, 30, 20, 40, 10}, session);
  EXPECT_EQ(result->Errors, (std::vector<QorErrorCodes>{Pending, NoError, Pending, NoRecord, Pending}));
  EXPECT_EQ(result->RecordIds, (std::vector<QorRecordId>{firstIds[0], StoredId(1), secondIds[0], Empty, firstIds[0]}));
  EXPECT_TRUE(result->AnyInDedupeCache);
  EXPECT_TRUE(result->AnyExisting);
  EXPECT_FALSE(result->AllExisting);

  // One call per datastore; a key asked twice gets two references.
  EXPECT_EQ(datastores_.ReferenceCalls(*first), 1u);
  EXPECT_EQ(datastores_.ReferenceCalls(*second), 1u);
  // One reference from the write and one for each of the two times key 10 was asked.
  EXPECT_EQ(QorTest::ActiveDatastores::RefCount(*first, firstIds[0]), 3);
  // Key 11 was written but not asked, so referencing its datastore must leave it at the reference
  // of its write.
  EXPECT_EQ(QorTest::ActiveDatastores::RefCount(*first, firstIds[1]), 1);
  EXPECT_EQ(QorTest::ActiveDatastores::RefCount(*second, secondIds[0]), 2);
  // Only the keys the pending cache did not know reach the back-end.
  ASSERT_EQ(service_->GetCalls().size(), 1u);
  // The back-end sees keys 30 and 40 as its positions 0 and 1; the service has to put their
  // answers back at positions 1 and 3 of the ask.
  EXPECT_EQ(service_->GetCalls()[0], (std::vector<Md5Key>{Md5Key::FromRecordKey(RecordKey(30)),
                                                          Md5Key::FromRecordKey(RecordKey(40))}));

  // Keys 10, 20 and the second 10 are hits, 30 and 40 are misses. Of the two misses the cache
  // finds 30 and not 40, which gives the one cache hit and one key not found below.
  EXPECT_EQ(statistics_.Counter(StatisticsCounter::PendingCacheHits), 3u);
  EXPECT_EQ(statistics_.Counter(StatisticsCounter::PendingCacheMisses), 2u);
  EXPECT_EQ(statistics_.Counter(StatisticsCounter::PendingCacheHitsDropped), 0u);
  EXPECT_EQ(statistics_.Counter(StatisticsCounter::DedupeCacheHits), 1u);
  EXPECT_EQ(statistics_.Counter(StatisticsCounter::KeysNotFound), 1u);
  const auto stats = statistics_.Session(session);
  EXPECT_EQ(stats.PendingCacheHits, 3u);
  EXPECT_EQ(stats.PendingCacheMisses, 2u);
  EXPECT_EQ(stats.DedupeCacheHits, 1u);
  EXPECT_EQ(stats.KeysNotFound, 1u);
}

TEST_F(DedupeCacheServiceBaseTest, EveryKeyPendingAsksTheBackEndForNothing) {
  const auto session = SessionNumber(1);
  std::vector<QorRecordId> ids;
  auto datastore = WritePending(session, {1, 2}, ids);
  // Asked in the reverse of the order written, so ids returned in write order would show up as
  // wrong.
  auto result = Ask({2, 1}, session);
  EXPECT_EQ(result->Errors, (std::vector<QorErrorCodes>{Pending, Pending}));
  EXPECT_EQ(result->RecordIds, (std::vector<QorRecordId>{ids[1], ids[0]}));
  // Hits in the pending cache do not count as found in the dedupe cache, though they do count as
  // existing.
  EXPECT_FALSE(result->AnyInDedupeCache);
  EXPECT_TRUE(result->AnyExisting);
  EXPECT_TRUE(result->AllExisting);
  ASSERT_EQ(service_->GetCalls().size(), 1u);
  EXPECT_TRUE(service_->GetCalls()[0].empty());
}

TEST_F(DedupeCacheServiceBaseTest, AKeyPendingInOneSessionIsNotFoundInAnother) {
  std::vector<QorRecordId> ids;
  auto datastore = WritePending(SessionNumber(1), {5}, ids);
  auto result = Ask({5}, SessionNumber(2));
  EXPECT_EQ(result->Errors, (std::vector<QorErrorCodes>{NoRecord}));
  EXPECT_EQ(result->RecordIds, (std::vector<QorRecordId>{Empty}));
  EXPECT_EQ(QorTest::ActiveDatastores::RefCount(*datastore, ids[0]), 1);
  // Without a pending hit in session 2 there is no datastore to look for, so the finder is not
  // consulted.
  EXPECT_EQ(finder_->Calls(), 0u);
}

TEST_F(DedupeCacheServiceBaseTest, StalePendingHitsAreAskedOfTheCacheAndCommittedOnesStand) {
  struct Case {
    const char* name;
    bool commit;        // else: no longer active anywhere
    bool inCache;
  };
  for (const Case& c : {Case{"committed, in cache", true, true}, Case{"committed, not in cache", true, false},
                        Case{"gone, in cache", false, true}, Case{"gone, not in cache", false, false}}) {
    SCOPED_TRACE(c.name);
    // Yields sessions 10 to 13 and keys 100 to 103, one pair per case: committed and in cache is
    // 10 + 2 + 1 = 13 with key 103. No case can then be answered by the entries of another.
    const auto session = SessionNumber(static_cast<uint8_t>(10 + c.commit * 2 + c.inCache));
    const uint32_t key = 100 + c.commit * 2 + c.inCache;
    std::vector<QorRecordId> ids;
    auto datastore = WritePending(session, {key}, ids);
    if (c.commit) {
      // The pending entry was made before the commit and still points at this datastore, so the
      // hit is found and then turns out stale.
      datastore->Commit();
    } else {
      // Takes the datastore from the finder but leaves the pending entry, so the id leads to
      // nothing active.
      finder_->Remove(datastore->GetDatastoreId());
    }
    if (c.inCache) service_->Put(RecordKey(key), ids[0]);
    // The service-wide counters run on through the four cases, so each case checks its own growth.
    // The session counter needs no such baseline, since every case has a new session.
    const uint64_t staleBefore = statistics_.Counter(StatisticsCounter::PendingCacheHitsDropped);
    const uint64_t hitsBefore = statistics_.Counter(StatisticsCounter::PendingCacheHits);

    // A committed datastore is durable: its id stands even before its keys
    // have reached the cache (the caller adds the reference, code 0). A
    // datastore gone from the session is known only to the cache.
    const bool found = c.inCache || c.commit;
    auto result = Ask({key}, session);
    EXPECT_EQ(result->Errors, (std::vector<QorErrorCodes>{found ? NoError : NoRecord}));
    EXPECT_EQ(result->RecordIds, (std::vector<QorRecordId>{found ? ids[0] : Empty}));
    // A committed record counts as found in the cache even when the cache does not hold its key.
    EXPECT_EQ(result->AnyInDedupeCache, found);
    EXPECT_EQ(statistics_.Counter(StatisticsCounter::PendingCacheHitsDropped) - staleBefore, 1u);
    // A dropped hit is still counted as a hit, so both counters grow by one.
    EXPECT_EQ(statistics_.Counter(StatisticsCounter::PendingCacheHits) - hitsBefore, 1u);
    EXPECT_EQ(statistics_.Session(session).PendingCacheHitsDropped, 1u);
    // Only the reference of the write remains: the ask adds none for an answer other than Pending.
    EXPECT_EQ(QorTest::ActiveDatastores::RefCount(*datastore, ids[0]), 1);
  }
}

TEST_F(DedupeCacheServiceBaseTest, AnUnavailableCacheKeepsTheAnswersOfPendingHits) {
  QorTest::LogCapture log;
  const auto session = SessionNumber(1);
  std::vector<QorRecordId> ids;
  auto datastore = WritePending(session, {1}, ids);
  // Key 2 really is stored, so its NoRecord below comes from the failing lookup and not from an
  // empty store.
  service_->Put(RecordKey(2), StoredId(2));
  service_->BeforeOperation = [](const char*) {
    throw QorMisc::InvalidOperationException("Built-in cache is locked", QorDataStructs::QorBuiltInDedupeCacheUnavailable);
  };

  auto result = Ask({1, 2, 3}, session);
  // The reference of key 1 is added: its answer must stand.
  EXPECT_EQ(result->Errors, (std::vector<QorErrorCodes>{Pending, NoRecord, NoRecord}));
  EXPECT_EQ(result->RecordIds, (std::vector<QorRecordId>{ids[0], Empty, Empty}));
  // One reference from the write and one from the ask, which still answers key 1 as Pending.
  EXPECT_EQ(QorTest::ActiveDatastores::RefCount(*datastore, ids[0]), 2);
  EXPECT_FALSE(result->AnyInDedupeCache);
  EXPECT_TRUE(result->AnyExisting);
  EXPECT_FALSE(result->AllExisting);

  // Without pending hits every key is answered as not found.
  auto missing = Ask({2, 3}, session);
  EXPECT_EQ(missing->Errors, (std::vector<QorErrorCodes>{NoRecord, NoRecord}));
  EXPECT_FALSE(missing->AnyExisting);
  EXPECT_FALSE(missing->AllExisting);

  const auto records = log.Find("Failed to queue records from dedupe cache. QOR will contiue functioning");
  // One record for each ask, not for each key: five keys were asked in two calls.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].service, QorLogger::LogService::DedupeCacheService);
  EXPECT_EQ(records[0].severity, QorLogger::LogSeverity::Error);
  EXPECT_EQ(records[0].functionName, "QorCore::DedupeCacheServiceBase::DoAskExistingRecordsWork");
  EXPECT_THAT(records[0].text, HasSubstr("Built-in cache is locked"));
}

TEST_F(DedupeCacheServiceBaseTest, PutsAndDeletesOfAnUnavailableCacheAreLoggedAndPassedOver) {
  QorTest::LogCapture log;
  service_->BeforeOperation = [](const char*) {
    throw QorMisc::InvalidOperationException("Built-in cache is locked", QorDataStructs::QorBuiltInDedupeCacheUnavailable);
  };
  const std::vector<QorRecordId> ids{StoredId(1)};
  // The item still completes with a result, so a writer goes on although nothing was stored.
  EXPECT_NE(service_->DoDedupeRecordsWork(items_.CreateDedupeRecords(&ids, RecordKeys({1}))), nullptr);
  EXPECT_NE(service_->DoDeleteKeysWork(items_.CreateDeleteKeys(ErasedRecords({1}))), nullptr);
  EXPECT_TRUE(service_->Store().empty());
  const auto records = log.Records();
  EXPECT_EQ(
      QorTest::LogCapture::Find(records, "Failed to put records to dedupe cache. QOR will contiue functioning").size(),
      1u);
  EXPECT_EQ(
      QorTest::LogCapture::Find(records, "Failed to delete records from dedupe cache. QOR will contiue functioning")
          .size(),
      1u);
}

TEST_F(DedupeCacheServiceBaseTest, OtherFailuresReachTheCaller) {
  const std::vector<QorRecordId> ids{StoredId(1)};
  // Each entry pairs a label for the failure trace with a call that reaches the back-end hook of
  // that name.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"Get", [&] { Ask({1}, SessionNumber(1)); }},
      {"InsertOrReplace", [&] { service_->DoDedupeRecordsWork(items_.CreateDedupeRecords(&ids, RecordKeys({1}))); }},
      {"Delete", [&] { service_->DoDeleteKeysWork(items_.CreateDeleteKeys(ErasedRecords({1}))); }},
  };
  for (const auto& [name, call] : operations) {
    SCOPED_TRACE(name);
    // This code is not the one IsCacheUnavailableError accepts, so the failure must come through
    // with its code and text intact.
    service_->BeforeOperation = [](const char*) {
      throw QorMisc::QorException(QorDataStructs::QorDatastoreCorrupted, "the store broke");
    };
    try {
      call();
      ADD_FAILURE() << "nothing was thrown";
    } catch (const QorMisc::QorException& e) {
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreCorrupted);
      EXPECT_THAT(e.what(), HasSubstr("the store broke"));
    }

    // An exception from outside the QorException family must keep its own type on the way through
    // the queue; the first handler below catches one that was converted.
    service_->BeforeOperation = [](const char*) { throw std::out_of_range("no such slot"); };
    try {
      call();
      ADD_FAILURE() << "nothing was thrown";
    } catch (const QorMisc::QorException& e) {
      ADD_FAILURE() << "a plain failure became a QorException: " << e.what();
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr("no such slot"));
    }
  }
}

// An ask adds the references of its pending hits itself, and a caller that
// hears a failure never sees their ids: a failure must come before the first
// of them, or the answer must carry every one it added.
TEST_F(DedupeCacheServiceBaseTest, AFailedAskLeavesNoReferenceItsCallerCannotSee) {
  enum class Outcome { Throws, Answers };
  struct Case {
    const char* name;
    bool commitSecond;     // the second datastore commits after its record was written
    bool withMiss;         // a key the pending cache does not know
    int failingGet;        // the back-end's Gets fail from this one on (0: none)
    bool plainFailure;     // a std::exception rather than a QorException
    int failingReference;  // the datastores' AddRecordReferences fail from this call on (0: none)
    Outcome outcome;
    std::vector<QorErrorCodes> errors;  // the answer, when it does not depend on the datastores' order
  };
  // The first lookup is made before any reference is added, even when it has no keys, so its
  // failure can be thrown. A second one follows for hits that proved stale. In the fourth case key
  // one is referenced by then, so the ask must answer: key one Pending, the committed key two by
  // its id, and the unknown key three NoRecord.
  const std::vector<Case> cases = {
      {"the lookup of the other keys fails", false, true, 1, false, 0, Outcome::Throws, {}},
      {"the lookup fails with a plain failure", false, true, 1, true, 0, Outcome::Throws, {}},
      {"every lookup fails, one datastore committed", true, false, 1, false, 0, Outcome::Throws, {}},
      {"the second lookup fails", true, true, 2, false, 0, Outcome::Answers, {Pending, NoError, NoRecord}},
      {"the first datastore fails to reference", false, true, 0, false, 1, Outcome::Throws, {}},
      {"the second datastore fails to reference", false, true, 0, false, 2, Outcome::Answers, {}},
  };
  uint32_t base = 1000;
  uint8_t sessionNumber = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New keys and a new session for each case keep entries of earlier cases out of the answer.
    // The first case uses keys 1011 to 1013 in session 40.
    base += 10;
    const auto session = SessionNumber(sessionNumber++);
    std::vector<QorRecordId> firstIds;
    std::vector<QorRecordId> secondIds;
    auto first = WritePending(session, {base + 1}, firstIds);
    auto second = WritePending(session, {base + 2}, secondIds);
    if (c.commitSecond) second->Commit();
    std::vector<uint32_t> keys{base + 1, base + 2};
    if (c.withMiss) keys.push_back(base + 3);

    int gets = 0;
    service_->BeforeOperation = [&](const char* operation) {
      // Counts lookups only when the case wants one to fail. With failingGet 2 the first gives 1 <
      // 2 and passes; the second gives 2 < 2, which is false, and throws, as would later ones.
      if (std::string(operation) != "Get" || c.failingGet == 0 || ++gets < c.failingGet) return;
      if (c.plainFailure) throw std::out_of_range("no such slot");
      throw QorMisc::QorException(QorDataStructs::QorDatastoreCorrupted, "the store broke");
    };
    int references = 0;
    datastores_.BeforeReferences = [&] {
      // Counts over both datastores together, so 2 lets whichever is referenced first succeed and
      // fails the other.
      if (c.failingReference != 0 && ++references >= c.failingReference) {
        throw QorMisc::QorException(QorDataStructs::QorDatastoreCorrupted, "the datastore broke");
      }
    };

    // Stays null when the ask throws, which is how the checks below tell the two outcomes apart.
    std::shared_ptr<AskRecordIdsResult> result;
    try {
      result = Ask(keys, session);
    } catch (const std::exception&) {
    }
    // Both hooks hold references to the counters of this round and must be gone before those leave
    // scope.
    service_->BeforeOperation = nullptr;
    datastores_.BeforeReferences = nullptr;

    EXPECT_EQ(result == nullptr, c.outcome == Outcome::Throws);
    if (result && !c.errors.empty()) {
      EXPECT_EQ(result->Errors, c.errors);
      EXPECT_EQ(result->RecordIds, (std::vector<QorRecordId>{firstIds[0], secondIds[0], Empty}));
    }
    // Each record holds the reference of its write, and one more for each
    // answer 5 that names it: no other.
    const std::vector<std::pair<QorCore::IActiveDatastore*, QorRecordId>> records = {{first.get(), firstIds[0]},
                                                                                     {second.get(), secondIds[0]}};
    for (const auto& [datastore, id] : records) {
      int32_t expected = 1;
      // With no result the loop does not run and the expected count stays 1. In the fourth case
      // the first record expects 2, but the committed one, answered NoError, expects 1.
      for (size_t i = 0; result && i < result->Errors.size(); ++i) {
        if (result->Errors[i] == Pending && result->RecordIds[i] == id) ++expected;
      }
      EXPECT_EQ(QorTest::ActiveDatastores::RefCount(*datastore, id), expected) << "record " << id.Record;
    }
  }
}

TEST_F(DedupeCacheServiceBaseTest, PutsAndDeletesReachTheBackEndInItemOrder) {
  const std::vector<QorRecordId> ids{StoredId(1), StoredId(2), StoredId(3)};
  service_->DoDedupeRecordsWork(items_.CreateDedupeRecords(&ids, RecordKeys({1, 2, 3})));
  // Asked backwards, so the ids match only if each one was stored with its own key.
  auto result = Ask({3, 2, 1}, SessionNumber(1));
  EXPECT_EQ(result->RecordIds, (std::vector<QorRecordId>{StoredId(3), StoredId(2), StoredId(1)}));
  EXPECT_TRUE(result->AllExisting);

  // Key 9 was not put; its delete must pass without disturbing the delete of key 2 in the same
  // item.
  service_->DoDeleteKeysWork(items_.CreateDeleteKeys(ErasedRecords({2, 9})));
  result = Ask({1, 2}, SessionNumber(1));
  EXPECT_EQ(result->Errors, (std::vector<QorErrorCodes>{NoError, NoRecord}));

  // The ids reach the back-end with the keys: a key that names another
  // record than the erased one stays.
  service_->DoDeleteKeysWork(items_.CreateDeleteKeys({{RecordKey(3), StoredId(30)}}));
  EXPECT_EQ(Ask({3}, SessionNumber(1))->RecordIds, std::vector<QorRecordId>{StoredId(3)});
}

TEST_F(DedupeCacheServiceBaseTest, ManyCallersAtOnceEachGetTheirOwnAnswer) {
  for (uint32_t key = 0; key < 64; ++key) service_->Put(RecordKey(key), StoredId(static_cast<uint16_t>(key + 1)));
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (uint32_t t = 0; t < 8; ++t) {
    // The caller number is copied, because the loop variable has moved on by the time the thread
    // reads it.
    callers.emplace_back([&, t] {
      for (uint32_t round = 0; round < 20; ++round) {
        // Callers start 20 keys apart and wrap at 64: caller 3 in round 5 asks key 65 % 64 = 1.
        // The 160 asks thus cover all 64 keys, and callers running side by side mostly ask
        // different ones.
        const uint32_t key = (t * 20 + round) % 64;
        // The second key lies between 1000 and 1063 and is not stored, so each answer must hold
        // one id and one miss in that order.
        auto result = Ask({key, 1000 + key}, SessionNumber(static_cast<uint8_t>(t)));
        if (result->RecordIds != std::vector<QorRecordId>{StoredId(static_cast<uint16_t>(key + 1)), Empty}) ++wrong;
      }
    });
  }
  // The threads refer to locals of this test, so all must end before the count is read and the
  // locals go.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DedupeCacheServiceBaseTest, EachOperationTriggersItsCrashPointFirst) {
  const std::vector<QorRecordId> ids{StoredId(1)};
  // Points 39, 40 and 41 belong to the ask, the put and the delete. The same calls are run three
  // times: armed in a child, unarmed here, and against a stopped queue.
  const std::vector<std::pair<uint32_t, std::function<void()>>> operations = {
      {39, [&] { Ask({1}, SessionNumber(1)); }},
      {40, [&] { service_->DoDedupeRecordsWork(items_.CreateDedupeRecords(&ids, RecordKeys({1}))); }},
      {41, [&] { service_->DoDeleteKeysWork(items_.CreateDeleteKeys(ErasedRecords({1}))); }},
  };
  // Armed, it ends the process. The children are forked before this process
  // has run any call: a fork while a queue thread still finishes an item it
  // answered (freeing it) can leave the child an allocator lock that no
  // thread of the child will ever let go of.
  for (const auto& [point, call] : operations) {
    SCOPED_TRACE(point);
    // The call is copied by an init capture, since C++17 does not let a lambda capture a
    // structured binding directly. If this process had hit point 39 seven times, the variable
    // would read 39:8 and the child's next hit would be the fatal one.
    auto child = QorTest::RunInChild(
        [&, call = call] {
          // Arming was read by this process before the fork.
          ReloadCrashPointsFromEnvironment();
          // Should the point not fire, the call would wait for ever: the
          // queue's threads do not exist in the child.
          alarm(60);
          call();
        },
        // Arms the next hit, counted on from this process's hits.
        {"QOR_CRASH_POINT=" + std::to_string(point) + ":" + std::to_string(GetCrashPointHitCount(point) + 1)});
    // Tells the crash point's exit from the alarm, which would end the child by a signal instead.
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, QorCrashPointExitCode);
  }
  for (const auto& [point, call] : operations) {
    SCOPED_TRACE(point);
    const uint64_t before = GetCrashPointHitCount(point);
    call();
    // Exactly one more: a point hit twice by one operation would fail here as well.
    EXPECT_EQ(GetCrashPointHitCount(point), before + 1);
  }

  // The point comes before the push: it fires also when the queue refuses
  // the item.
  service_->StopQueue();
  for (const auto& [point, call] : operations) {
    SCOPED_TRACE(point);
    const uint64_t before = GetCrashPointHitCount(point);
    try {
      call();
      ADD_FAILURE() << "a stopped queue took the item";
    } catch (const QorMisc::QorException& e) {
      // The refusal arrives as an exception, so the hit count has to be checked after the handler,
      // once the call has ended either way.
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    }
    EXPECT_EQ(GetCrashPointHitCount(point), before + 1);
  }
}

}  // namespace DedupeCacheServiceBaseTests
