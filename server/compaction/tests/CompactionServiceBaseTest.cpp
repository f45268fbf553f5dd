/*
 * Runs one compaction step at a time against a CompactionEnvironment and checks what it leaves
 * behind. A test stores a datastore whose list of reference counts decides the step's path:
 * deletion, partial erase or nothing to do. It may then install a hook on the fake factory, the
 * registry or the lock back-end to make one operation fail. RunCompactionStep makes the call and
 * gathers the step's output arguments and log; only the test of a failing lock calls the step
 * itself. The checks compare these with the stored datastore, the metadata cache, the registry,
 * the statistics and the shared call log, whose order shows how notices, lock and erase nest.
 */
#include "server/compaction/CompactionServiceBase.h"
#include "server/compaction/tests/CompactionTestSupport.h"
#include "server/datastores/tests/CacheTestSupport.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/reading/DataReadingService.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using QorCore::CompactionServiceBase;
using QorMisc::StatisticsCounter;
using QorTest::CompactionEnvironment;
using QorTest::IndexesOf;
using QorTest::LogCapture;
using QorTest::NormalDatastoreId;
using QorTest::StoreDatastore;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Holds the output arguments of one step and the log written during it. notFound starts as true
// and errorCode as 99, so a test that expects false or 0 also proves that the step wrote the value
// rather than left it alone.
struct StepResult {
  std::vector<QorCore::ErasedRecord> keys;
  bool notFound = true;
  uint32_t outcome = 0;
  uint64_t errorCode = 99;
  std::vector<QorTest::LogCapture::Record> log;
};

// Builds a fresh step object over the environment for each call, so what carries over from one run
// to the next lives in the environment: storage, cache, statistics and call log. The log capture
// lasts for this call only, and its records are copied into the result before it ends. Two runs in
// one test therefore never mix their messages.
StepResult RunCompactionStep(CompactionEnvironment& environment, uint64_t datastoreId,
                   const QorRemoteCommon::WriteSession& session = QorRemoteCommon::WriteSession::None()) {
  CompactionServiceBase step(environment.Wiring());
  StepResult result;
  LogCapture log;
  step.CompactOrEvenDeleteDatastore(datastoreId, result.keys, result.notFound, result.outcome, session,
                                    result.errorCode);
  result.log = log.Records();
  return result;
}

// Keeps the records of exactly this severity in their logged order; higher severities are not
// included.
std::vector<QorTest::LogCapture::Record> WithSeverity(const std::vector<QorTest::LogCapture::Record>& records,
                                                      QorLogger::LogSeverity severity) {
  std::vector<QorTest::LogCapture::Record> found;
  for (const auto& record : records) {
    if (record.severity == severity) found.push_back(record);
  }
  return found;
}

std::string IdText(uint64_t datastoreId) { return std::to_string(datastoreId); }

}  // namespace

TEST(CompactionServiceBaseTest, ADatastoreWithoutReferencedRecordsIsDeleted) {
  CompactionEnvironment environment(/*singleInstance=*/false);
  // A negative count is treated like 0: with {0, 0, -1} no record is referenced, so the whole
  // datastore goes instead of being rewritten.
  auto stored = StoreDatastore(*environment.factory, *environment.compressor, 1, {0, 0, -1});
  const uint64_t id = NormalDatastoreId(1);
  environment.Cache().Put(id, environment.factory->ReadStoredMetadata(id));
  // Taken before the step, because the stored data is gone afterwards. On top of the data bytes
  // the step counts 47 for the datastore and 75 for each of the three records, 47 + 225 = 272 in
  // total.
  const uint64_t size = environment.factory->ReadStoredData(id).size() + 47 + 3 * 75;
  const boost::uuids::uuid sessionId{{1, 2, 3}};
  // A real session instead of the default None lets the test check below that the removed records
  // are also credited to the session that caused the step.
  const auto session = QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId));

  const StepResult result = RunCompactionStep(environment, id, session);

  EXPECT_EQ(result.outcome, QorCore::CompactionDatastoreDeleted);
  EXPECT_EQ(result.errorCode, 0u);
  EXPECT_FALSE(result.notFound);
  ASSERT_EQ(result.keys.size(), 3u);
  // Record indexes start at 1 and the key list at 0, so record 3 is expected in keys[2]. The keys
  // come back in index order.
  for (uint16_t index = 1; index <= 3; ++index) {
    EXPECT_EQ(result.keys[index - 1].Key,
              stored->RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>().Key);
    EXPECT_EQ(result.keys[index - 1].Id, QorDataStructs::QorRecordId::ForDatastore(
                                             QorDataStructs::QorDatastoreId::FromUInt64(id), index));
  }
  EXPECT_FALSE(environment.factory->Exists(id));
  // The deletion also removes the cached metadata, here in multi-instance mode; a reader that
  // found it would be sent to a datastore that no longer exists.
  EXPECT_EQ(environment.Cache().Get(id), nullptr);
  EXPECT_EQ(environment.log->Count("registry remove " + IdText(id) + " 0 1"), 1u);
  EXPECT_EQ(environment.Counter(StatisticsCounter::DatastoresDeleted), 1u);
  EXPECT_EQ(environment.Counter(StatisticsCounter::SmallDatastoresDeleted), 1u);
  EXPECT_EQ(environment.Counter(StatisticsCounter::CompactedRecords), 3u);
  EXPECT_EQ(environment.Counter(StatisticsCounter::CompactedBytes), size);
  const auto sessionStats = environment.stats->GetWriteSessionStatService()->GetWriteSessionStats(sessionId);
  EXPECT_EQ(sessionStats.RecordsRemoved, 3u);
  const auto deleted = LogCapture::Find(result.log, "In lock: Datastore " + IdText(id) + " has been deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].severity, QorLogger::LogSeverity::Debug);
  EXPECT_EQ(deleted[0].functionName, "QorCore::CompactionServiceBase::CompactOrEvenDeleteDatastore");

  // A datastore without records goes the same way.
  StoreDatastore(*environment.factory, *environment.compressor, 2, {});
  // An empty list of counts stores a datastore with no records at all: nothing in it is
  // referenced, so it takes the deletion path and not the one for nothing to erase.
  EXPECT_EQ(RunCompactionStep(environment, NormalDatastoreId(2)).outcome, QorCore::CompactionDatastoreDeleted);
  EXPECT_FALSE(environment.factory->Exists(NormalDatastoreId(2)));
}

TEST(CompactionServiceBaseTest, UnreferencedRecordsAreErasedAndTheCacheGetsTheNewMetadata) {
  CompactionEnvironment environment;
  // Records 2 (count 0) and 3 (count -1) are erased while records 1 and 4 stay. The two survivors
  // rule out deletion, so the datastore is rewritten.
  auto stored = StoreDatastore(*environment.factory, *environment.compressor, 1, {1, 0, -1, 2});
  const uint64_t id = NormalDatastoreId(1);
  environment.Cache().Put(id, environment.factory->ReadStoredMetadata(id));

  const StepResult result = RunCompactionStep(environment, id);

  EXPECT_EQ(result.outcome, QorCore::CompactionRecordsErased);
  EXPECT_EQ(result.errorCode, 0u);
  ASSERT_EQ(result.keys.size(), 2u);
  // With each key the id of the erased record: the dedupe cache forgets the
  // key only while it names that record.
  const auto datastoreId = QorDataStructs::QorDatastoreId::FromUInt64(id);
  EXPECT_EQ(result.keys[0].Key, stored->RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>().Key);
  EXPECT_EQ(result.keys[0].Id, QorDataStructs::QorRecordId::ForDatastore(datastoreId, 2));
  EXPECT_EQ(result.keys[1].Key, stored->RecordsStored.At(3).Get<QorDataStructs::QorRecordRawMetadata>().Key);
  EXPECT_EQ(result.keys[1].Id, QorDataStructs::QorRecordId::ForDatastore(datastoreId, 3));
  // The survivors keep their indexes: the last record is still 4 and does not move up to 2. Record
  // ids are built from the datastore and the index, so renumbering would break references to the
  // survivors.
  EXPECT_THAT(IndexesOf(*environment.factory->ReadStoredMetadata(id)), ElementsAre(1, 4));
  auto cached = environment.Cache().Get(id);
  ASSERT_NE(cached, nullptr);
  // The entry put into the cache before the step listed four records. Finding 1 and 4 here shows
  // that it was replaced by the metadata as rewritten, neither left stale nor merely dropped.
  EXPECT_THAT(IndexesOf(*cached), ElementsAre(1, 4));
  EXPECT_EQ(environment.Counter(StatisticsCounter::CompactedRecords), 2u);
  EXPECT_EQ(environment.Counter(StatisticsCounter::DatastoresDeleted), 0u);
  // A lower bound only: two erased records account for 2 * 75 = 150, and their data bytes must
  // come on top.
  EXPECT_GT(environment.Counter(StatisticsCounter::CompactedBytes), 2u * 75);

  // Only the negative count of record 3 is an error; the count of 0 on record 2 is the ordinary
  // reason to erase and logs none.
  const auto errors = WithSeverity(result.log, QorLogger::LogSeverity::Error);
  ASSERT_EQ(errors.size(), 1u);
  const uint64_t recordId = QorDataStructs::QorRecordId::ForDatastore(stored->DatastoreId, 3).Record;
  EXPECT_EQ(errors[0].text, "Compaction In lock: Record " + std::to_string(recordId) + " in DS " + IdText(id) +
                                " has negative ref count -1");
  EXPECT_EQ(errors[0].service, QorLogger::LogService::InlineRefCountProcessingService);
}

// A failed erase may have left the files half rewritten, and an erase or a
// deletion whose answer was lost may have taken effect all the same (a cloud
// blob's delete is not retried): whatever the mode, the cached metadata
// goes, and the next reader reads the datastore again. With several
// instances the cache still answers the ref-count logs' check that a
// matched record exists, and this instance's own finished notice leaves the
// cache alone.
TEST(CompactionServiceBaseTest, AFailedCompactionDropsTheCachedMetadataInEveryMode) {
  struct Case {
    std::string name;
    std::vector<int32_t> refCounts;
    std::string failingOperation;
    // The operation removes the datastore before it fails.
    bool tookEffect;
  };
  const std::vector<Case> cases = {
      {"erase fails", {1, 0}, "EraseRecords", false},
      {"deletion fails", {0, 0}, "Delete", false},
      {"deletion takes effect and fails", {0, 0}, "Delete", true},
  };
  for (const bool singleInstance : {true, false}) {
    for (const Case& c : cases) {
      const std::string name = c.name + (singleInstance ? ", single instance" : ", several instances");
      CompactionEnvironment environment(singleInstance);
      StoreDatastore(*environment.factory, *environment.compressor, 1, c.refCounts);
      const uint64_t id = NormalDatastoreId(1);
      environment.Cache().Put(id, environment.factory->ReadStoredMetadata(id));
      // The hook runs before the real operation, so throwing from it leaves the storage untouched.
      // To imitate an operation that worked but whose answer was lost, the hook first removes the
      // datastore from the storage itself, under the storage's mutex, and then throws.
      environment.factory->SetBeforeOperation([&](const std::string& operation, uint64_t datastore) {
        if (operation != c.failingOperation) return;
        if (c.tookEffect) {
          std::lock_guard<std::mutex> lock(environment.factory->Storage().Mutex);
          environment.factory->Storage().Datastores.erase(datastore);
        }
        throw QorMisc::QorException(QorDataStructs::QorAzureStorageError, "no answer");
      });

      const StepResult result = RunCompactionStep(environment, id);
      // The hook is taken out before the datastore is read again below, so that the check sees the
      // plain storage.
      environment.factory->SetBeforeOperation(nullptr);

      EXPECT_EQ(result.outcome, QorCore::CompactionFailed) << name;
      EXPECT_EQ(environment.Cache().Get(id), nullptr) << name;
      // What a ref-count log's check of a matched record reads: the datastore
      // as it is stored, not one the failed step may have deleted.
      QorCore::DataReadingService reading(QorMisc::ExecutionQueueSize{1, QorMisc::DataReadingMain},
                                          QorMisc::ExecutionQueueSize{1, QorMisc::DataReadingDsIo},
                                          QorCore::DataReadingServices{environment.configuration, *environment.factory,
                                                                       environment.locks, &environment.metadataCache});
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata;
      bool active = true;
      reading.ReadMetadataFromDatastore(QorDataStructs::QorDatastoreId::FromUInt64(id), metadata, active,
                                        QorRemoteCommon::WriteSession::None());
      // The read finds metadata in the two cases where the datastore survived, and none where the
      // deletion took effect. Had the old cache entry stayed, the third case would still return
      // metadata for a deleted datastore.
      EXPECT_EQ(metadata == nullptr, c.tookEffect) << name;
    }
  }
}

// The registry row goes before the deletion, so that a crash inside it never
// leaves a row for a deleted datastore. A deletion that fails leaves the
// datastore, whose keys are still in the dedupe cache: a later hit on one
// makes it live again, erased from but never deleted, so without its row back
// the integrity check would never look at it again. One that the failed
// deletion removed all the same stays out; a row that cannot be put back
// leaves the deletion's own failure as the answer.
TEST(CompactionServiceBaseTest, ADatastoreWhoseDeletionFailedStaysListedWhileItIsThere) {
  // listed is the expected registry content after the step. It is true only when the datastore is
  // still there and its row could be put back.
  struct Case {
    std::string name;
    bool tookEffect;
    bool registryFails;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"deletion fails", false, false, true},
      {"deletion takes effect and fails", true, false, false},
      {"deletion and the row's return fail", false, true, false},
  };
  for (const Case& c : cases) {
    CompactionEnvironment environment;
    StoreDatastore(*environment.factory, *environment.compressor, 1, {0, 0});
    const uint64_t id = NormalDatastoreId(1);
    environment.factory->SetBeforeOperation([&](const std::string& operation, uint64_t datastore) {
      if (operation != "Delete") return;
      if (c.tookEffect) {
        std::lock_guard<std::mutex> lock(environment.factory->Storage().Mutex);
        environment.factory->Storage().Datastores.erase(datastore);
      }
      throw QorMisc::QorException(QorDataStructs::QorAzureStorageError, "no answer");
    });
    // Only adding a row fails. The removal before the deletion still works, so in this case the
    // datastore ends up unlisted although it exists.
    if (c.registryFails) environment.registry.BeforeAdd = [] { throw std::runtime_error("registry"); };

    const StepResult result = RunCompactionStep(environment, id);
    environment.factory->SetBeforeOperation(nullptr);
    environment.registry.BeforeAdd = nullptr;

    EXPECT_EQ(result.outcome, QorCore::CompactionFailed) << c.name;
    // The deletion's code must survive a second failure. The registry throws a std::runtime_error,
    // which would be reported as 10 if it replaced the storage error.
    EXPECT_EQ(result.errorCode, static_cast<uint64_t>(QorDataStructs::QorAzureStorageError)) << c.name;
    // StoreDatastore does not touch the registry, so the id found in the first case was put there
    // by the step after its deletion failed.
    EXPECT_EQ(environment.registry.Names(),
              c.listed ? std::vector<std::string>{IdText(id)} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(environment.factory->Exists(id), !c.tookEffect) << c.name;
  }
}

TEST(CompactionServiceBaseTest, ADatastoreWhoseRecordsAreAllReferencedStaysAsItIs) {
  CompactionEnvironment environment;
  StoreDatastore(*environment.factory, *environment.compressor, 1, {1, 3});
  const uint64_t id = NormalDatastoreId(1);
  const auto before = environment.factory->ReadStoredData(id);

  const StepResult result = RunCompactionStep(environment, id);

  EXPECT_EQ(result.outcome, QorCore::CompactionNothingToErase);
  EXPECT_TRUE(result.keys.empty());
  // The stored bytes are compared as a whole, so a needless rewrite that changed them would show
  // even though no record was erased.
  EXPECT_EQ(environment.factory->ReadStoredData(id), before);
  // The cache was empty before the step and stays so: a step that changes nothing does not leave
  // the metadata it read in the cache.
  EXPECT_EQ(environment.Cache().Get(id), nullptr);
  EXPECT_EQ(environment.Counter(StatisticsCounter::CompactedRecords), 0u);
}

TEST(CompactionServiceBaseTest, AMissingDatastoreIsReportedNotFound) {
  CompactionEnvironment environment;
  const uint64_t id = NormalDatastoreId(77);

  const StepResult result = RunCompactionStep(environment, id);

  EXPECT_EQ(result.outcome, QorCore::CompactionDatastoreNotFound);
  EXPECT_TRUE(result.notFound);
  // A missing datastore is no failure. The deferred service relies on code 0 here to drop the
  // entry from its queue; another code would keep it queued for later passes.
  EXPECT_EQ(result.errorCode, 0u);
  const auto warnings = WithSeverity(result.log, QorLogger::LogSeverity::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text, "In lock: Datastore " + IdText(id) +
                                  " has not been found, hopefully it was deleted by another QOR instance");
  // The peers were told that a compaction was coming, so they also get the closing notice when
  // there was nothing to compact.
  EXPECT_EQ(environment.log->Count("finished " + IdText(id) + " 4"), 1u);
}

// A cloud datastore opens without touching its blob: when another instance
// has deleted it, the metadata read is what finds it missing.
TEST(CompactionServiceBaseTest, ADatastoreGoneWhenItsMetadataIsReadIsReportedNotFound) {
  CompactionEnvironment environment(/*singleInstance=*/false);
  StoreDatastore(*environment.factory, *environment.compressor, 1, {0, 0});
  const uint64_t id = NormalDatastoreId(1);
  // The datastore stays in the fake storage, so opening it succeeds and only the metadata read
  // reports it missing. Both counts are 0: had the step carried on, it would have deleted the
  // datastore, which the last check rules out.
  environment.factory->SetBeforeOperation([](const std::string& operation, uint64_t datastore) {
    if (operation == "ReadFullMetadata") {
      throw QorCore::DatastoreException(QorDataStructs::QorDatastoreDoesNotExist, "Datastore does not exist.",
                                        datastore, operation);
    }
  });

  const StepResult result = RunCompactionStep(environment, id);
  environment.factory->SetBeforeOperation(nullptr);

  EXPECT_EQ(result.outcome, QorCore::CompactionDatastoreNotFound);
  EXPECT_TRUE(result.notFound);
  EXPECT_EQ(result.errorCode, 0u);
  EXPECT_TRUE(result.keys.empty());
  EXPECT_TRUE(environment.factory->Exists(id));
}

TEST(CompactionServiceBaseTest, StepsRunInsideTheNoticeAndTheWriteLock) {
  // Multi-instance mode is needed because only its lock back-end here writes to the call log; the
  // in-process one records nothing.
  CompactionEnvironment environment(/*singleInstance=*/false);
  StoreDatastore(*environment.factory, *environment.compressor, 1, {1, 0});
  const uint64_t id = NormalDatastoreId(1);
  environment.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
    // Writes into the same log as the lock and the notices, which places the erase in their
    // sequence.
    if (operation == "EraseRecords") environment.log->Add("erase");
  });

  EXPECT_EQ(RunCompactionStep(environment, id).outcome, QorCore::CompactionRecordsErased);

  // Peers are notified before the lock is requested and told of the end only after it is released,
  // so the notice spans the whole time the lock is held.
  EXPECT_THAT(environment.log->Calls(),
              ElementsAre("notify " + IdText(id), "LockDatastoreWrite " + IdText(id) + " 3", "erase",
                          "UnlockDatastoreWrite " + IdText(id), "finished " + IdText(id) + " 1"));
}

TEST(CompactionServiceBaseTest, AFailureInsideTheLockIsReportedAndTheLockReleased) {
  // fail throws what the erase is to fail with; code is what the step must report for it.
  struct Case {
    std::string name;
    std::function<void()> fail;
    uint64_t code;
  };
  // A QorException passes its own code through, here 58 for the storage error. Other standard
  // exceptions become 10, and a thrown value that is no exception, such as the int 5, becomes 9.
  const std::vector<Case> cases = {
      {"storage error", [] { throw QorMisc::QorException(QorDataStructs::QorAzureStorageError, "blob gone"); }, 58},
      {"standard exception", [] { throw std::runtime_error("disk"); }, 10},
      {"anything else", [] { throw 5; }, 9},
  };
  for (const Case& c : cases) {
    CompactionEnvironment environment(/*singleInstance=*/false);
    StoreDatastore(*environment.factory, *environment.compressor, 1, {1, 0});
    const uint64_t id = NormalDatastoreId(1);
    const auto cached = environment.factory->ReadStoredMetadata(id);
    environment.Cache().Put(id, cached);
    environment.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
      if (operation == "EraseRecords") c.fail();
    });

    const StepResult result = RunCompactionStep(environment, id);

    EXPECT_EQ(result.outcome, QorCore::CompactionFailed) << c.name;
    EXPECT_EQ(result.errorCode, c.code) << c.name;
    // The failed erase may have taken effect: the cached metadata goes.
    EXPECT_EQ(environment.Cache().Get(id), nullptr) << c.name;
    // The order is the same as after a successful erase: whatever was thrown, the lock is released
    // first and the closing notice follows, with reason 5 instead of 1. A lock or notice left open
    // would hold up later work on this datastore.
    EXPECT_THAT(environment.log->Calls(),
                ElementsAre("notify " + IdText(id), "LockDatastoreWrite " + IdText(id) + " 3", "UnlockDatastoreWrite " + IdText(id),
                            "finished " + IdText(id) + " 5"))
        << c.name;
    const auto failed = LogCapture::Find(result.log, "Datastore " + IdText(id) + " compaction failed");
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0].service, QorLogger::LogService::InlineRefCountProcessingService);
  }
}

// The keys go back to the caller, which drops them from the dedupe cache,
// only when their records are gone: a failure before the erase or deletion
// took effect leaves the records in place, and their keys with them.
TEST(CompactionServiceBaseTest, KeysAreReportedOnlyWhenTheirRecordsAreGone) {
  struct Case {
    std::string name;
    std::vector<int32_t> refCounts;
    // Empty: the metadata cache refuses the new metadata.
    std::string failingOperation;
    // Whether the erase took effect before the failure, and so whether keys are expected.
    bool recordsGone;
  };
  const std::vector<Case> cases = {
      {"erase fails", {1, 0, 0}, "EraseRecords", false},
      {"deletion fails", {0, 0}, "Delete", false},
      {"the cache refuses the metadata after the erase", {1, 0, 0}, "", true},
  };
  for (const Case& c : cases) {
    CompactionEnvironment environment(/*singleInstance=*/true);
    StoreDatastore(*environment.factory, *environment.compressor, 1, c.refCounts);
    const uint64_t id = NormalDatastoreId(1);
    // A limit of 100 bytes leaves no room for the new metadata, so the step fails after the erase
    // has already been carried out.
    if (c.failingOperation.empty()) {
      QorMisc::DatastoreMetadataCacheConfiguration tiny;
      tiny.Capacity = 1000;
      tiny.MaxSizeBytes = 100;
      tiny.StoragePath = (environment.directory / "cache").string();
      environment.Cache().UpdateConfiguration(tiny);
    }
    environment.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
      if (operation == c.failingOperation) throw std::runtime_error("disk");
    });

    const StepResult result = RunCompactionStep(environment, id);

    EXPECT_EQ(result.outcome, QorCore::CompactionFailed) << c.name;
    EXPECT_EQ(result.errorCode, 10u) << c.name;
    // With counts {1, 0, 0} records 2 and 3 are gone, so two keys are due although the step
    // reports failure. Withholding them would leave the dedupe cache naming records that no longer
    // exist.
    EXPECT_EQ(result.keys.size(), c.recordsGone ? 2u : 0u) << c.name;
    EXPECT_TRUE(environment.factory->Exists(id)) << c.name;
  }
}

TEST(CompactionServiceBaseTest, ALockThatCannotBeTakenOpensNothing) {
  CompactionEnvironment environment(/*singleInstance=*/false);
  StoreDatastore(*environment.factory, *environment.compressor, 1, {0});
  const uint64_t id = NormalDatastoreId(1);
  bool opened = false;
  // Notes any operation that reaches the factory. The only record has count 0, so a step that went
  // on without the lock would open and delete the datastore.
  environment.factory->SetBeforeOperation([&](const std::string&, uint64_t) { opened = true; });
  environment.lockControl->FailLock = [] {
    throw QorMisc::QorException(QorDataStructs::QorRemotingGeneralCommunicationError, "lock server gone");
  };

  CompactionServiceBase step(environment.Wiring());
  std::vector<QorCore::ErasedRecord> keys;
  bool notFound = true;
  uint32_t outcome = 0;
  uint64_t errorCode = 0;
  LogCapture log;
  step.CompactOrEvenDeleteDatastore(id, keys, notFound, outcome, QorRemoteCommon::WriteSession::None(), errorCode);
  const auto records = log.Records();

  EXPECT_EQ(errorCode, QorDataStructs::QorRemotingGeneralCommunicationError);
  // The step ends before it has an outcome, so this is 0 and not CompactionFailed. notFound
  // started as true and must come back false: without the lock nothing was learned about the
  // datastore, and a caller must not take it for gone.
  EXPECT_EQ(outcome, 0u);
  EXPECT_FALSE(notFound);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(environment.factory->Exists(id));
  // A lock that was never granted must not be released, as there is no operation id to release it
  // with.
  EXPECT_EQ(environment.log->Count("UnlockDatastoreWrite " + IdText(id)), 0u);
  EXPECT_EQ(
      LogCapture::Find(records, "Datastore " + IdText(id) + " compaction failed with resource locking error").size(),
      1u);
}

TEST(CompactionServiceBaseTest, CorruptionFoundAfterTheEraseIsLoggedAndTheEraseStands) {
  CompactionEnvironment environment(/*singleInstance=*/true, /*checkAfterCompaction=*/true);
  StoreDatastore(*environment.factory, *environment.compressor, 1, {0, 1, 1});
  const uint64_t id = NormalDatastoreId(1);
  {
    // Damage a record that stays.
    std::lock_guard<std::mutex> lock(environment.factory->Storage().Mutex);
    auto& data = environment.factory->Storage().Datastores[id].Data;
    // Records are stored one after another, so the last bytes belong to record 3. Flipping one bit
    // there damages a survivor, while record 1, which is erased, and record 2 stay intact.
    data[data.size() - 2] ^= 0x10;
  }

  const StepResult result = RunCompactionStep(environment, id);

  // The check runs after the erase and cannot undo it, so corruption changes neither the outcome
  // nor the error code and shows only in the log.
  EXPECT_EQ(result.outcome, QorCore::CompactionRecordsErased);
  EXPECT_EQ(result.errorCode, 0u);
  EXPECT_THAT(IndexesOf(*environment.factory->ReadStoredMetadata(id)), ElementsAre(2, 3));
  const auto detected = LogCapture::Find(result.log, "Datastore corruption detected!");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].severity, QorLogger::LogSeverity::Error);
  EXPECT_EQ(detected[0].service, QorLogger::LogService::InlineRefCountProcessingService);
  EXPECT_EQ(LogCapture::Find(result.log, "Validation of record id 3").size(), 1u);

  // Intact survivors pass without a word.
  StoreDatastore(*environment.factory, *environment.compressor, 2, {0, 1, 1});
  const StepResult intact = RunCompactionStep(environment, NormalDatastoreId(2));
  EXPECT_EQ(intact.outcome, QorCore::CompactionRecordsErased);
  EXPECT_TRUE(WithSeverity(intact.log, QorLogger::LogSeverity::Error).empty());
}

TEST(CompactionServiceBaseTest, OnlySingleInstanceModeTrustsTheCachedMetadata) {
  for (bool singleInstance : {true, false}) {
    CompactionEnvironment environment(singleInstance);
    StoreDatastore(*environment.factory, *environment.compressor, 1, {1, 1});
    const uint64_t id = NormalDatastoreId(1);
    // The cache believes record 2 lost its references.
    auto cached = std::make_shared<QorDataStructs::DatastoreMetadata>(*environment.factory->ReadStoredMetadata(id));
    cached->RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>().RefCount = 0;
    environment.Cache().Put(id, cached);

    const StepResult result = RunCompactionStep(environment, id);

    // The outcome tells which metadata was used. Going by the cache erases record 2; going by the
    // storage finds both records referenced. With several instances another one may have changed
    // the counts, so a cached count is no ground for erasing.
    EXPECT_EQ(result.outcome,
              singleInstance ? QorCore::CompactionRecordsErased : QorCore::CompactionNothingToErase)
        << singleInstance;
  }
}

// The bytes a compaction frees come off the datastore bytes this instance
// counted when it committed datastores. Another instance may have written
// the datastore (or it predates the statistics file): its bytes were never
// counted here, and the counter stops at 0 instead of wrapping to a figure
// near 2^64 (which the space reports and the average size then carry).
TEST(CompactionServiceBaseTest, FreedBytesNeverTakeTheDatastoreBytesBelowZero) {
  struct Case {
    const char* name;
    std::vector<int32_t> refCounts;  // of the datastore compacted
    bool deleted;
    int64_t countedBefore;  // the freed bytes added to this
  };
  const std::vector<Case> cases = {
      {"deleted, nothing counted here", {0, 0, -1}, true, 0},
      {"deleted, less counted than freed", {0, 0}, true, -40},
      {"deleted, more counted than freed", {0, 0}, true, 5000},
      {"erased, nothing counted here", {1, 0, 0, 2}, false, 0},
      {"erased, more counted than freed", {1, 0, 0, 2}, false, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionEnvironment environment;
    StoreDatastore(*environment.factory, *environment.compressor, 1, c.refCounts);
    const uint64_t id = NormalDatastoreId(1);
    // What this instance counted: one datastore of its own, of a size set
    // relative to what the step frees (measured on a twin below).
    CompactionEnvironment twin;
    StoreDatastore(*twin.factory, *twin.compressor, 1, c.refCounts);
    ASSERT_EQ(RunCompactionStep(twin, id).outcome,
              c.deleted ? QorCore::CompactionDatastoreDeleted : QorCore::CompactionRecordsErased);
    const uint64_t freed = twin.Counter(StatisticsCounter::CompactedBytes);
    ASSERT_GT(freed, 0u);
    // The sum is signed because the offset may be negative. If 600 bytes were freed, for example,
    // -40 gives 560 counted and 5000 gives 5600.
    const uint64_t counted = static_cast<uint64_t>(static_cast<int64_t>(freed) + c.countedBefore);
    // An offset of 0 stands for nothing counted: the statistics are left empty, although counted
    // then equals freed.
    if (c.countedBefore != 0) {
      environment.stats->AddDatastoresCreated(1);
      environment.stats->AddDatastoreBytes(static_cast<int64_t>(counted));
    }

    const StepResult result = RunCompactionStep(environment, id);

    EXPECT_EQ(result.outcome, c.deleted ? QorCore::CompactionDatastoreDeleted : QorCore::CompactionRecordsErased);
    EXPECT_EQ(environment.Counter(StatisticsCounter::CompactedBytes), freed);
    // With the same 600 freed, 5600 counted leaves 5000, while 560 counted stops at 0. The
    // comparison comes first because the unsigned subtraction would wrap around.
    const uint64_t expected = counted > freed ? counted - freed : 0;
    EXPECT_EQ(environment.Counter(StatisticsCounter::DatastoreBytes), expected);
    // Only an upper bound, as the average also depends on how many datastores are still counted. A
    // wrapped byte counter would push it far above this.
    EXPECT_LE(environment.Counter(StatisticsCounter::AverageDatastoreSize), expected);
  }
}
