// Whole requests: the fan-out over datastores, the codes in request order,
// the compaction hand-off, failures of single datastores, log replays and a
// stopped service.

#include "server/foundation/errors/CloudStorageExceoption.h"
#include "tests/support/LogCapture.h"
#include "server/refcount/tests/RefCountTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace RefCountRequestsTest {

using namespace QorRefCountTest;
using QorDataStructs::Md5Key;
using QorDataStructs::QorDatastoreZombie;
using QorDataStructs::QorInvalidOperation;
using QorDataStructs::QorNoError;
using QorDataStructs::QorNoRecord;
using QorDataStructs::QorStdError;

TEST(RefCountRequestsTest, RequestOverThreeDatastoresRunsThemSideBySideAndAnswersInRequestOrder) {
  RefCountEnvironment env;
  // 300 records each: a request beyond 256 records fans out.
  const std::vector<int32_t> counts(300, 1);
  env.Store(30, counts);
  env.Store(31, counts);
  env.Store(32, counts);
  RefCountBarrier barrier(3);
  std::atomic<int> metAtBarrier{0};
  std::mutex seenMutex;
  std::set<uint64_t> seen;
  env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t datastoreId) {
    if (operation != "OpenMutableDatastore") return;
    {
      std::lock_guard lock(seenMutex);
      if (!seen.insert(datastoreId).second) return;
    }
    // Each datastore's item waits here until all three are open at once.
    if (barrier.Wait()) ++metAtBarrier;
  });

  std::vector<QorRecordId> ids{RecordOf(30, 1), RecordOf(31, 1), QorDataStructs::gEmptyRecordId,
                               RecordOf(32, 1), RecordOf(30, 2), RecordOf(31, 301)};
  std::vector<QorErrorCodes> expected{QorNoError, QorNoError, QorNoRecord, QorNoError, QorNoError, QorNoRecord};
  for (uint16_t index = 3; ids.size() < 300; ++index) {
    ids.push_back(RecordOf(30 + index % 3, index));
    expected.push_back(QorNoError);
  }
  EXPECT_EQ(env.Increment(ids, nullptr, true), expected);

  EXPECT_EQ(metAtBarrier.load(), 3);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(env.StoredCount(RecordOf(30, 1)), 2);
  EXPECT_EQ(env.StoredCount(RecordOf(30, 2)), 2);
  EXPECT_EQ(env.StoredCount(RecordOf(32, 1)), 2);
  EXPECT_EQ(env.StoredCount(RecordOf(31, 10)), 2);
  EXPECT_EQ(env.StoredCount(RecordOf(32, 11)), 2);
}

TEST(RefCountRequestsTest, ASmallRequestChangesItsDatastoresOnTheCallersThreadInRequestOrder) {
  RefCountEnvironment env;
  env.Store(33, {1, 1});
  env.Store(34, {1});
  std::mutex seenMutex;
  std::set<std::thread::id> threads;
  env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
    if (operation != "OpenMutableDatastore") return;
    std::lock_guard lock(seenMutex);
    threads.insert(std::this_thread::get_id());
  });

  for (const bool decrement : {false, true}) {
    SCOPED_TRACE(decrement ? "decrement" : "increment");
    const std::vector<QorRecordId> ids{RecordOf(34, 1), QorDataStructs::gEmptyRecordId, RecordOf(33, 2),
                                       RecordOf(33, 9)};
    const std::vector<QorErrorCodes> expected{QorNoError, QorNoRecord, QorNoError, QorNoRecord};
    EXPECT_EQ(decrement ? env.Decrement(ids) : env.Increment(ids, nullptr, true), expected);
    EXPECT_EQ(env.StoredCount(RecordOf(34, 1)), decrement ? 1 : 2);
    EXPECT_EQ(env.StoredCount(RecordOf(33, 2)), decrement ? 1 : 2);
  }
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(RefCountRequestsTest, EmptyIdsAndEmptyRequestsNeedNoDatastore) {
  RefCountEnvironment env;
  int opened = 0;
  env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
    if (operation == "OpenMutableDatastore") ++opened;
  });
  const std::vector<QorRecordId> empties(3, QorDataStructs::gEmptyRecordId);

  EXPECT_EQ(env.Decrement(empties), std::vector<QorErrorCodes>(3, QorNoRecord));
  EXPECT_EQ(env.Increment(empties, nullptr, false), std::vector<QorErrorCodes>(3, QorNoRecord));
  EXPECT_TRUE(env.Decrement({}).empty());
  EXPECT_TRUE(env.Increment({}, nullptr, false).empty());
  EXPECT_TRUE(env.service->IncrementRefCountInline(nullptr, 0, {})->FailedRecords.empty());
  EXPECT_TRUE(env.service->DecrementRefCountInline(nullptr, 0, {})->FailedRecords.empty());
  QorCore::RefCountLogEntriesByDatastore noEntries;
  const boost::uuids::uuid session{};
  EXPECT_TRUE(env.Public().DoIncrementRefCountInlineFromLogServiceWork(
      env.items.CreateIncrementRefCountInlineFromLogService(&noEntries, session.data, nullptr)));
  EXPECT_EQ(opened, 0);
}

TEST(RefCountRequestsTest, ZeroingTwoRecordsCompactsTheirDatastoreOnceAndDropsTheirKeys) {
  RefCountEnvironment env;
  const QorDatastoreId datastore = env.Store(33, {1, 1, 5});
  const Md5Key first = Md5Key::FromRecordKey(env.Stored(RecordOf(33, 1)).Key);
  const Md5Key second = Md5Key::FromRecordKey(env.Stored(RecordOf(33, 2)).Key);

  EXPECT_EQ(env.Decrement({RecordOf(33, 1), RecordOf(33, 2)}),
            (std::vector<QorErrorCodes>{QorNoError, QorNoError}));

  EXPECT_EQ(env.Compactions(datastore), 1u);
  auto stored = env.compaction.factory->ReadStoredMetadata(datastore.ToUInt64());
  EXPECT_EQ(stored->RecordsStored.GetCount(), 1u);
  EXPECT_TRUE(stored->RecordsStored.IsPresent(3));
  auto deleted = env.compaction.dedupeCache->Deleted();
  std::sort(deleted.begin(), deleted.end(), [](const Md5Key& a, const Md5Key& b) { return a.Bytes < b.Bytes; });
  std::vector<Md5Key> expected{first, second};
  std::sort(expected.begin(), expected.end(), [](const Md5Key& a, const Md5Key& b) { return a.Bytes < b.Bytes; });
  EXPECT_EQ(deleted, expected);
}

TEST(RefCountRequestsTest, DeferredCompactionQueuesTheDatastoreOnceAndCompactsNothing) {
  RefCountEnvironment env({.DeferredCompaction = true});
  const QorDatastoreId datastore = env.Store(34, {1, 1, 5});
  std::vector<std::string> operations;
  std::vector<std::string> operationsAtFirstCount;
  std::vector<uint64_t> queuedAtFirstCount;
  env.compaction.queue->BeforeOperation = [&](const std::string& operation) { operations.push_back(operation); };
  env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
    if (operation == "UpdateRecordsMetadata" && queuedAtFirstCount.empty()) {
      queuedAtFirstCount = env.compaction.queue->GetQueuedIds();
      operationsAtFirstCount = operations;
    }
  });

  EXPECT_EQ(env.Decrement({RecordOf(34, 1), RecordOf(34, 2)}),
            (std::vector<QorErrorCodes>{QorNoError, QorNoError}));

  // The intent is stored before any count reaches 0, written again just
  // before the counts (another instance may have compacted and removed it
  // since the hold), and it stays.
  EXPECT_EQ(operationsAtFirstCount, (std::vector<std::string>{"HoldDatastores", "RewriteHeldDatastore"}));
  EXPECT_EQ(operations, (std::vector<std::string>{"HoldDatastores", "RewriteHeldDatastore", "ReleaseDatastores"}));
  EXPECT_EQ(queuedAtFirstCount, std::vector<uint64_t>{datastore.ToUInt64()});
  EXPECT_EQ(env.compaction.queue->GetQueuedIds(), std::vector<uint64_t>{datastore.ToUInt64()});
  EXPECT_EQ(env.Compactions(datastore), 0u);
  EXPECT_EQ(env.StoredCount(RecordOf(34, 1)), 0);
  EXPECT_TRUE(env.compaction.dedupeCache->Deleted().empty());
}

TEST(RefCountRequestsTest, TwoEmptiedDatastoresAreBothCompactedAndTheirKeysDropped) {
  RefCountEnvironment env;
  const QorDatastoreId gone = env.Store(35, {1});
  const QorDatastoreId shrunk = env.Store(36, {1, 2});

  EXPECT_EQ(env.service->DecrementRefCountInline(std::vector<QorRecordId>{RecordOf(35, 1), RecordOf(36, 1)}.data(), 2,
                                                 {})
                ->FailedRecords,
            (std::vector<QorErrorCodes>{QorNoError, QorNoError}));

  EXPECT_FALSE(env.compaction.factory->Exists(gone.ToUInt64()));
  EXPECT_EQ(env.compaction.factory->ReadStoredMetadata(shrunk.ToUInt64())->RecordsStored.GetCount(), 1u);
  EXPECT_EQ(env.compaction.dedupeCache->Deleted().size(), 2u);
}

TEST(RefCountRequestsTest, FailedKeyDeletionAfterCompactionDoesNotFailTheAppliedRequest) {
  RefCountEnvironment env;
  // A dedupe cache that fails every key deletion with an error it does not
  // call "unavailable".
  env.compaction.dedupeCache->BeforeDeleteKeys = [] { throw QorMisc::InvalidOperationException("dedupe cache stopped"); };
  const QorDatastoreId datastore = env.Store(44, {1, 3});
  QorTest::LogCapture logs;

  // Reporting a failure here would invite the caller to release the
  // references a second time.
  EXPECT_EQ(env.Decrement({RecordOf(44, 1)}), std::vector<QorErrorCodes>{QorNoError});

  EXPECT_EQ(env.Compactions(datastore), 1u);
  EXPECT_FALSE(env.compaction.factory->ReadStoredMetadata(datastore.ToUInt64())->RecordsStored.IsPresent(1));
  EXPECT_EQ(QorTest::LogCapture::Find(logs.Records(), "Failed to delete the keys of 1 compacted records").size(), 1u);
}

// A retry of a decrement reported failed applies it again: only the records
// of the datastore whose change failed may be reported failed.
TEST(RefCountRequestsTest, ExceptionEscapingOneDatastoreFailsOnlyItsRecordsAndTheOthersAreChangedAndCompacted) {
  RefCountEnvironment env;
  env.Store(37, {1, 1});
  env.Store(38, {1, 1});
  QorTest::LogCapture logs;
  // The first datastore item to start fails before its own error handling.
  env.configuration->FailNextConfiguration = true;

  const std::vector<QorErrorCodes> codes = env.Decrement({RecordOf(37, 1), RecordOf(38, 1)});

  // Which item failed is up to the scheduling; a changed datastore has lost
  // its emptied record to compaction.
  const bool firstChanged =
      !env.compaction.factory->ReadStoredMetadata(DatastoreOf(37).ToUInt64())->RecordsStored.IsPresent(1);
  const uint32_t changed = firstChanged ? 37 : 38;
  const uint32_t failed = firstChanged ? 38 : 37;
  EXPECT_EQ(codes, firstChanged ? (std::vector<QorErrorCodes>{QorDataStructs::QorNoError, QorStdError})
                                : (std::vector<QorErrorCodes>{QorStdError, QorDataStructs::QorNoError}));
  // The other datastore's change stays and its emptied record is compacted.
  EXPECT_EQ(env.Compactions(DatastoreOf(changed)), 1u);
  EXPECT_FALSE(env.compaction.factory->ReadStoredMetadata(DatastoreOf(changed).ToUInt64())->RecordsStored.IsPresent(1));
  EXPECT_EQ(env.Compactions(DatastoreOf(failed)), 0u);
  EXPECT_EQ(env.StoredCount(RecordOf(failed, 1)), 1);
  EXPECT_EQ(QorTest::LogCapture::Find(logs.Records(), "Got exception where it should not appear").size(), 1u);
}

TEST(RefCountRequestsTest, AFailedHoldOfTheCompactionQueueChangesNoCount) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "inline");
    RefCountEnvironment env({.DeferredCompaction = deferred});
    env.Store(39, {1, 1});
    env.compaction.queue->BeforeOperation = [](const std::string& operation) {
      if (operation == "HoldDatastores") {
        throw QorMisc::InvalidOperationException("table down", QorDataStructs::QorAzureStorageError);
      }
    };
    QorTest::LogCapture logs;

    // Without a stored intent a count at 0 could be forgotten by a crash.
    EXPECT_EQ(env.Decrement({RecordOf(39, 1), RecordOf(39, 7)}),
              (std::vector<QorErrorCodes>{QorDataStructs::QorAzureStorageError, QorDataStructs::QorAzureStorageError}));

    EXPECT_EQ(env.StoredCount(RecordOf(39, 1)), 1);
    const auto lines = QorTest::LogCapture::Find(logs.Records(), "HoldDatastores failed with QOR exception\nDS " +
                                                                     std::to_string(DatastoreOf(39).ToUInt64()) + ", ");
    EXPECT_EQ(lines.size(), 1u);
  }
}

// The entry could not be written again before the counts: another instance
// may have removed it, so no count is written, and the entry stays queued.
TEST(RefCountRequestsTest, AFailedRewriteOfTheHeldEntryChangesNoCount) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "inline");
    RefCountEnvironment env({.DeferredCompaction = deferred});
    const QorDatastoreId datastore = env.Store(42, {1, 1});
    env.compaction.queue->BeforeOperation = [](const std::string& operation) {
      if (operation == "RewriteHeldDatastore") {
        throw QorMisc::CloudStorageExceoption("RewriteHeldDatastore failed", 503, "ServerBusy", "busy");
      }
    };

    const auto codes = env.Decrement({RecordOf(42, 1)});
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_NE(codes[0], QorNoError);
    EXPECT_EQ(env.StoredCount(RecordOf(42, 1)), 1);
    EXPECT_EQ(env.compaction.queue->GetQueuedIds(), std::vector<uint64_t>{datastore.ToUInt64()});
  }
}

TEST(RefCountRequestsTest, InlineCompactionLeavesTheQueueOnlyWhenItSucceeded) {
  for (const bool compactionFails : {false, true}) {
    SCOPED_TRACE(compactionFails ? "compaction fails" : "compaction succeeds");
    RefCountEnvironment env;
    const QorDatastoreId datastore = env.Store(41, {1, 2});
    if (compactionFails) {
      env.compaction.factory->SetBeforeOperation([](const std::string& operation, uint64_t) {
        if (operation == "EraseRecords") throw QorMisc::QorException(QorDataStructs::QorAzureStorageError, "blob");
      });
    }

    env.Decrement({RecordOf(41, 1)});

    EXPECT_EQ(env.compaction.factory->ReadStoredMetadata(datastore.ToUInt64())->RecordsStored.IsPresent(1),
              compactionFails);
    // A failed compaction leaves its intent for the next pass.
    EXPECT_EQ(env.compaction.queue->GetQueuedIds(),
              compactionFails ? std::vector<uint64_t>{datastore.ToUInt64()} : std::vector<uint64_t>{});
  }
}

TEST(RefCountRequestsTest, AFailedInlineCompactionDoesNotFailTheAppliedDecrements) {
  RefCountEnvironment env;
  const QorDatastoreId datastore = env.Store(45, {1, 3});
  env.compaction.factory->SetBeforeOperation([](const std::string& operation, uint64_t) {
    if (operation == "EraseRecords") throw QorMisc::QorException(QorDataStructs::QorAzureStorageError, "blob");
  });

  // Both counts are written before the compaction runs: reporting its failure
  // would invite the caller to release the references a second time, and
  // record 2 would lose a reference still held.
  EXPECT_EQ(env.Decrement({RecordOf(45, 1), RecordOf(45, 2)}), (std::vector<QorErrorCodes>{QorNoError, QorNoError}));

  EXPECT_EQ(env.StoredCount(RecordOf(45, 1)), 0);
  EXPECT_EQ(env.StoredCount(RecordOf(45, 2)), 2);
  EXPECT_EQ(env.compaction.queue->GetQueuedIds(), std::vector<uint64_t>{datastore.ToUInt64()});
}

TEST(RefCountRequestsTest, CompactionModeIsTheOneConfiguredAtConstruction) {
  RefCountEnvironment env;
  env.configuration->Change({.DeferredCompaction = true});
  const QorDatastoreId datastore = env.Store(40, {1, 1});

  env.Decrement({RecordOf(40, 1)});

  EXPECT_EQ(env.Compactions(datastore), 1u);
  EXPECT_TRUE(env.compaction.queue->GetQueuedIds().empty());
}

// Per datastore of a log replay: the callback's record ids, codes and deltas.
struct RefCountReplayReport {
  std::vector<QorRecordId> Ids;
  std::vector<QorErrorCodes> Codes;
  std::vector<int32_t> Deltas;
};

class RefCountReplayRecorder {
 public:
  QorCore::DatastoreProcessedCallback Callback() {
    return [this](const QorDatastoreId& datastoreId, const std::vector<QorRecordId>& ids,
                  const std::vector<QorErrorCodes>& codes, const std::vector<int32_t>& deltas) {
      std::lock_guard lock(mutex_);
      reports_[datastoreId.ToUInt64()].push_back({ids, codes, deltas});
    };
  }
  std::map<uint64_t, std::vector<RefCountReplayReport>> Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::vector<RefCountReplayReport>> reports_;
};

TEST(RefCountRequestsTest, LogReplayAppliesDeltasAndReportsEveryEntry) {
  RefCountEnvironment env;
  const auto session = RefCountSessionId(7);
  const QorDatastoreId healthy = env.Store(41, {1, 1});
  const QorDatastoreId zombie = env.Store(42, {1});
  env.service->MakeZombieDatastore(zombie, QorDataStructs::QorRefCountLogFileCorrupted, session);
  constexpr int32_t kHuge = std::numeric_limits<int32_t>::max();

  QorCore::RefCountLogEntriesByDatastore entries;
  entries[healthy] = {{RecordOf(41, 1), 2, 0}, {RecordOf(41, 9), 1, 0}, {RecordOf(41, 2), kHuge, 0}};
  entries[zombie] = {{RecordOf(42, 1), 1, 0}};
  RefCountReplayRecorder recorder;
  QorTest::LogCapture logs;

  EXPECT_TRUE(env.Public().DoIncrementRefCountInlineFromLogServiceWork(
      env.items.CreateIncrementRefCountInlineFromLogService(&entries, session.data, recorder.Callback())));

  auto reports = recorder.Reports();
  ASSERT_EQ(reports[healthy.ToUInt64()].size(), 1u);
  const RefCountReplayReport& applied = reports[healthy.ToUInt64()][0];
  EXPECT_EQ(applied.Ids, (std::vector<QorRecordId>{RecordOf(41, 1), RecordOf(41, 9), RecordOf(41, 2)}));
  EXPECT_EQ(applied.Codes, (std::vector<QorErrorCodes>{QorNoError, QorNoRecord, QorInvalidOperation}));
  EXPECT_EQ(applied.Deltas, (std::vector<int32_t>{2, 1, kHuge}));
  ASSERT_EQ(reports[zombie.ToUInt64()].size(), 1u);
  EXPECT_EQ(reports[zombie.ToUInt64()][0].Codes, std::vector<QorErrorCodes>{QorDatastoreZombie});

  EXPECT_EQ(env.StoredCount(RecordOf(41, 1)), 3);
  EXPECT_EQ(env.StoredCount(RecordOf(41, 2)), 1);
  EXPECT_EQ(env.StoredCount(RecordOf(42, 1)), 1);
  EXPECT_EQ(env.compaction.Counter(QorMisc::StatisticsCounter::ReferencesAdded), 2u);
  // Missing records of a replay are not logged.
  EXPECT_TRUE(QorTest::LogCapture::Find(logs.Records(), "does not exist").empty());
}

TEST(RefCountRequestsTest, StoppedServiceRefusesRequestsWithoutChangingAnything) {
  RefCountEnvironment env;
  const QorDatastoreId datastore = env.Store(43, {2});
  env.service->Stop();
  env.service->Stop();

  try {
    env.Decrement({RecordOf(43, 1)});
    FAIL() << "no exception";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorInvalidOperation);
  }
  const std::vector<QorRecordId> ids{RecordOf(43, 1), QorDataStructs::gEmptyRecordId};
  EXPECT_EQ(env.service->DecrementRefCountInline(ids.data(), ids.size(), {})->FailedRecords,
            (std::vector<QorErrorCodes>{QorInvalidOperation, QorNoRecord}));
  EXPECT_EQ(env.service->IncrementRefCountInline(ids.data(), ids.size(), {})->FailedRecords,
            (std::vector<QorErrorCodes>{QorInvalidOperation, QorNoRecord}));

  QorCore::RefCountLogEntriesByDatastore entries;
  entries[datastore] = {{RecordOf(43, 1), 1, 0}};
  RefCountReplayRecorder recorder;
  const boost::uuids::uuid session{};
  env.Public().DoIncrementRefCountInlineFromLogServiceWork(
      env.items.CreateIncrementRefCountInlineFromLogService(&entries, session.data, recorder.Callback()));
  auto reports = recorder.Reports();
  ASSERT_EQ(reports[datastore.ToUInt64()].size(), 1u);
  EXPECT_EQ(reports[datastore.ToUInt64()][0].Codes, std::vector<QorErrorCodes>{QorInvalidOperation});

  EXPECT_EQ(env.StoredCount(RecordOf(43, 1)), 2);
}

TEST(RefCountRequestsTest, AStorageRefusalOfTheQueueHoldGivesTheStorageCodeAndLogsItsStatus) {
  RefCountEnvironment env({.DeferredCompaction = true});
  env.Store(41, {1, 1});
  env.compaction.queue->BeforeOperation = [](const std::string& operation) {
    if (operation == "HoldDatastores") {
      throw QorMisc::CloudStorageExceoption("HoldDatastores failed", 403, "AuthorizationFailure", "denied");
    }
  };
  QorTest::LogCapture logs;

  EXPECT_EQ(env.Decrement({RecordOf(41, 1)}), (std::vector<QorErrorCodes>{QorDataStructs::QorAzureStorageError}));

  const auto lines =
      QorTest::LogCapture::Find(logs.Records(), "HoldDatastores failed with storage exception result 403.\nDS " +
                                                    std::to_string(DatastoreOf(41).ToUInt64()) + ", ");
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace RefCountRequestsTest
