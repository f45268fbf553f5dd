// The learned-datastores journal under a fail-the-n-th-call sweep, over what
// a start does to it: read it, rewrite it to the records the cache file does
// not cover (aside, then renamed over it; or removed when none is left),
// then learn another datastore and sync. Every file call of that fails once,
// a failed write also lands torn, and the power fails right after. The
// journal then holds no record that was never written, never loses one the
// cache file does not cover, and holds the new one once its sync returned
// without a failure.

#include "server/dedupecache/LearnedDatastoresJournal.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/support/FaultSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace LearnedDatastoresJournalFaultSweepNames {

using QorCore::LearnedDatastoresJournal;
using Entries = std::vector<LearnedDatastoresJournal::Entry>;

struct JournalSweepCase {
  const char* Name;
  Entries Before;  // the journal the start finds
  Entries Kept;    // what its rewrite keeps: the records the cache file does not cover
};

const Entries kJournalSweepLearned{{7, 9}, {8, 9}};

bool JournalSweepHolds(const Entries& entries, const Entries& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const auto& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  });
}

std::string JournalSweepPath(const std::filesystem::path& directory) {
  return (directory / "qordedupecache.learned").string();
}

TEST(LearnedDatastoresJournalFaultSweepTest, NoUncoveredRecordIsLostAndASyncedOneStays) {
  const JournalSweepCase cases[] = {
      {"a rewrite that keeps records", {{1, 1}, {2, 2}, {3, 3}}, {{2, 2}, {3, 3}}},
      {"a rewrite that keeps none", {{1, 1}, {2, 1}}, {}},
      {"no journal yet", {}, {}},
  };
  for (const auto& sweepCase : cases) {
    SCOPED_TRACE(sweepCase.Name);
    QorMisc::Filesystem::FileFactory clean;
    bool acknowledged = false;
    QorTest::FaultSweep sweep;
    sweep.Prepare = [&](const std::filesystem::path& directory) {
      acknowledged = false;
      if (sweepCase.Before.empty()) return;
      LearnedDatastoresJournal journal(clean, JournalSweepPath(directory));
      for (const auto& entry : sweepCase.Before) journal.Append({entry.DatastoreId}, entry.Generation);
      journal.Sync();
    };
    sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
      LearnedDatastoresJournal journal(*files, JournalSweepPath(directory));
      journal.Read();
      try {
        journal.Rewrite(sweepCase.Kept);
      } catch (const std::exception&) {
        // Logged by the start, which goes on; the datastores committed from
        // then on must still be recorded.
      }
      // Appends and syncs log their failures and go on: only an append and a
      // sync that met no failure of their own promised the new records.
      const size_t failedBefore = files->FailedCalls().size();
      const uint64_t mark = journal.Append({7, 8}, 9);
      const bool synced = journal.Sync(mark);
      if (files->FailedCalls().size() == failedBefore) {
        EXPECT_NE(mark, 0u) << "the journal dropped records without a failure of its own";
      }
      acknowledged = mark != 0 && synced && files->FailedCalls().size() == failedBefore;
    };
    sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool) {
      Entries entries;
      LearnedDatastoresJournal journal(clean, JournalSweepPath(directory));
      ASSERT_NO_THROW(entries = journal.Read());
      for (const auto& entry : entries) {
        EXPECT_TRUE(JournalSweepHolds(sweepCase.Before, {entry}) || JournalSweepHolds(kJournalSweepLearned, {entry}))
            << "a record never written: " << entry.DatastoreId << "/" << entry.Generation;
      }
      EXPECT_TRUE(JournalSweepHolds(entries, sweepCase.Kept)) << "an uncovered record is lost";
      if (acknowledged) {
        EXPECT_TRUE(JournalSweepHolds(entries, kJournalSweepLearned)) << "a synced record is lost";
      }
      if (!step.Fired) {
        Entries expected = sweepCase.Kept;
        expected.insert(expected.end(), kJournalSweepLearned.begin(), kJournalSweepLearned.end());
        EXPECT_EQ(entries, expected);
      }
    };
    EXPECT_GE(QorTest::SweepFaults(sweep), 4u);
  }
}

// The same over a cut-back while the service runs: the journal open for
// appending (a record appended and synced), then cut back to the records after
// the generation the cache file covers, then another datastore learned and
// synced. The power fails after every failed call: an uncovered record, one
// whose sync returned, and one appended after the cut-back and synced are
// all still there, also when the cut-back itself failed (the service logs
// that and goes on committing).
TEST(LearnedDatastoresJournalFaultSweepTest, ACutBackLosesNoUncoveredOrSyncedRecord) {
  struct TrimCase {
    const char* Name;
    Entries Before;    // durable when the service started
    uint64_t Covered;  // what the cache file covers at the cut-back
    Entries Kept;      // the uncovered ones among them and the appended one
  };
  const LearnedDatastoresJournal::Entry appended{4, 3};
  const TrimCase cases[] = {
      {"a cut-back that keeps records", {{1, 1}, {2, 2}, {3, 3}}, 2, {{3, 3}, appended}},
      {"a cut-back that keeps none", {{1, 1}, {2, 2}}, 3, {}},
  };
  for (const auto& trimCase : cases) {
    SCOPED_TRACE(trimCase.Name);
    QorMisc::Filesystem::FileFactory clean;
    bool appendedSynced = false;
    bool acknowledged = false;
    QorTest::FaultSweep sweep;
    sweep.Prepare = [&](const std::filesystem::path& directory) {
      appendedSynced = false;
      acknowledged = false;
      LearnedDatastoresJournal journal(clean, JournalSweepPath(directory));
      for (const auto& entry : trimCase.Before) journal.Append({entry.DatastoreId}, entry.Generation);
      journal.Sync();
    };
    sweep.Run = [&](const auto& files, const std::filesystem::path& directory, const QorTest::SweepStep&) {
      LearnedDatastoresJournal journal(*files, JournalSweepPath(directory));
      journal.Append({appended.DatastoreId}, appended.Generation);
      journal.Sync();
      appendedSynced = files->FailedCalls().empty();
      try {
        journal.Trim(trimCase.Covered);
      } catch (const std::exception&) {
        // Logged by the service, which goes on committing.
      }
      // Whatever the cut-back left, the records learned next are kept: an
      // append and a sync that meet no failure of their own make them last.
      const size_t failedBefore = files->FailedCalls().size();
      const uint64_t mark = journal.Append({7, 8}, 9);
      const bool synced = journal.Sync(mark);
      if (files->FailedCalls().size() == failedBefore) {
        EXPECT_NE(mark, 0u) << "the journal dropped records without a failure of its own";
      }
      acknowledged = mark != 0 && synced && files->FailedCalls().size() == failedBefore;
    };
    sweep.Check = [&](const std::filesystem::path& directory, const QorTest::SweepStep& step, bool) {
      Entries entries;
      LearnedDatastoresJournal journal(clean, JournalSweepPath(directory));
      ASSERT_NO_THROW(entries = journal.Read());
      for (const auto& entry : entries) {
        EXPECT_TRUE(JournalSweepHolds(trimCase.Before, {entry}) || entry == appended ||
                    JournalSweepHolds(kJournalSweepLearned, {entry}))
            << "a record never written: " << entry.DatastoreId << "/" << entry.Generation;
      }
      for (const auto& kept : trimCase.Kept) {
        if (kept == appended && !appendedSynced) continue;
        EXPECT_TRUE(JournalSweepHolds(entries, {kept})) << "an uncovered record is lost: " << kept.DatastoreId;
      }
      if (acknowledged) {
        EXPECT_TRUE(JournalSweepHolds(entries, kJournalSweepLearned)) << "a synced record is lost";
      }
      if (!step.Fired) {
        Entries expected = trimCase.Kept;
        expected.insert(expected.end(), kJournalSweepLearned.begin(), kJournalSweepLearned.end());
        EXPECT_EQ(entries, expected) << "the covered records stayed";
      }
    };
    EXPECT_GE(QorTest::SweepFaults(sweep), 4u);
  }
}

}  // namespace LearnedDatastoresJournalFaultSweepNames
