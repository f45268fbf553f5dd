// The release journal of deleted deduped files: its layout (what a torn
// write leaves readable), the cumulative deletion's plan, and the journal's
// own rules: a step below the next step never runs again, applied
// datastores are skipped, begun ones are finished at start.

#include "server/dedupedfiles/formats/CumulativeReleasePlan.h"
#include "server/dedupedfiles/formats/ReleaseJournal.h"
#include "server/dedupedfiles/formats/ReleaseJournalFormat.h"
#include "server/dedupedfiles/tests/DedupedFilesTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ReleaseJournalTestNames {

using namespace QorDedupedFilesTest;
using QorCore::DedupedFileIo::CumulativeReleasePlan;
using QorCore::DedupedFileIo::ReleaseJournal;
using Format = QorCore::DedupedFileIo::ReleaseJournalFormat;
using Entry = Format::Entry;
using Kind = Format::EntryKind;

std::vector<uint8_t> JournalBytes(const std::vector<uint8_t>& plan, const std::vector<Entry>& entries) {
  std::vector<uint8_t> bytes = Format::EncodeStart(plan);
  for (const Entry& entry : entries) {
    const auto encoded = Format::EncodeEntry(entry);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  }
  return bytes;
}

void PutSlot(std::vector<uint8_t>& bytes, uint64_t nextStep) {
  const auto slot = Format::EncodeSlot(nextStep);
  std::memcpy(bytes.data() + Format::SlotOffset(Format::SlotOf(nextStep)), slot.data(), slot.size());
}

TEST(ReleaseJournalFormatTest, LayoutRoundTripsAndATornTailOrSlotLeavesWhatWasDurable) {
  static_assert(Format::HeaderSize == 64 && Format::EntryHeadSize == 28 && Format::CountSize == 6);
  const std::vector<uint8_t> plan{9, 8, 7};
  const std::vector<Entry> entries{
      {Kind::Begun, 4, 77, {{1, 0}, {9, 3}}}, {Kind::Applied, 4, 77, {}}, {Kind::Begun, 4, 78, {}}};
  std::vector<uint8_t> bytes = JournalBytes(plan, entries);
  ASSERT_EQ(bytes.size(), 64u + 3 + 28 + 12 + 28 + 28);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "QDFRELJN");
  PutSlot(bytes, 3);
  PutSlot(bytes, 4);

  Format::Decoded decoded = Format::Decode(bytes.data(), bytes.size());
  EXPECT_EQ(decoded.NextStep, 4u);
  EXPECT_EQ(decoded.Plan, plan);
  EXPECT_EQ(decoded.Entries, entries);
  EXPECT_EQ(decoded.EntriesEnd, bytes.size());

  // Every cut of the last entry and every changed byte of it drops it alone.
  for (size_t cut = 1; cut < 28; ++cut) {
    decoded = Format::Decode(bytes.data(), bytes.size() - cut);
    EXPECT_EQ(decoded.Entries.size(), 2u) << cut;
    EXPECT_EQ(decoded.EntriesEnd, bytes.size() - 28) << cut;
  }
  for (size_t at = bytes.size() - 28; at < bytes.size(); ++at) {
    std::vector<uint8_t> flipped = bytes;
    flipped[at] ^= 0x10;
    EXPECT_EQ(Format::Decode(flipped.data(), flipped.size()).Entries.size(), 2u) << at;
  }
  // A count larger than the bytes left stops reading: nothing is sized by it.
  std::vector<uint8_t> huge = bytes;
  const uint32_t many = 0xFFFFFFF0u;
  std::memcpy(huge.data() + 64 + 3 + 24, &many, 4);
  EXPECT_TRUE(Format::Decode(huge.data(), huge.size()).Entries.empty());

  // A torn write of slot 0 (step 4's end) leaves slot 1: step 3's.
  std::vector<uint8_t> torn = bytes;
  torn[Format::SlotOffset(0) + 2] ^= 1;
  EXPECT_EQ(Format::Decode(torn.data(), torn.size()).NextStep, 3u);
  torn[Format::SlotOffset(1)] ^= 1;
  EXPECT_THROW(Format::Decode(torn.data(), torn.size()), std::invalid_argument);

  // A header or plan that is not whole: the creation never finished.
  for (const size_t size : {size_t{0}, size_t{63}, size_t{66}}) {
    EXPECT_THROW(Format::Decode(bytes.data(), size), std::invalid_argument) << size;
  }
  for (const size_t at : {size_t{0}, size_t{9}, size_t{13}, size_t{64}}) {
    std::vector<uint8_t> broken = bytes;
    broken[at] ^= 0x40;
    EXPECT_THROW(Format::Decode(broken.data(), broken.size()), std::invalid_argument) << at;
    // Its steps ended: it was whole once, whatever broke since.
    EXPECT_TRUE(Format::WasWhole(broken.data(), broken.size())) << at;
  }
  // Entries after the plan of a whole header, with neither slot whole.
  EXPECT_TRUE(Format::WasWhole(torn.data(), torn.size()));
  // A creation cut short, at any length and with any byte wrong, never
  // shows it: such a journal guarded nothing and is made anew.
  const std::vector<uint8_t> start = Format::EncodeStart(plan);
  for (size_t size = 0; size <= start.size(); ++size) {
    EXPECT_FALSE(Format::WasWhole(start.data(), size)) << size;
  }
  for (size_t at = 0; at < start.size(); ++at) {
    std::vector<uint8_t> broken = start;
    broken[at] ^= 0x40;
    EXPECT_FALSE(Format::WasWhole(broken.data(), broken.size())) << at;
  }
  // Nor does a creation whose write landed in part over the zeros its resize
  // left.
  for (size_t landed = 0; landed < start.size(); ++landed) {
    std::vector<uint8_t> cut(start.size(), 0);
    std::copy(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(landed), cut.begin());
    EXPECT_FALSE(Format::WasWhole(cut.data(), cut.size())) << landed;
  }
  // Entries after the plan at step 0, with the magic, the version or the
  // header's checksum damaged: the plan's own checksum still finds its end.
  const std::vector<uint8_t> atStepZero = JournalBytes(plan, entries);
  for (const size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{20}, size_t{23}}) {
    std::vector<uint8_t> broken = atStepZero;
    broken[at] ^= 0x40;
    EXPECT_THROW(Format::Decode(broken.data(), broken.size()), std::invalid_argument) << at;
    EXPECT_TRUE(Format::WasWhole(broken.data(), broken.size())) << at;
  }
  EXPECT_THROW(Format::EncodeEntry(Entry{Kind::Applied, 1, 1, {{1, 1}}}), std::length_error);
}

TEST(ReleaseJournalFormatTest, CumulativePlansRoundTripAndRefuseWhatTheyDoNotHold) {
  CumulativeReleasePlan plan;
  plan.Span = 70;
  for (const uint64_t fileId : {uint64_t{11}, uint64_t{12}}) {
    CumulativeReleasePlan::Child child;
    child.FileId = fileId;
    child.Selection.resize(70);
    child.Selection.set(0);
    child.Selection.set(static_cast<size_t>(fileId % 2 == 0 ? 69 : 64));
    plan.Children.push_back(child);
  }
  const std::vector<uint8_t> bytes = plan.Encode();
  ASSERT_EQ(bytes.size(), 16u + 2 * (8 + 16));
  EXPECT_EQ(CumulativeReleasePlan::Decode(bytes.data(), bytes.size()), plan);
  const CumulativeReleasePlan empty;
  const auto none = empty.Encode();
  EXPECT_EQ(none.size(), 16u);
  EXPECT_EQ(CumulativeReleasePlan::Decode(none.data(), none.size()), empty);

  auto refused = [](std::vector<uint8_t> broken) {
    EXPECT_THROW(CumulativeReleasePlan::Decode(broken.data(), broken.size()), std::invalid_argument);
  };
  refused(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
  refused([&] {
    auto longer = bytes;
    longer.push_back(0);
    return longer;
  }());
  refused([&] {
    // A span far beyond the bytes: refused before anything is sized by it.
    auto wide = bytes;
    const uint64_t span = uint64_t{1} << 60;
    std::memcpy(wide.data(), &span, 8);
    return wide;
  }());
  refused([&] {
    auto many = bytes;
    many[8] = 200;
    return many;
  }());
  refused([&] {
    // Bit 70 lies past the span.
    auto past = bytes;
    past[16 + 8 + 8] |= 0x40;
    return past;
  }());
}

class ReleaseJournalTest : public ::testing::Test {
 protected:
  ReleaseJournalTest() { std::filesystem::create_directories(Folder()); }

  std::string Folder() const { return harness_.Root() + "/.stortmp"; }
  std::string JournalPath(const std::string& name = "f") const { return Folder() + "/" + name + ".release"; }
  // Stored records, `references` each, 1,024 to a datastore.
  std::vector<QorRecordId> Records(uint32_t count, int references = 1) {
    const DedupedFilesBatch batch = MakeDedupedFilesBatch(DedupedFilesVariants(1, count), 8);
    std::vector<QorRecordId> ids;
    for (int i = 0; i < references; ++i) {
      std::vector<QorErrorCodes> errors;
      QorErrorCodes overall = QorDataStructs::QorNoError;
      harness_.Store().WriteRawRecords(DedupedFilesSession(1), batch.Data.data(), batch.Metadata.data(), ids, count,
                                       overall, errors, false, true, 0);
    }
    return ids;
  }

  DedupedFilesHarness harness_;
};

TEST_F(ReleaseJournalTest, DoneStepsNeverRunAgainAndAResumedStepSkipsItsAppliedDatastores) {
  const std::vector<QorRecordId> ids = Records(2048, 2);
  auto& store = harness_.Store();
  uint64_t crashed = 0;
  {
    ReleaseJournal journal(harness_.Files(), JournalPath(), [] { return std::vector<uint8_t>{5}; });
    EXPECT_FALSE(journal.Resumed());
    journal.Run(0, {ids[0], ids[1]}, true, store, {});
    journal.Done(0);
    // Step 1 spans both datastores; the one changed second is cut before it
    // begins.
    store.OnRecordedStage = [&](FakeRecordStore::RecordedStage stage, uint64_t datastore) {
      if (stage != FakeRecordStore::RecordedStage::Applied) return;
      crashed = datastore;
      throw FakeRecordStore::FakeCrash{};
    };
    EXPECT_THROW(journal.Run(1, {ids[5], ids[1500]}, true, store, {}), FakeRecordStore::FakeCrash);
    store.OnRecordedStage = nullptr;
  }
  ReleaseJournal journal(harness_.Files(), JournalPath(), [] { return std::vector<uint8_t>{}; });
  EXPECT_TRUE(journal.Resumed());
  EXPECT_EQ(journal.Plan(), std::vector<uint8_t>{5});
  EXPECT_EQ(journal.NextStep(), 1u);
  EXPECT_TRUE(journal.Run(0, {ids[0]}, true, store, {}).Ids.empty());
  const auto changed = journal.Run(1, {ids[5], ids[1500], QorDataStructs::gEmptyRecordId}, true, store, {});
  EXPECT_EQ(changed.Ids, std::vector<QorRecordId>{ids[5].GetDatastoreId().ToUInt64() == crashed ? ids[1500] : ids[5]});
  journal.Done(1);
  EXPECT_EQ(store.References(ids[0]), 1);
  EXPECT_EQ(store.References(ids[5]), 1);
  EXPECT_EQ(store.References(ids[1500]), 1);
  // Finished steps leave no entries behind.
  EXPECT_EQ(std::filesystem::file_size(JournalPath()), 65u);

  // Removed only through Remove.
  journal.Remove();
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
}

TEST_F(ReleaseJournalTest, BegunChangesAreFinishedAtStartAndBlockTheirStepUntilThen) {
  const std::vector<QorRecordId> ids = Records(4, 5);
  auto& store = harness_.Store();
  std::filesystem::create_directories(harness_.Root() + "/.stortmp");
  {
    // The file the journal belongs to.
    std::ofstream(Folder() + "/f") << "index";
  }
  for (const auto stage : {FakeRecordStore::RecordedStage::Begun, FakeRecordStore::RecordedStage::CountsWritten}) {
    {
      ReleaseJournal journal(harness_.Files(), JournalPath(), nullptr);
      store.OnRecordedStage = [&](FakeRecordStore::RecordedStage at, uint64_t) {
        if (at == stage) throw FakeRecordStore::FakeCrash{};
      };
      EXPECT_THROW(journal.Run(journal.NextStep(), {ids[0], ids[0]}, true, store, {}), FakeRecordStore::FakeCrash);
      store.OnRecordedStage = nullptr;
      // Until a start finishes it, the step refuses to run.
      EXPECT_EQ(DedupedFilesCode([&] { journal.Run(journal.NextStep(), {ids[0]}, true, store, {}); }),
                QorDataStructs::QorInvalidOperation);
    }
    ReleaseJournal::FinishInterrupted(harness_.Files(), Folder(), store);
    ReleaseJournal journal(harness_.Files(), JournalPath(), nullptr);
    EXPECT_TRUE(journal.Run(journal.NextStep(), {ids[0], ids[0]}, true, store, {}).Ids.empty());
    journal.Done(journal.NextStep());
  }
  // Two steps took two references each, once: the recorded counts were
  // written whether or not the crash came after the write.
  EXPECT_EQ(store.References(ids[0]), 1);
  EXPECT_EQ(store.Restored().size(), 2u);
  EXPECT_EQ(store.References(ids[1]), 5);
}

TEST_F(ReleaseJournalTest, AtStartJournalsThatGuardNothingGo) {
  // One whose file is gone (the deletion ended but for the journal), one
  // whose creation never finished; the one whose file is there stays.
  std::ofstream(Folder() + "/kept") << "index";
  ReleaseJournal(harness_.Files(), JournalPath("kept"), nullptr);
  ReleaseJournal(harness_.Files(), JournalPath("gone"), nullptr);
  std::ofstream(Folder() + "/torn") << "index";
  std::ofstream(JournalPath("torn")) << "QDFREL";
  ReleaseJournal::FinishInterrupted(harness_.Files(), Folder(), harness_.Store());
  EXPECT_TRUE(std::filesystem::exists(JournalPath("kept")));
  EXPECT_FALSE(std::filesystem::exists(JournalPath("gone")));
  EXPECT_FALSE(std::filesystem::exists(JournalPath("torn")));
  EXPECT_TRUE(std::filesystem::exists(Folder() + "/torn"));
  // A missing folder has nothing to finish.
  ReleaseJournal::FinishInterrupted(harness_.Files(), harness_.Root() + "/none", harness_.Store());
}

TEST_F(ReleaseJournalTest, AFailureThatMayPassKeepsTheStepAndOneThatCannotEndsIt) {
  const std::vector<QorRecordId> ids = Records(2048);
  auto& store = harness_.Store();
  ReleaseJournal journal(harness_.Files(), JournalPath(), nullptr);
  store.FailingReleases[ids[1500].Record] = QorDataStructs::QorFilesystemError;
  EXPECT_EQ(DedupedFilesCode([&] {
              journal.Run(0, {ids[0], ids[1500]}, true, store, {});
            }),
            QorDataStructs::QorFilesystemError);
  store.FailingReleases.clear();
  journal.Run(0, {ids[0], ids[1500]}, true, store, {});
  journal.Done(0);
  EXPECT_EQ(store.References(ids[0]), 0);
  EXPECT_EQ(store.References(ids[1500]), 0);

  store.FailingReleases[ids[3].Record] = QorDataStructs::QorDatastoreDoesNotExist;
  const auto changed = journal.Run(1, {ids[3]}, true, store, {});
  EXPECT_EQ(changed.Codes, std::vector<QorErrorCodes>{QorDataStructs::QorDatastoreDoesNotExist});
}

// A change that fails without a crash after its counts were recorded has
// the old counts put back under the lock, and its begun entry is dropped
// there: neither the next start nor a retry in this run writes the recorded
// counts over what another holder changed meanwhile (that holder's
// reference would be lost, its record erased while still named). The step
// is made again, on the counts as they then stand.
TEST_F(ReleaseJournalTest, AFailedBegunChangeIsNotWrittenOverLaterChanges) {
  using Stage = FakeRecordStore::RecordedStage;
  // One record, of 2 references, for each case.
  const std::vector<QorRecordId> records = Records(4, 2);
  size_t next = 0;
  for (const Stage failing : {Stage::Begun, Stage::CountsWritten}) {
    for (const bool restart : {true, false}) {
      SCOPED_TRACE(testing::Message() << "stage " << static_cast<int>(failing) << " restart " << restart);
      const std::string name = "f" + std::to_string(static_cast<int>(failing)) + (restart ? "r" : "");
      std::ofstream(Folder() + "/" + name) << "index";
      const std::vector<QorRecordId> ids{records.at(next++)};
      auto& store = harness_.Store();
      auto journal = std::make_unique<ReleaseJournal>(harness_.Files(), JournalPath(name), nullptr);
      store.OnRecordedStage = [&](Stage at, uint64_t) {
        if (at == failing) throw std::runtime_error("the write failed");
      };
      EXPECT_NE(DedupedFilesCode([&] { journal->Run(0, {ids[0]}, true, store, {}); }), QorDataStructs::QorNoError);
      store.OnRecordedStage = nullptr;
      EXPECT_EQ(store.References(ids[0]), 2);
      // Another holder takes a reference once the lock is gone.
      store.IncrementRefCountInline(&ids[0], 1, {});
      if (restart) {
        journal.reset();
        ReleaseJournal::FinishInterrupted(harness_.Files(), Folder(), store);
        EXPECT_EQ(store.References(ids[0]), 3);
        journal = std::make_unique<ReleaseJournal>(harness_.Files(), JournalPath(name), nullptr);
      }
      EXPECT_EQ(journal->Run(0, {ids[0]}, true, store, {}).Ids, std::vector<QorRecordId>{ids[0]});
      journal->Done(0);
      // Two holders remain once the deleted file's reference is gone.
      EXPECT_EQ(store.References(ids[0]), 2);
    }
  }
  EXPECT_TRUE(harness_.Store().Restored().empty());
}

// The applied entry that ends a restore at start may fail to land: the next
// start then writes the recorded counts again, over whatever changed since.
// Until then the datastore must take no other change (here a holder's
// reference, which the rewrite would drop: its record freed while named).
TEST_F(ReleaseJournalTest, ARestoreWhoseAppliedEntryFailsLeavesNoChangeForTheNextStartToUndo) {
  const std::vector<QorRecordId> ids = Records(1, 2);
  auto& store = harness_.Store();
  auto& files = harness_.Files();
  std::ofstream(Folder() + "/restored") << "index";
  {
    ReleaseJournal journal(files, JournalPath("restored"), nullptr);
    store.OnRecordedStage = [&](FakeRecordStore::RecordedStage at, uint64_t) {
      if (at == FakeRecordStore::RecordedStage::Begun) throw FakeRecordStore::FakeCrash{};
    };
    EXPECT_THROW(journal.Run(0, {ids[0]}, true, store, {}), FakeRecordStore::FakeCrash);
    store.OnRecordedStage = nullptr;
  }
  files.InjectFault(QorTest::FaultRule{.operation = QorTest::FileFault::Write, .pathPart = "restored.release"});
  ReleaseJournal::FinishInterrupted(files, Folder(), store);
  files.ClearFaults();
  ASSERT_EQ(store.Restored().size(), 1u);
  EXPECT_EQ(store.References(ids[0]), 1);

  // Another holder's reference, then the next start and the deletion's run.
  const auto added = store.IncrementRefCountInline(&ids[0], 1, {})->FailedRecords.at(0);
  ReleaseJournal::FinishInterrupted(files, Folder(), store);
  ReleaseJournal journal(files, JournalPath("restored"), nullptr);
  EXPECT_TRUE(journal.Run(0, {ids[0]}, true, store, {}).Ids.empty());
  journal.Done(0);
  EXPECT_EQ(store.References(ids[0]), added == QorDataStructs::QorNoError ? 2 : 1);
}

// A step whose changes of two datastores were both cut short: the restore of
// the first failing at start must not leave the second as it is, unrestored
// and taking changes, for the next start to write its recorded counts over
// them (a holder's reference dropped, its record freed while named).
TEST_F(ReleaseJournalTest, ARestoreThatFailsLeavesNoOtherDatastoreOfItsJournalOpenToChanges) {
  const std::vector<QorRecordId> ids = Records(1025, 2);
  const QorRecordId first = ids.at(0);
  const QorRecordId second = ids.at(1024);
  const uint64_t firstStore = first.GetDatastoreId().ToUInt64();
  const uint64_t secondStore = second.GetDatastoreId().ToUInt64();
  ASSERT_LT(firstStore, secondStore);
  auto& store = harness_.Store();
  auto& files = harness_.Files();
  std::ofstream(Folder() + "/f") << "index";
  {
    const std::vector<uint8_t> bytes =
        JournalBytes({}, {{Kind::Begun, 0, firstStore, {{first.GetRecordIndex(), 1}}},
                          {Kind::Begun, 0, secondStore, {{second.GetRecordIndex(), 1}}}});
    std::ofstream(JournalPath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The first restore cannot be marked applied.
  files.InjectFault(QorTest::FaultRule{.operation = QorTest::FileFault::Write, .pathPart = "f.release"});
  ReleaseJournal::FinishInterrupted(files, Folder(), store);
  files.ClearFaults();

  // Another holder's reference, then the next start.
  const auto added = store.IncrementRefCountInline(&second, 1, {})->FailedRecords.at(0);
  ReleaseJournal::FinishInterrupted(files, Folder(), store);
  EXPECT_EQ(store.References(first), 1);
  EXPECT_EQ(store.References(second), added == QorDataStructs::QorNoError ? 2 : 1);
  ReleaseJournal journal(files, JournalPath(), nullptr);
  EXPECT_TRUE(journal.Run(0, {first, second}, true, store, {}).Ids.empty());
}

// A journal the start cannot read may hold a change a crash cut short: a
// later start that reads it writes the recorded counts over whatever the
// datastore took meanwhile (here a holder's reference, whose record would be
// freed while still named). So the start refuses to go on, naming the
// journal, rather than serve changes that a later start would undo; the
// start after the read works again finishes the change.
TEST_F(ReleaseJournalTest, AStartThatCannotReadAJournalRefusesToGoOnRatherThanLeaveItsChangeToBeUndone) {
  struct Case {
    const char* Name;
    QorTest::FileFault Failing;
  };
  const Case cases[] = {
      {"the journal cannot be opened", QorTest::FileFault::Open},
      {"the journal cannot be read", QorTest::FileFault::Read},
      // Its entry in the folder listing cannot be told a file.
      {"the journal's type cannot be told", QorTest::FileFault::Status},
  };
  const std::vector<QorRecordId> ids = Records(4, 2);
  auto& store = harness_.Store();
  auto& files = harness_.Files();
  size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "unread" + std::to_string(next);
    const QorRecordId released = ids.at(next++);
    std::ofstream(Folder() + "/" + name) << "index";
    {
      ReleaseJournal journal(files, JournalPath(name), nullptr);
      store.OnRecordedStage = [&](FakeRecordStore::RecordedStage at, uint64_t) {
        if (at == FakeRecordStore::RecordedStage::Begun) throw FakeRecordStore::FakeCrash{};
      };
      EXPECT_THROW(journal.Run(0, {released}, true, store, {}), FakeRecordStore::FakeCrash);
      store.OnRecordedStage = nullptr;
    }

    files.InjectFault(QorTest::FaultRule{.operation = c.Failing, .pathPart = name + ".release", .times = 0});
    std::string message;
    const uint64_t refused =
        DedupedFilesCode([&] { ReleaseJournal::FinishInterrupted(files, Folder(), store); }, &message);
    files.ClearFaults();
    EXPECT_NE(refused, QorDataStructs::QorNoError);
    EXPECT_NE(message.find(name + ".release"), std::string::npos) << message;
    // Why, and what to do.
    EXPECT_NE(message.find("Injected"), std::string::npos) << message;
    EXPECT_NE(message.find("start the server again"), std::string::npos) << message;
    if (refused == QorDataStructs::QorNoError) {
      // The server went on: another holder's reference is taken.
      ASSERT_EQ(store.IncrementRefCountInline(&released, 1, {})->FailedRecords.at(0), QorDataStructs::QorNoError);
    }

    // The next start, and the deletion's run.
    ReleaseJournal::FinishInterrupted(files, Folder(), store);
    ReleaseJournal journal(files, JournalPath(name), nullptr);
    EXPECT_TRUE(journal.Run(0, {released}, true, store, {}).Ids.empty());
    journal.Done(0);
    EXPECT_EQ(store.References(released), refused == QorDataStructs::QorNoError ? 2 : 1);
  }
}

// Only a creation cut short leaves a journal that guarded nothing. One
// damaged once it was whole (a step ended, or entries follow its plan) is
// not made anew: the deletion would run its steps again from the first,
// releasing twice (a holder's reference dropped, its record freed while
// named). It is refused as unreadable instead, at a start as at the resumed
// deletion, and nothing changes.
TEST_F(ReleaseJournalTest, AJournalDamagedAfterItsCreationIsRefusedRatherThanMadeAnew) {
  struct Case {
    const char* Name;
    bool StepDone;
    // The byte flipped.
    size_t At;
  };
  const Case cases[] = {
      {"magic, after a step ended", true, 0},
      {"header checksum, after a step ended", true, 20},
      {"plan, with entries after it", false, Format::HeaderSize},
      {"magic, with entries after the plan", false, 0},
      {"version, with entries after the plan", false, 8},
      {"header checksum, with entries after the plan", false, 20},
  };
  const std::vector<QorRecordId> ids = Records(8, 2);
  auto& store = harness_.Store();
  auto& files = harness_.Files();
  size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "damaged" + std::to_string(next);
    const QorRecordId released = ids.at(next++);
    std::ofstream(Folder() + "/" + name) << "index";
    {
      ReleaseJournal journal(files, JournalPath(name), [] { return std::vector<uint8_t>{7, 7}; });
      journal.Run(0, {released}, true, store, {});
      if (c.StepDone) journal.Done(0);
    }
    ASSERT_EQ(store.References(released), 1);
    {
      std::fstream file(JournalPath(name), std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(c.At));
      const char byte = static_cast<char>(file.get() ^ 0x5a);
      file.seekp(static_cast<std::streamoff>(c.At));
      file.put(byte);
    }

    std::string message;
    EXPECT_NE(DedupedFilesCode([&] { ReleaseJournal::FinishInterrupted(files, Folder(), store); }, &message),
              QorDataStructs::QorNoError);
    EXPECT_NE(message.find(name + ".release"), std::string::npos) << message;
    EXPECT_NE(message.find("is damaged"), std::string::npos) << message;
    EXPECT_TRUE(std::filesystem::exists(JournalPath(name)));
    // The resumed deletion.
    EXPECT_NE(DedupedFilesCode([&] {
                ReleaseJournal journal(files, JournalPath(name), [] { return std::vector<uint8_t>{7, 7}; });
                journal.Run(0, {released}, true, store, {});
              }),
              QorDataStructs::QorNoError);
    EXPECT_EQ(store.References(released), 1);
    std::filesystem::remove(JournalPath(name));
  }
}

// A power loss at any call of a deletion's first step on its journal (the
// creation, the step's entries, its end) leaves a journal the start either
// finishes or takes for a creation cut short, never one it refuses as
// damaged: that refusal would stop every later start. Whatever lasted, the
// resumed deletion then releases the record once. The failing call lands
// its torn bytes (its file closes durably), a failed flush drops what it
// covered; then the power goes. Also over a journal that an earlier
// creation cut short (header whole, plan not).
TEST_F(ReleaseJournalTest, APowerLossAtAnyCallOfTheFirstStepNeitherStopsTheStartNorReleasesTwice) {
  struct Case {
    const char* Name;
    uint64_t TornBytes;
    bool Leftover;
  };
  const Case cases[] = {
      {"nothing of the failing write lands", 0, false},
      // Inside the magic, a progress slot or an entry.
      {"a few bytes land", 5, false},
      {"torn in the header", 20, false},
      {"torn in the first slot", 30, false},
      {"torn in the plan", 3000, false},
      {"torn past the plan", Format::HeaderSize + 5000 + 10, false},
      {"over a cut-short creation, nothing lands", 0, true},
      {"over a cut-short creation, torn in the plan", 3000, true},
  };
  // Several pages, so that a torn write can end inside it.
  std::vector<uint8_t> plan(5000);
  for (size_t i = 0; i < plan.size(); ++i) plan[i] = static_cast<uint8_t>(i * 7 + 1);
  const auto makePlan = [&plan] { return plan; };
  const std::vector<QorRecordId> ids = Records(512, 2);
  auto& store = harness_.Store();
  auto& files = harness_.Files();
  size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (uint64_t call = 0;; ++call) {
      SCOPED_TRACE(call);
      ASSERT_LT(next, ids.size());
      const std::string name = "cut" + std::to_string(next);
      const QorRecordId id = ids.at(next++);
      std::ofstream(Folder() + "/" + name) << "index";
      if (c.Leftover) {
        std::vector<uint8_t> cut = Format::EncodeStart(plan);
        std::fill(cut.begin() + Format::HeaderSize + 100, cut.end(), 0);
        std::ofstream(JournalPath(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(cut.data()), static_cast<std::streamsize>(cut.size()));
      }
      const size_t failedBefore = files.FailedCalls().size();
      files.InjectFault(QorTest::FaultRule{.operation = QorTest::FileFault::Any,
                                           .pathPart = name + ".release",
                                           .skip = call,
                                           .tornBytes = c.TornBytes,
                                           .dropsWrites = true});
      try {
        ReleaseJournal journal(files, JournalPath(name), makePlan);
        journal.Run(0, {id}, true, store, {});
        journal.Done(0);
      } catch (const std::exception&) {
        // The failure the rule injected; the power goes next.
      }
      const bool failed = files.FailedCalls().size() > failedBefore;
      files.ClearFaults();
      files.SimulateCrash();

      // The start, then the resumed deletion.
      std::string message;
      EXPECT_EQ(DedupedFilesCode([&] { ReleaseJournal::FinishInterrupted(files, Folder(), store); }, &message),
                QorDataStructs::QorNoError)
          << message;
      EXPECT_EQ(DedupedFilesCode(
                    [&] {
                      ReleaseJournal journal(files, JournalPath(name), makePlan);
                      EXPECT_EQ(journal.Plan(), plan);
                      journal.Run(0, {id}, true, store, {});
                      journal.Done(0);
                      journal.Remove();
                    },
                    &message),
                QorDataStructs::QorNoError)
          << message;
      EXPECT_EQ(store.References(id), 1);
      std::filesystem::remove(JournalPath(name));
      if (!failed) break;
    }
  }
}

// An applied entry whose flush failed may reach the disk all the same (the
// system writes pages back when it likes), and the old counts then go back.
// A power loss after that, before the drop is durable, must not leave a
// journal that takes the datastore for applied over the counts put back: a
// release would be lost (space leaked), a reference handed to a child lost
// (its record freed while still named).
TEST_F(ReleaseJournalTest, AnAppliedEntryWhoseFlushFailedIsNotTakenForAppliedOverCountsPutBack) {
  using Stage = FakeRecordStore::RecordedStage;
  // One record, of 2 references, for each case.
  const std::vector<QorRecordId> records = Records(2, 2);
  auto& store = harness_.Store();
  auto& files = harness_.Files();
  for (const bool decrement : {true, false}) {
    SCOPED_TRACE(decrement ? "release" : "reference");
    const std::string name = decrement ? "released" : "referenced";
    const std::string journalName = name + ".release";
    std::ofstream(Folder() + "/" + name) << "index";
    const QorRecordId id = records.at(decrement ? 0 : 1);
    const int64_t expected = decrement ? 1 : 3;
    {
      ReleaseJournal journal(files, JournalPath(name), nullptr);
      // The begun entry lands; the applied entry's flush fails.
      files.InjectFault(QorTest::FaultRule{.operation = QorTest::FileFault::Flush, .pathPart = journalName, .skip = 1});
      store.OnRecordedStage = [&](Stage at, uint64_t) {
        if (at != Stage::PutBack) return;
        // The journal's bytes written so far reach the disk; then the power
        // fails before the drop is written.
        files.WriteBack(journalName);
        files.SimulateCrash();
      };
      EXPECT_NE(DedupedFilesCode([&] { journal.Run(0, {id}, decrement, store, {}); }), QorDataStructs::QorNoError);
      store.OnRecordedStage = nullptr;
      files.ClearFaults();
      EXPECT_EQ(store.References(id), 2);
    }
    // The start, then the deletion's next run of the step.
    ReleaseJournal::FinishInterrupted(files, Folder(), store);
    ReleaseJournal journal(files, JournalPath(name), nullptr);
    journal.Run(0, {id}, decrement, store, {});
    journal.Done(0);
    EXPECT_EQ(store.References(id), expected);
  }
}

// The begun entry written again after a failed applied one may fail in
// turn: torn, or its flush dropping it. The counts written then stand, and
// a power loss after that must leave a journal the start finishes on them:
// the change counts once, whatever of the applied and begun bytes lasted.
TEST_F(ReleaseJournalTest, ABegunEntryWrittenAgainThatFailsLeavesTheChangeCountedOnce) {
  struct Case {
    const char* Name;
    QorTest::FaultRule Again;
    bool WrittenBack;  // the system wrote the journal back before the crash
  };
  const std::string journalName = "again.release";
  const Case cases[] = {
      {"torn", {.operation = QorTest::FileFault::Write, .pathPart = journalName, .skip = 2, .tornBytes = 5}, true},
      {"torn, nothing written back",
       {.operation = QorTest::FileFault::Write, .pathPart = journalName, .skip = 2, .tornBytes = 5},
       false},
      {"flush drops it",
       // Its rule sees only the flushes the applied entry's rule lets by.
       {.operation = QorTest::FileFault::Flush, .pathPart = journalName, .skip = 0, .dropsWrites = true},
       false},
  };
  const std::vector<QorRecordId> records = Records(3, 2);
  auto& store = harness_.Store();
  auto& files = harness_.Files();
  std::ofstream(Folder() + "/again") << "index";
  size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const QorRecordId id = records.at(next++);
    {
      ReleaseJournal journal(files, JournalPath("again"), nullptr);
      files.InjectFault(QorTest::FaultRule{
          .operation = QorTest::FileFault::Flush, .pathPart = journalName, .skip = 1, .dropsWrites = true});
      files.InjectFault(c.Again);
      EXPECT_NE(DedupedFilesCode([&] { journal.Run(0, {id}, true, store, {}); }), QorDataStructs::QorNoError);
      files.ClearFaults();
      // The written counts stand.
      EXPECT_EQ(store.References(id), 1);
      if (c.WrittenBack) files.WriteBack(journalName);
      files.SimulateCrash();
    }
    ReleaseJournal::FinishInterrupted(files, Folder(), store);
    {
      ReleaseJournal journal(files, JournalPath("again"), nullptr);
      journal.Run(0, {id}, true, store, {});
      journal.Done(0);
      journal.Remove();
    }
    EXPECT_EQ(store.References(id), 1);
  }
}

// Stored journals: a begun entry dropped later is never finished at start,
// one begun again after its drop or after an applied entry is (as is a begun
// entry of a journal written before drops existed); a drop also undoes an
// applied entry that became durable although its append failed.
TEST_F(ReleaseJournalTest, AtStartOnlyBegunEntriesNotDroppedSinceAreFinished) {
  const std::vector<QorRecordId> ids = Records(4, 5);
  auto& store = harness_.Store();
  const uint64_t ds = ids[0].GetDatastoreId().ToUInt64();
  const uint16_t index = ids[0].GetRecordIndex();
  struct Case {
    const char* Name;
    std::vector<Entry> Entries;
    int64_t Expected;
    bool Skipped;  // the next Run leaves the datastore alone
  };
  const std::vector<Case> cases{
      {"begun", {{Kind::Begun, 0, ds, {{index, 4}}}}, 4, true},
      {"dropped", {{Kind::Begun, 0, ds, {{index, 1}}}, {Kind::Dropped, 0, ds, {}}}, 5, false},
      {"applied then dropped",
       {{Kind::Begun, 0, ds, {{index, 1}}}, {Kind::Applied, 0, ds, {}}, {Kind::Dropped, 0, ds, {}}},
       5,
       false},
      {"begun again",
       {{Kind::Begun, 0, ds, {{index, 1}}}, {Kind::Dropped, 0, ds, {}}, {Kind::Begun, 0, ds, {{index, 4}}}},
       4,
       true},
      // Begun again before the counts went back, as its applied entry's
      // append failed: a crash came before the drop.
      {"applied then begun again",
       {{Kind::Begun, 0, ds, {{index, 4}}}, {Kind::Applied, 0, ds, {}}, {Kind::Begun, 0, ds, {{index, 4}}}},
       4,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    store.RestoreCounts(QorDataStructs::QorDatastoreId::FromUInt64(ds), {{index, 5}}, {});
    std::ofstream(Folder() + "/f") << "index";
    {
      const std::vector<uint8_t> bytes = JournalBytes({}, c.Entries);
      std::ofstream(JournalPath(), std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ReleaseJournal::FinishInterrupted(harness_.Files(), Folder(), store);
    EXPECT_EQ(store.References(ids[0]), c.Expected);
    ReleaseJournal journal(harness_.Files(), JournalPath(), nullptr);
    EXPECT_EQ(journal.Run(0, {ids[0]}, true, store, {}).Ids.empty(), c.Skipped);
    EXPECT_EQ(store.References(ids[0]), 4);
    journal.Remove();
  }
  EXPECT_THROW(Format::EncodeEntry(Entry{Kind::Dropped, 1, 1, {{1, 1}}}), std::length_error);
}

}  // namespace ReleaseJournalTestNames
