// Recorded inline changes: the steps a caller runs around each datastore's
// count writes (under the datastore's lock, with the absolute counts), and
// the rewrite of recorded counts that finishes a change a crash interrupted.

#include "server/refcount/tests/RefCountTestSupport.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace RefCountRecordedChangeTest {

using namespace QorRefCountTest;
using QorDataStructs::QorNoError;
using QorDataStructs::QorNoRecord;
using Counts = std::vector<std::pair<uint16_t, int32_t>>;

// What the steps saw, per datastore.
struct RecordedSteps {
  std::mutex Mutex;
  std::map<uint64_t, Counts> Before;
  // The stored count of the first recorded record when each step ran.
  std::map<uint64_t, int32_t> StoredAtBefore;
  std::map<uint64_t, int32_t> StoredAtAfter;
};

QorCore::RefCountLogApplySteps RecordingSteps(RefCountEnvironment& env, RecordedSteps& seen) {
  QorCore::RefCountLogApplySteps steps;
  steps.BeforeCountsWritten = [&](const QorDatastoreId& datastoreId, const Counts& counts) {
    env.compaction.log->Add("before " + std::to_string(datastoreId.ToUInt64()));
    const int32_t stored =
        counts.empty() ? -1 : env.StoredCount(QorRecordId::ForDatastore(datastoreId, counts.front().first));
    std::lock_guard lock(seen.Mutex);
    seen.Before[datastoreId.ToUInt64()] = counts;
    seen.StoredAtBefore[datastoreId.ToUInt64()] = stored;
  };
  steps.AfterCountsWritten = [&](const QorDatastoreId& datastoreId) {
    env.compaction.log->Add("after " + std::to_string(datastoreId.ToUInt64()));
    std::lock_guard lock(seen.Mutex);
    const auto& counts = seen.Before[datastoreId.ToUInt64()];
    seen.StoredAtAfter[datastoreId.ToUInt64()] =
        counts.empty() ? -1 : env.StoredCount(QorRecordId::ForDatastore(datastoreId, counts.front().first));
  };
  return steps;
}

// The calls of the log that name `datastoreId`, in order.
std::vector<std::string> CallsFor(RefCountEnvironment& env, const QorDatastoreId& datastoreId) {
  const std::string id = std::to_string(datastoreId.ToUInt64());
  std::vector<std::string> calls;
  for (const std::string& call : env.compaction.log->Calls()) {
    const size_t space = call.find(' ');
    if (space == std::string::npos) continue;
    const std::string rest = call.substr(space + 1);
    if (rest == id || rest.rfind(id + " ", 0) == 0) calls.push_back(call.substr(0, space));
  }
  return calls;
}

TEST(RefCountRecordedChangeTest, StepsSurroundEachDatastoresWritesUnderItsLockWithAbsoluteCounts) {
  // Multi-instance mode: the recording lock back-end logs every datastore lock.
  RefCountEnvironment env({.SingleInstance = false});
  const QorDatastoreId first = env.Store(40, {3, 1, 7});
  const QorDatastoreId second = env.Store(41, {2});
  RecordedSteps seen;
  env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t datastoreId) {
    if (operation == "SyncDatastoreChanges") env.compaction.log->Add("sync " + std::to_string(datastoreId));
  });

  // Record 40:1 twice: one count, taken down by both.
  const std::vector<QorRecordId> ids{RecordOf(40, 1), RecordOf(41, 1), RecordOf(40, 1), RecordOf(40, 9),
                                     RecordOf(40, 2)};
  const auto codes = env.service->ChangeRefCountInlineRecorded(ids.data(), ids.size(), true, RefCountSessionId(1),
                                                               RecordingSteps(env, seen));

  EXPECT_EQ(codes, (std::vector<QorErrorCodes>{QorNoError, QorNoError, QorNoError, QorNoRecord, QorNoError}));
  EXPECT_EQ(seen.Before[first.ToUInt64()], (Counts{{1, 1}, {2, 0}}));
  EXPECT_EQ(seen.Before[second.ToUInt64()], (Counts{{1, 1}}));
  // Before: nothing written yet; after: written.
  EXPECT_EQ(seen.StoredAtBefore[first.ToUInt64()], 3);
  EXPECT_EQ(seen.StoredAtAfter[first.ToUInt64()], 1);
  for (const QorDatastoreId& datastore : {first, second}) {
    const auto calls = CallsFor(env, datastore);
    const auto at = [&](const std::string& name) {
      return std::find(calls.begin(), calls.end(), name) - calls.begin();
    };
    ASSERT_LT(at("LockDatastoreWrite"), static_cast<ptrdiff_t>(calls.size())) << datastore.ToUInt64();
    EXPECT_LT(at("LockDatastoreWrite"), at("before"));
    EXPECT_LT(at("before"), at("sync"));
    EXPECT_LT(at("sync"), at("after"));
    EXPECT_LT(at("after"), at("UnlockDatastoreWrite"));
  }
  // Record 40:2 reached 0: its datastore was compacted as without steps.
  EXPECT_EQ(env.Compactions(first), 1u);
}

TEST(RefCountRecordedChangeTest, RecordedIncrementsAndRefusalsRunTheSameSteps) {
  RefCountEnvironment env;
  const QorDatastoreId datastore = env.Store(42, {1, 5});
  RecordedSteps seen;
  const std::vector<QorRecordId> ids{RecordOf(42, 2), RecordOf(42, 8)};
  const auto codes = env.service->ChangeRefCountInlineRecorded(ids.data(), ids.size(), false, RefCountSessionId(1),
                                                               RecordingSteps(env, seen));
  EXPECT_EQ(codes, (std::vector<QorErrorCodes>{QorNoError, QorNoRecord}));
  EXPECT_EQ(seen.Before[datastore.ToUInt64()], (Counts{{2, 6}}));
  EXPECT_EQ(env.StoredCount(RecordOf(42, 2)), 6);

  // Only a missing record: the steps still run, with nothing to write.
  RecordedSteps none;
  const QorRecordId missing = RecordOf(42, 9);
  EXPECT_EQ(
      env.service->ChangeRefCountInlineRecorded(&missing, 1, true, RefCountSessionId(1), RecordingSteps(env, none)),
      std::vector<QorErrorCodes>{QorNoRecord});
  EXPECT_EQ(none.Before.count(datastore.ToUInt64()), 1u);
  EXPECT_TRUE(none.Before[datastore.ToUInt64()].empty());
  EXPECT_EQ(none.StoredAtAfter.count(datastore.ToUInt64()), 1u);
}

TEST(RefCountRecordedChangeTest, AFailingStepFailsItsDatastoreAndAFailedBeforeStepWritesNothing) {
  RefCountEnvironment env;
  env.Store(43, {2});
  env.Store(44, {2});
  QorCore::RefCountLogApplySteps steps;
  steps.BeforeCountsWritten = [](const QorDatastoreId& datastoreId, const Counts&) {
    if (datastoreId == DatastoreOf(43)) {
      throw QorMisc::InvalidOperationException("journal full", QorDataStructs::QorFilesystemError);
    }
  };
  const std::vector<QorRecordId> ids{RecordOf(43, 1), RecordOf(44, 1)};
  const auto codes =
      env.service->ChangeRefCountInlineRecorded(ids.data(), ids.size(), true, RefCountSessionId(1), steps);
  EXPECT_EQ(codes, (std::vector<QorErrorCodes>{QorDataStructs::QorFilesystemError, QorNoError}));
  EXPECT_EQ(env.StoredCount(RecordOf(43, 1)), 2);
  EXPECT_EQ(env.StoredCount(RecordOf(44, 1)), 1);

  QorCore::RefCountLogApplySteps failingAfter;
  failingAfter.AfterCountsWritten = [](const QorDatastoreId&) { throw std::runtime_error("gone"); };
  const QorRecordId one = RecordOf(44, 1);
  EXPECT_EQ(env.service->ChangeRefCountInlineRecorded(&one, 1, false, RefCountSessionId(1), failingAfter),
            std::vector<QorErrorCodes>{QorDataStructs::QorStdError});
}

// A recorded change that fails without a crash once its counts are recorded
// (its write, its sync or its own after step fails) puts the old counts back
// and says so through CountsNotWritten before the lock goes: the caller's
// record must never be written later over what others change meanwhile. A
// datastore whose caller cannot take that in becomes a zombie.
TEST(RefCountRecordedChangeTest, AChangeThatFailsAfterItsCountsAreRecordedPutsThemBackAndSaysSoUnderTheLock) {
  struct Case {
    const char* Name;
    const char* FailingOperation;
    bool FailingAfterStep;
  };
  const Case cases[] = {
      {"write", "UpdateRecordsMetadata", false},
      {"sync", "SyncDatastoreChanges", false},
      {"after step", nullptr, true},
  };
  uint32_t datastoreNumber = 50;
  for (const Case& c : cases) {
    RefCountEnvironment env({.SingleInstance = false});
    const uint32_t number = datastoreNumber++;
    const QorDatastoreId datastore = env.Store(number, {3});
    bool failed = false;
    env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
      if (c.FailingOperation == nullptr || failed || operation != c.FailingOperation) return;
      failed = true;
      throw QorMisc::FilesystemException("disk gone");
    });
    QorCore::RefCountLogApplySteps steps;
    steps.BeforeCountsWritten = [&](const QorDatastoreId& id, const Counts&) {
      env.compaction.log->Add("before " + std::to_string(id.ToUInt64()));
    };
    steps.AfterCountsWritten = [&](const QorDatastoreId&) {
      if (c.FailingAfterStep) throw std::runtime_error("journal gone");
    };
    int32_t storedAtPutBack = -1;
    steps.BeforeCountsPutBack = [&](const QorDatastoreId& id) {
      env.compaction.log->Add("putback " + std::to_string(id.ToUInt64()));
      storedAtPutBack = env.StoredCount(RecordOf(number, 1));
    };
    int32_t storedWhenTold = -1;
    steps.CountsNotWritten = [&](const QorDatastoreId& id) {
      env.compaction.log->Add("notwritten " + std::to_string(id.ToUInt64()));
      storedWhenTold = env.StoredCount(RecordOf(number, 1));
    };
    const QorRecordId one = RecordOf(number, 1);
    const auto codes = env.service->ChangeRefCountInlineRecorded(&one, 1, true, RefCountSessionId(1), steps);
    env.compaction.factory->SetBeforeOperation(nullptr);
    EXPECT_NE(codes.at(0), QorNoError) << c.Name;
    EXPECT_EQ(storedWhenTold, 3) << c.Name;
    // Written counts (whose sync or after step failed) are still there when
    // the caller readies its record for their put-back; a write that failed
    // has nothing to put back.
    const bool written = c.FailingOperation == nullptr || std::string(c.FailingOperation) == "SyncDatastoreChanges";
    EXPECT_EQ(storedAtPutBack, written ? 2 : -1) << c.Name;
    EXPECT_EQ(env.StoredCount(one), 3) << c.Name;
    const auto calls = CallsFor(env, datastore);
    const auto at = [&](const std::string& name) {
      return std::find(calls.begin(), calls.end(), name) - calls.begin();
    };
    ASSERT_LT(at("notwritten"), static_cast<ptrdiff_t>(calls.size())) << c.Name;
    EXPECT_LT(at("before"), at("notwritten")) << c.Name;
    EXPECT_LT(at("notwritten"), at("UnlockDatastoreWrite")) << c.Name;
    // Not a zombie: the change may be made again.
    EXPECT_EQ(env.service->ChangeRefCountInlineRecorded(&one, 1, true, RefCountSessionId(1), {}),
              std::vector<QorErrorCodes>{QorNoError})
        << c.Name;
    EXPECT_EQ(env.StoredCount(one), 2) << c.Name;
  }

  RefCountEnvironment env;
  env.Store(60, {3});
  env.compaction.factory->SetBeforeOperation([](const std::string& operation, uint64_t) {
    if (operation == "UpdateRecordsMetadata") throw QorMisc::FilesystemException("disk gone");
  });
  QorCore::RefCountLogApplySteps steps;
  steps.BeforeCountsWritten = [](const QorDatastoreId&, const Counts&) {};
  steps.CountsNotWritten = [](const QorDatastoreId&) { throw std::runtime_error("journal gone"); };
  const QorRecordId one = RecordOf(60, 1);
  EXPECT_NE(env.service->ChangeRefCountInlineRecorded(&one, 1, true, RefCountSessionId(1), steps).at(0), QorNoError);
  env.compaction.factory->SetBeforeOperation(nullptr);
  EXPECT_EQ(env.service->ChangeRefCountInlineRecorded(&one, 1, false, RefCountSessionId(1), {}),
            std::vector<QorErrorCodes>{QorDataStructs::QorDatastoreZombie});
  EXPECT_EQ(env.StoredCount(one), 3);

  // A caller that cannot ready its record for the put-back: the written
  // counts stand, and nobody changes them again.
  RefCountEnvironment standing;
  standing.Store(61, {3});
  QorCore::RefCountLogApplySteps failing;
  failing.BeforeCountsWritten = [](const QorDatastoreId&, const Counts&) {};
  failing.AfterCountsWritten = [](const QorDatastoreId&) { throw std::runtime_error("journal gone"); };
  failing.BeforeCountsPutBack = [](const QorDatastoreId&) { throw std::runtime_error("journal gone"); };
  bool told = false;
  failing.CountsNotWritten = [&](const QorDatastoreId&) { told = true; };
  const QorRecordId standingOne = RecordOf(61, 1);
  EXPECT_NE(standing.service->ChangeRefCountInlineRecorded(&standingOne, 1, true, RefCountSessionId(1), failing).at(0),
            QorNoError);
  EXPECT_FALSE(told);
  EXPECT_EQ(standing.StoredCount(standingOne), 2);
  EXPECT_EQ(standing.service->ChangeRefCountInlineRecorded(&standingOne, 1, false, RefCountSessionId(1), {}),
            std::vector<QorErrorCodes>{QorDataStructs::QorDatastoreZombie});
  EXPECT_EQ(standing.StoredCount(standingOne), 2);
}

// A failed recorded change whose counts cannot be made to match its record
// (the caller cannot ready the record for the put-back, or the put-back
// itself fails) leaves a record that is written again later, over whatever
// the datastore holds then. When the zombie mark fails as well, the service
// must still refuse every other change to that datastore: one acknowledged
// meanwhile would be undone by that rewrite.
TEST(RefCountRecordedChangeTest, ADatastoreWhoseZombieMarkFailsTakesNoChangeARecordWouldUndo) {
  struct Case {
    const char* Name;
    bool FailingPutBackStep;
    // The stored count the recorded change leaves: its record's, or the old.
    int32_t Left;
  };
  const Case cases[] = {
      {"put-back step fails", true, 2},
      {"put-back fails", false, 2},
  };
  uint32_t number = 63;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RefCountEnvironment env;
    env.Store(number, {3});
    const QorRecordId one = RecordOf(number++, 1);
    bool putBack = false;
    env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
      if (operation == "MakeZombie") throw QorMisc::FilesystemException("disk gone");
      if (putBack && operation == "UpdateRecordsMetadata") throw QorMisc::FilesystemException("disk gone");
    });
    Counts recorded;
    QorCore::RefCountLogApplySteps steps;
    steps.BeforeCountsWritten = [&](const QorDatastoreId&, const Counts& counts) { recorded = counts; };
    steps.AfterCountsWritten = [](const QorDatastoreId&) { throw std::runtime_error("journal gone"); };
    steps.BeforeCountsPutBack = [&](const QorDatastoreId&) {
      if (c.FailingPutBackStep) throw std::runtime_error("journal gone");
      putBack = true;
    };
    EXPECT_NE(env.service->ChangeRefCountInlineRecorded(&one, 1, true, RefCountSessionId(1), steps).at(0), QorNoError);
    putBack = false;
    ASSERT_EQ(recorded, (Counts{{1, 2}}));
    EXPECT_EQ(env.StoredCount(one), c.Left);

    // Another holder's reference, then the record written again (as the
    // next start does).
    const auto added = env.service->ChangeRefCountInlineRecorded(&one, 1, false, RefCountSessionId(2), {});
    env.compaction.factory->SetBeforeOperation(nullptr);
    env.service->RestoreCounts(DatastoreOf(number - 1), recorded, RefCountSessionId(1));
    EXPECT_NE(added.at(0), QorNoError);
    EXPECT_EQ(env.StoredCount(one), 2);
  }
}

// A datastore given up that way, or held off by a rewrite at a start that
// failed, is not held back from compaction, which may drop a record that a
// release took to 0 before the record of that release is written again. The
// rewrite then finds the record gone and skips it: the datastore ends as the
// release meant, whatever compaction saw meanwhile (single-instance mode
// compacts from the cached counts, the others from the stored ones), and no
// other record's count moves. (A count at 0 that the record raises cannot be
// met: recorded increases go to records the releasing file still holds.)
TEST(RefCountRecordedChangeTest, AGivenUpReleaseCompactedBeforeItsRewriteEndsAsTheReleaseMeant) {
  // How the release is given up: its caller cannot ready its record for the
  // put-back (the written counts stand), the put-back fails (they stand
  // too), or the write fails and the caller cannot be told (the old ones
  // stand); or, at a start, the rewrite of a release a crash cut short fails
  // (held off until the next start, with whatever part of it landed).
  enum class GivenUp { PutBackStep, PutBack, NotTold, Restore };
  struct Case {
    const char* Name;
    bool SingleInstance;
    GivenUp How;
  };
  const Case cases[] = {
      {"single instance, put-back step fails", true, GivenUp::PutBackStep},
      {"single instance, put-back fails", true, GivenUp::PutBack},
      {"single instance, caller not told", true, GivenUp::NotTold},
      {"several instances, put-back step fails", false, GivenUp::PutBackStep},
      {"several instances, put-back fails", false, GivenUp::PutBack},
      {"several instances, caller not told", false, GivenUp::NotTold},
      {"single instance, rewrite at a start fails", true, GivenUp::Restore},
      {"several instances, rewrite at a start fails", false, GivenUp::Restore},
  };
  uint32_t number = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RefCountEnvironment env({.SingleInstance = c.SingleInstance});
    // The released record, another holder's, and one compaction is due for.
    const QorDatastoreId datastore = env.Store(number, {1, 2, 0});
    const QorRecordId released = RecordOf(number, 1);
    const QorRecordId kept = RecordOf(number++, 2);
    // The cache holds the datastore before the release, in the modes that
    // read it.
    ASSERT_EQ(env.Increment({kept}, nullptr, true).at(0), QorNoError);
    ASSERT_EQ(env.Decrement({kept}).at(0), QorNoError);
    bool putBack = false;
    env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
      if (operation == "MakeZombie") throw QorMisc::FilesystemException("disk gone");
      const bool failing = c.How == GivenUp::NotTold || c.How == GivenUp::Restore || putBack;
      if (failing && operation == "UpdateRecordsMetadata") throw QorMisc::FilesystemException("disk gone");
    });
    Counts recorded;
    QorCore::RefCountLogApplySteps steps;
    steps.BeforeCountsWritten = [&](const QorDatastoreId&, const Counts& counts) { recorded = counts; };
    steps.AfterCountsWritten = [](const QorDatastoreId&) { throw std::runtime_error("journal gone"); };
    steps.BeforeCountsPutBack = [&](const QorDatastoreId&) {
      if (c.How == GivenUp::PutBackStep) throw std::runtime_error("journal gone");
      putBack = true;
    };
    steps.CountsNotWritten = [&](const QorDatastoreId&) {
      if (c.How == GivenUp::NotTold) throw std::runtime_error("journal gone");
    };
    if (c.How == GivenUp::Restore) {
      recorded = {{1, 0}};
      EXPECT_THROW(env.service->RestoreCounts(datastore, recorded, RefCountSessionId(1)), QorMisc::QorException);
    } else {
      EXPECT_NE(env.service->ChangeRefCountInlineRecorded(&released, 1, true, RefCountSessionId(1), steps).at(0),
                QorNoError);
    }
    env.compaction.factory->SetBeforeOperation(nullptr);
    ASSERT_EQ(recorded, (Counts{{1, 0}}));

    const auto compact = [&] {
      std::vector<QorCore::ErasedRecord> erased;
      bool notFound = false;
      uint32_t outcome = 0;
      uint64_t error = 0;
      env.service->CompactOrEvenDeleteDatastore(datastore.ToUInt64(), erased, notFound, outcome,
                                                QorRemoteCommon::WriteSession::None(), error);
      EXPECT_EQ(error, 0u);
    };
    compact();
    EXPECT_NO_THROW(env.service->RestoreCounts(datastore, recorded, RefCountSessionId(1)));
    compact();

    const auto stored = env.compaction.factory->ReadStoredMetadata(datastore.ToUInt64());
    EXPECT_EQ(stored->RecordsStored.GetCount(), 1u);
    EXPECT_FALSE(stored->RecordsStored.IsPresent(released.GetRecordIndex()));
    ASSERT_TRUE(stored->RecordsStored.IsPresent(kept.GetRecordIndex()));
    EXPECT_EQ(env.StoredCount(kept), 2);
  }
}

// The same holds for a recorded replay of logged changes: when its counts
// cannot be made to match its record and no zombie mark lands, neither under
// the lock nor after it, the record is written again later, and a change
// taken meanwhile would be undone.
TEST(RefCountRecordedChangeTest, ADatastoreWhoseReplayCannotBeGivenUpTakesNoChangeARecordWouldUndo) {
  struct Case {
    const char* Name;
    bool FailingPutBackStep;
  };
  const Case cases[] = {
      {"put-back step fails", true},
      {"put-back fails", false},
  };
  uint32_t number = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RefCountEnvironment env;
    const QorDatastoreId datastore = env.Store(number, {3});
    const QorRecordId one = RecordOf(number++, 1);
    bool putBack = false;
    env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
      if (operation == "MakeZombie") throw QorMisc::FilesystemException("disk gone");
      if (putBack && operation == "UpdateRecordsMetadata") throw QorMisc::FilesystemException("disk gone");
    });
    QorCore::RefCountLogEntriesByDatastore entries;
    entries[datastore] = {{one, 2, 0}};
    Counts recorded;
    const auto session = RefCountSessionId(1);
    auto item = env.items.CreateIncrementRefCountInlineFromLogService(&entries, session.data, nullptr);
    item->ApplySteps.BeforeCountsWritten = [&](const QorDatastoreId&, const Counts& counts) { recorded = counts; };
    item->ApplySteps.AfterCountsWritten = [](const QorDatastoreId&) { throw std::runtime_error("record gone"); };
    item->ApplySteps.BeforeCountsPutBack = [&](const QorDatastoreId&) {
      if (c.FailingPutBackStep) throw std::runtime_error("record gone");
      putBack = true;
    };
    env.Public().DoIncrementRefCountInlineFromLogServiceWork(item);
    putBack = false;
    ASSERT_EQ(recorded, (Counts{{1, 5}}));

    // Another holder's reference, then the record written again (as the
    // next start does).
    const auto added = env.service->ChangeRefCountInlineRecorded(&one, 1, false, RefCountSessionId(2), {});
    env.compaction.factory->SetBeforeOperation(nullptr);
    env.service->RestoreCounts(datastore, recorded, session);
    EXPECT_NE(added.at(0), QorNoError);
    EXPECT_EQ(env.StoredCount(one), 5);
  }
}

// A restore that fails is made again at the next start, over whatever the
// datastore holds then: until that start the datastore must take no other
// change, neither inline nor from a replay of logs (those a crash left
// included), or the rewrite would undo it. A datastore that is gone or a
// zombie is done with and holds nothing off.
TEST(RefCountRecordedChangeTest, ADatastoreWhoseRestoreFailedTakesNoChangeTheNextRestoreWouldUndo) {
  struct Case {
    const char* Name;
    // Empty: the caller's step once they are restored fails.
    std::string FailingOperation;
  };
  const Case cases[] = {
      {"the datastore cannot be opened", "OpenMutableDatastore"},
      {"the counts cannot be written", "UpdateRecordsMetadata"},
      {"the counts cannot be synced", "SyncDatastoreChanges"},
      {"the restore cannot be recorded", ""},
  };
  uint32_t number = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RefCountEnvironment env;
    const QorDatastoreId datastore = env.Store(number, {3});
    const QorRecordId one = RecordOf(number++, 1);
    // A release recorded 2 before the crash; the store still holds 3.
    const Counts recorded{{1, 2}};
    QorTest::LogCapture log;
    env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
      if (operation == c.FailingOperation) throw QorMisc::FilesystemException("disk gone");
    });
    const auto recording = [&] {
      if (c.FailingOperation.empty()) throw QorMisc::FilesystemException("journal gone");
    };
    EXPECT_THROW(env.service->RestoreCounts(datastore, recorded, RefCountSessionId(1), recording),
                 QorMisc::QorException);
    env.compaction.factory->SetBeforeOperation(nullptr);

    // Another holder's reference, inline and from a log, then the next start.
    const auto added = env.Increment({one}, nullptr, true, RefCountSessionId(2));
    QorCore::RefCountLogEntriesByDatastore entries;
    entries[datastore] = {{one, 1, 0}};
    std::vector<QorErrorCodes> replayed;
    auto item = env.items.CreateIncrementRefCountInlineFromLogService(
        &entries, RefCountSessionId(3).data,
        [&](const QorDatastoreId&, const std::vector<QorRecordId>&, const std::vector<QorErrorCodes>& errors,
            const std::vector<int32_t>&) { replayed = errors; });
    env.Public().DoIncrementRefCountInlineFromLogServiceWork(item);
    env.service->RestoreCounts(datastore, recorded, RefCountSessionId(1));

    EXPECT_NE(added.at(0), QorNoError);
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_NE(replayed[0], QorNoError);
    EXPECT_EQ(env.StoredCount(one), 2);
    EXPECT_FALSE(env.compaction.factory->ReadStoredMetadata(datastore.ToUInt64())->Header.IsZombie());
    // The refusal says why, and blames no zombie mark: none was tried.
    EXPECT_FALSE(log.Find("takes no ref count change").empty());
    EXPECT_TRUE(log.Find("zombie").empty());
  }

  // A restore refused for good leaves the datastores to their other changes.
  RefCountEnvironment env;
  const QorDatastoreId zombie = env.Store(number, {3});
  env.service->MakeZombieDatastore(zombie, QorDataStructs::QorStdError, RefCountSessionId(1));
  EXPECT_THROW(env.service->RestoreCounts(zombie, {{1, 2}}, RefCountSessionId(1)), QorMisc::QorException);
  EXPECT_EQ(env.Increment({RecordOf(number++, 1)}, nullptr, true, RefCountSessionId(2)).at(0),
            QorDataStructs::QorDatastoreZombie);
  EXPECT_THROW(env.service->RestoreCounts(DatastoreOf(number++), {{1, 2}}, RefCountSessionId(1)),
               QorMisc::QorException);
  env.Store(number, {3});
  EXPECT_EQ(env.Increment({RecordOf(number, 1)}, nullptr, true, RefCountSessionId(2)).at(0), QorNoError);
  EXPECT_EQ(env.StoredCount(RecordOf(number, 1)), 4);
}

TEST(RefCountRecordedChangeTest, RestoredCountsAreWrittenAsTheyStandAndAZeroQueuesCompaction) {
  RefCountEnvironment env;
  const QorDatastoreId datastore = env.Store(45, {4, 4, 4});
  std::vector<std::string> operations;
  env.compaction.factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
    if (operation == "UpdateRecordsMetadata" || operation == "SyncDatastoreChanges") operations.push_back(operation);
  });

  // Index 7 is gone (compacted since): skipped.
  env.service->RestoreCounts(datastore, {{1, 2}, {3, 0}, {7, 0}}, RefCountSessionId(1));
  EXPECT_EQ(env.StoredCount(RecordOf(45, 1)), 2);
  EXPECT_EQ(env.StoredCount(RecordOf(45, 2)), 4);
  EXPECT_EQ(env.StoredCount(RecordOf(45, 3)), 0);
  EXPECT_EQ(operations, (std::vector<std::string>{"UpdateRecordsMetadata", "SyncDatastoreChanges"}));
  EXPECT_EQ(env.compaction.queue->GetQueuedIds(), std::vector<uint64_t>{datastore.ToUInt64()});

  // Writing the same counts again changes nothing: a restore may be repeated.
  env.service->RestoreCounts(datastore, {{1, 2}, {3, 0}}, RefCountSessionId(1));
  EXPECT_EQ(env.StoredCount(RecordOf(45, 1)), 2);
  EXPECT_EQ(env.StoredCount(RecordOf(45, 3)), 0);

  const QorDatastoreId other = env.Store(46, {4});
  env.service->RestoreCounts(other, {{1, 3}}, RefCountSessionId(1));
  EXPECT_EQ(env.compaction.queue->GetQueuedIds(), std::vector<uint64_t>{datastore.ToUInt64()});

  const auto code = [&](const QorDatastoreId& id) -> uint64_t {
    try {
      env.service->RestoreCounts(id, {{1, 0}}, RefCountSessionId(1));
    } catch (const QorMisc::QorException& e) {
      return e.GetErrorCode();
    }
    return 0;
  };
  EXPECT_EQ(code(DatastoreOf(47)), static_cast<uint64_t>(QorDataStructs::QorDatastoreDoesNotExist));
  env.service->MakeZombieDatastore(other, QorDataStructs::QorStdError, RefCountSessionId(1));
  EXPECT_EQ(code(other), static_cast<uint64_t>(QorDataStructs::QorDatastoreZombie));
  EXPECT_EQ(env.StoredCount(RecordOf(46, 1)), 3);
}

}  // namespace RefCountRecordedChangeTest
