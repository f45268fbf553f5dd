// Ref-count logs across a power loss: batches logged by the service, then the
// fault-injecting factory's simulated crash (unsynced bytes dropped), then the
// leftover replay of a new service over the same logs path. Every increment
// the service acknowledged is applied once, nothing else changes, and a log
// that a failed append left damaged is set aside rather than read.

#include "server/refcount/RefCountLogApplyJournal.h"
#include "server/refcount/tests/RefCountLogTestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace RefCountLogCrashTestNames {

using namespace QorRefCountTest;
using QorDataStructs::QorNoError;

const boost::uuids::uuid kCrashSessionA = RefCountSessionId(7);
const boost::uuids::uuid kCrashSessionB = RefCountSessionId(8);

TEST(RefCountLogCrashTest, AcknowledgedIncrementsAreAppliedOnceAfterAPowerLossAndADamagedLogIsSetAside) {
  LogServiceEnvironment logs;
  const auto ten = logs.env.Store(10, {1, 1, 1});
  const auto eleven = logs.env.Store(11, {1, 1});
  const auto twelve = logs.env.Store(12, {1, 1});

  // Two sessions, several appends to one file, both datastores in a batch.
  struct Batch {
    boost::uuids::uuid session;
    std::vector<QorRecordId> ids;
  };
  const std::vector<Batch> acknowledged = {
      {kCrashSessionA, {RecordOf(10, 1), RecordOf(11, 1)}},
      {kCrashSessionA, {RecordOf(10, 1), RecordOf(10, 3)}},
      {kCrashSessionB, {RecordOf(11, 2), RecordOf(10, 2)}},
      {kCrashSessionA, {RecordOf(10, 1)}},
  };
  std::map<uint64_t, int32_t> expected;
  for (uint32_t number : {10u, 11u, 12u}) {
    for (uint16_t index = 1; index <= (number == 10 ? 3 : 2); ++index) expected[RecordOf(number, index).Record] = 1;
  }
  for (const Batch& batch : acknowledged) {
    ASSERT_EQ(logs.Log(batch.session, batch.ids), std::vector<QorErrorCodes>(batch.ids.size(), QorNoError));
    for (const QorRecordId& id : batch.ids) ++expected[id.Record];
  }
  // The first append to datastore 12's log lands 5 bytes and fails: not
  // acknowledged, and the datastore becomes a zombie.
  logs.files->InjectFault({QorTest::FileFault::Write, "/" + std::to_string(twelve.ToUInt64()) + "-", 0, 1, EIO, 5});
  EXPECT_EQ(logs.Log(kCrashSessionB, {RecordOf(12, 1)}),
            std::vector<QorErrorCodes>{QorDataStructs::QorFilesystemError});

  logs.CrashAndRestart();
  logs.service->ProcessLeftoverRefCountLogs();

  for (const auto& [record, count] : expected) {
    EXPECT_EQ(logs.env.StoredCount(QorRecordId{record}), count) << std::hex << record;
  }
  EXPECT_EQ(logs.ZombieCode(ten), 0u);
  EXPECT_EQ(logs.ZombieCode(eleven), 0u);
  // Still a zombie (the damaged log names its own code, 77).
  EXPECT_NE(logs.ZombieCode(twelve), 0u);
  // Only the damaged log stays, set aside for analysis.
  const auto left = logs.LogFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(boost::uuids::to_string(kCrashSessionB) + "/" + std::to_string(twelve.ToUInt64()) + "-", 0),
            0u)
      << left[0];
  EXPECT_TRUE(left[0].ends_with(".failed")) << left[0];
}

// A failed sync of an append may drop its bytes while a later sync of the
// same file succeeds without them, and a reader refuses a log with a zeroed
// entry: the file takes no later append and goes back to its last durable
// end, so the increments acknowledged before and after both last.
TEST(RefCountLogCrashTest, AnAppendWhoseSyncFailedCostsNoAcknowledgedIncrementAfterAPowerLoss) {
  LogServiceEnvironment logs;
  const auto datastore = logs.env.Store(13, {1, 1});
  ASSERT_EQ(logs.Log(kCrashSessionA, {RecordOf(13, 1)}), std::vector<QorErrorCodes>{QorNoError});
  QorTest::FaultRule dropping{QorTest::FileFault::ImplicitSync, "/" + std::to_string(datastore.ToUInt64()) + "-"};
  dropping.dropsWrites = true;
  logs.files->InjectFault(dropping);
  EXPECT_EQ(logs.Log(kCrashSessionA, {RecordOf(13, 2)}),
            std::vector<QorErrorCodes>{QorDataStructs::QorFilesystemError});
  ASSERT_EQ(logs.files->FailedCalls().size(), 1u);
  ASSERT_EQ(logs.Log(kCrashSessionA, {RecordOf(13, 1)}), std::vector<QorErrorCodes>{QorNoError});
  EXPECT_EQ(logs.LogFiles().size(), 2u) << "the append after the failed sync went into the same file";

  logs.CrashAndRestart();
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(13, 1)), 3);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(13, 2)), 1);
  EXPECT_EQ(logs.ZombieCode(datastore), 0u);
  EXPECT_TRUE(logs.LogFiles().empty());
}

// A process killed after the counts of a log were written and before the log
// was deleted must not apply the log again at the next start; one killed
// between two count writes must end with every count applied once.
TEST(RefCountLogCrashTest, ALogIsAppliedOnceWhereverTheApplyWasCut) {
  // Two entries for record 1, one for record 2: once applied, 3 and 2.
  const std::vector<int32_t> appliedOnce = {3, 2};
  struct Cut {
    const char* name;
    // The counts on disk when the process died.
    std::vector<int32_t> onDisk;
    // The record of the apply: none, written before the counts, or marked
    // applied after them.
    enum { None, Redo, Applied } record;
  };
  const std::vector<Cut> cuts = {
      {"recorded, no count written", {1, 1}, Cut::Redo},
      {"recorded, between two count writes", {3, 1}, Cut::Redo},
      {"recorded, counts written but not marked", {3, 2}, Cut::Redo},
      {"marked applied, log not deleted", {3, 2}, Cut::Applied},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    LogServiceEnvironment logs;
    const auto datastore = logs.env.Store(20, cut.onDisk);
    ASSERT_EQ(logs.Log(kCrashSessionA, {RecordOf(20, 1), RecordOf(20, 1), RecordOf(20, 2)}),
              std::vector<QorErrorCodes>(3, QorNoError));
    const auto written = logs.LogFiles();
    ASSERT_EQ(written.size(), 1u);
    QorCore::RefCountLogApplyJournal journal(logs.LogsPath().string());
    QorCore::RefCountLogApplyRecord record;
    record.DatastoreId = datastore.ToUInt64();
    record.LogPaths = {(logs.LogsPath() / written[0]).string()};
    record.Counts = {{1, appliedOnce[0]}, {2, appliedOnce[1]}};
    const std::string redo = journal.BeginApply(*logs.files, record);
    if (cut.record == Cut::Applied) journal.MarkApplied(*logs.files, redo);

    logs.CrashAndRestart();
    logs.service->ProcessLeftoverRefCountLogs();

    EXPECT_EQ(logs.env.StoredCount(RecordOf(20, 1)), appliedOnce[0]);
    EXPECT_EQ(logs.env.StoredCount(RecordOf(20, 2)), appliedOnce[1]);
    EXPECT_EQ(logs.ZombieCode(datastore), 0u);
    EXPECT_TRUE(logs.LogFiles().empty());
  }
}

TEST(RefCountLogCrashTest, ALogWhoseDeletionFailedIsNotAppliedAgainInTheProcessOrAfterACrash) {
  LogServiceEnvironment logs;
  const auto datastore = logs.env.Store(21, {1, 1});
  ASSERT_EQ(logs.Log(kCrashSessionA, {RecordOf(21, 1), RecordOf(21, 2)}), std::vector<QorErrorCodes>(2, QorNoError));
  logs.files->InjectFault({QorTest::FileFault::Remove, "/" + std::to_string(datastore.ToUInt64()) + "-", 0, 0});

  logs.service->FlushRefCountLogs(kCrashSessionA, false);
  ASSERT_EQ(logs.LogFiles().size(), 2u);  // the log and its apply record
  // Met again by leftover processing (as at shutdown), the log is skipped.
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(21, 1)), 2);

  logs.files->ClearFaults();
  logs.CrashAndRestart();
  logs.service->ProcessLeftoverRefCountLogs();
  EXPECT_EQ(logs.env.StoredCount(RecordOf(21, 1)), 2);
  EXPECT_EQ(logs.env.StoredCount(RecordOf(21, 2)), 2);
  EXPECT_TRUE(logs.LogFiles().empty());
}

}  // namespace RefCountLogCrashTestNames
