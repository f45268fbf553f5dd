// Ref-count logs under a fail-the-n-th-call sweep: each file call of logging,
// applying (the journal's records included) and of the start-up replay fails
// once, a failed write also lands torn, and the power fails right after. A new
// service then replays what is left through a clean factory. Every increment
// that was acknowledged is counted exactly once, one that was not is counted
// at most once, and no log stays behind.

#include "server/refcount/RefCountLogApplyJournal.h"
#include "server/refcount/tests/RefCountLogTestSupport.h"

#include "server/foundation/tests/support/FaultSweep.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace RefCountLogFaultSweepNames {

using namespace QorRefCountTest;
using QorDataStructs::QorNoError;

const boost::uuids::uuid kSweepSession = RefCountSessionId(31);

// The world of one round: the fake datastores outlive the crash (their
// writes do not go through the swept factory), the logs do not.
struct SweepWorld {
  std::unique_ptr<LogServiceEnvironment> logs;
};

// After the crash: a new service over a clean factory replays the leftovers.
void SweepReplayClean(LogServiceEnvironment& logs) {
  logs.UseFiles(std::make_shared<QorTest::FaultInjectingFileFactory>());
  logs.Restart();
  ASSERT_NO_THROW(logs.service->ProcessLeftoverRefCountLogs());
}

// Batches of increments to datastore 30 (records 1..3, counts 1), with a flush
// (an apply: journal record, counts, mark, deletes) after the second and
// after the third, so that the second apply's journal syncs meet the
// leftovers of the first.
struct SweepBatch {
  std::vector<uint16_t> records;
  bool flushAfter;
};
const std::vector<SweepBatch> kSweepBatches = {
    {{1, 2}, false},
    {{3}, true},
    {{1}, true},
};

TEST(RefCountLogFaultSweepTest, AcknowledgedIncrementsCountOnceWhicheverCallOfWritingOrApplyingFails) {
  SweepWorld world;
  // Per batch: was it sent, and did every record come back logged.
  std::vector<bool> sent;
  std::vector<bool> acknowledged;
  QorTest::FaultSweep sweep;
  sweep.Prepare = [&](const std::filesystem::path&) {
    world.logs = std::make_unique<LogServiceEnvironment>();
    world.logs->env.Store(30, {1, 1, 1});
    sent.assign(kSweepBatches.size(), false);
    acknowledged.assign(kSweepBatches.size(), false);
  };
  sweep.Run = [&](const auto& files, const std::filesystem::path&, const QorTest::SweepStep&) {
    world.logs->UseFiles(files);
    for (size_t i = 0; i < kSweepBatches.size(); ++i) {
      std::vector<QorRecordId> ids;
      for (uint16_t record : kSweepBatches[i].records) ids.push_back(RecordOf(30, record));
      sent[i] = true;
      const auto outcomes = world.logs->Log(kSweepSession, ids);
      acknowledged[i] = outcomes == std::vector<QorErrorCodes>(ids.size(), QorNoError);
      if (kSweepBatches[i].flushAfter) world.logs->service->FlushRefCountLogs(kSweepSession, false);
    }
  };
  sweep.Check = [&](const std::filesystem::path&, const QorTest::SweepStep& step, bool) {
    LogServiceEnvironment& logs = *world.logs;
    SweepReplayClean(logs);
    const bool zombie = logs.ZombieCode(DatastoreOf(30)) != 0;
    // A torn first write of a new log leaves a header no replay can read: the
    // datastore is then set aside with its logs, for analysis.
    if (zombie) {
      EXPECT_GT(step.TornBytes, 0u) << "a datastore became a zombie without a torn write";
      for (const std::string& left : logs.LogFiles()) {
        EXPECT_TRUE(left.ends_with(".failed") || left.rfind(QorCore::RefCountLogApplyJournal::DirectoryName, 0) == 0)
            << left;
      }
      return;
    }
    std::map<uint16_t, int32_t> least;
    std::map<uint16_t, int32_t> most;
    for (size_t i = 0; i < kSweepBatches.size(); ++i) {
      for (uint16_t record : kSweepBatches[i].records) {
        if (acknowledged[i]) ++least[record];
        if (sent[i]) ++most[record];
      }
    }
    for (uint16_t record = 1; record <= 3; ++record) {
      const int32_t count = logs.env.StoredCount(RecordOf(30, record)) - 1;
      EXPECT_GE(count, least[record]) << "record " << record << ": an acknowledged increment was lost";
      EXPECT_LE(count, most[record]) << "record " << record << ": an increment was counted twice";
      if (!step.Fired) {
        EXPECT_EQ(count, most[record]) << "record " << record;
      }
    }
    EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
    world.logs.reset();
  };
  EXPECT_GE(QorTest::SweepFaults(sweep), 20u);
}

// The start-up replay itself under the sweep, from the states a crash leaves
// in the middle of an apply. Records 1 and 2 of datastore 40 start at the
// counts of `onDisk`; one log holds 1, 1, 2; once applied the counts are 3, 2.
TEST(RefCountLogFaultSweepTest, TheReplayCountsEveryLogOnceWhicheverOfItsCallsFails) {
  struct Start {
    const char* name;
    std::vector<int32_t> onDisk;
    enum { None, Redo, Applied } record;
  };
  const std::vector<Start> starts = {
      {"a log and no apply record", {1, 1}, Start::None},
      {"a redo record, counts half written", {3, 1}, Start::Redo},
      {"an applied record, log not deleted", {3, 2}, Start::Applied},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    SweepWorld world;
    QorTest::FaultSweep sweep;
    sweep.Prepare = [&](const std::filesystem::path&) {
      world.logs = std::make_unique<LogServiceEnvironment>();
      LogServiceEnvironment& logs = *world.logs;
      const auto datastore = logs.env.Store(40, start.onDisk);
      ASSERT_EQ(logs.Log(kSweepSession, {RecordOf(40, 1), RecordOf(40, 1), RecordOf(40, 2)}),
                std::vector<QorErrorCodes>(3, QorNoError));
      if (start.record == Start::None) return;
      const auto written = logs.LogFiles();
      ASSERT_EQ(written.size(), 1u);
      QorCore::RefCountLogApplyJournal journal(logs.LogsPath().string());
      QorCore::RefCountLogApplyRecord record;
      record.DatastoreId = datastore.ToUInt64();
      record.LogPaths = {(logs.LogsPath() / written[0]).string()};
      record.Counts = {{1, 3}, {2, 2}};
      const std::string redo = journal.BeginApply(*logs.files, record);
      if (start.record == Start::Applied) journal.MarkApplied(*logs.files, redo);
    };
    sweep.Run = [&](const auto& files, const std::filesystem::path&, const QorTest::SweepStep&) {
      world.logs->UseFiles(files);
      world.logs->Restart();
      world.logs->service->ProcessLeftoverRefCountLogs();
    };
    sweep.Check = [&](const std::filesystem::path&, const QorTest::SweepStep&, bool) {
      LogServiceEnvironment& logs = *world.logs;
      SweepReplayClean(logs);
      EXPECT_EQ(logs.env.StoredCount(RecordOf(40, 1)), 3);
      EXPECT_EQ(logs.env.StoredCount(RecordOf(40, 2)), 2);
      EXPECT_EQ(logs.ZombieCode(DatastoreOf(40)), 0u);
      EXPECT_TRUE(logs.LogFiles().empty()) << logs.LogFiles().front();
      world.logs.reset();
    };
    EXPECT_GE(QorTest::SweepFaults(sweep), 5u);
  }
}

}  // namespace RefCountLogFaultSweepNames
