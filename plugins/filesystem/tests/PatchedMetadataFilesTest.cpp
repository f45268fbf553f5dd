#include "plugins/filesystem/PatchedMetadataFiles.h"

#include "server/foundation/errors/QorException.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace PatchedMetadataFilesTestNames {

using QorFilesystem::PatchedMetadataFiles;

boost::uuids::uuid SessionNumbered(uint8_t number) {
  boost::uuids::uuid id{};
  id.data[0] = number;
  return id;
}

class PatchedMetadataFilesTest : public ::testing::Test {
 protected:
  // A file of ten '.' at the path of datastore `id`.
  std::string MakeFile(uint64_t id) {
    const std::string path = (directory_.Path() / std::to_string(id)).string();
    std::ofstream(path) << "..........";
    return path;
  }
  std::string Content(uint64_t id) const { return QorTest::ReadWholeFile(directory_.Path() / std::to_string(id)); }
  void Patch(PatchedMetadataFiles& patched, uint64_t id, uint64_t offset, const std::string& bytes,
             uint8_t session = 1) {
    patched.Write(id, (directory_.Path() / std::to_string(id)).string(), SessionNumbered(session),
                  {{offset, bytes.data(), bytes.size()}});
  }

  QorTest::TempDirectory directory_;
  std::shared_ptr<QorTest::FaultInjectingFileFactory> files_ = std::make_shared<QorTest::FaultInjectingFileFactory>();
};

// Past its limit of open files the table syncs and closes the least recently
// patched one: its patches survive a power loss, the others' do not.
TEST_F(PatchedMetadataFilesTest, TheLeastRecentlyPatchedFileIsSyncedAndClosedPastTheLimit) {
  for (uint64_t id = 1; id <= 3; ++id) MakeFile(id);
  PatchedMetadataFiles patched(files_, 2);
  Patch(patched, 1, 0, "a");
  Patch(patched, 2, 0, "b");
  Patch(patched, 1, 1, "a");
  EXPECT_EQ(patched.OpenCount(), 2u);
  Patch(patched, 3, 0, "c");  // evicts 2, the least recently patched
  EXPECT_EQ(patched.OpenCount(), 2u);
  files_->SimulateCrash();
  EXPECT_EQ(Content(1), "..........");
  EXPECT_EQ(Content(2), "b.........");
  EXPECT_EQ(Content(3), "..........");
}

// A released file opens again on its next patch; a patch past the file's end
// writes nothing and is refused.
TEST_F(PatchedMetadataFilesTest, AReleasedFileReopensAndPatchesPastTheEndAreRefused) {
  MakeFile(7);
  PatchedMetadataFiles patched(files_);
  Patch(patched, 7, 2, "xy");
  patched.Release(7);
  EXPECT_EQ(patched.OpenCount(), 0u);
  Patch(patched, 7, 8, "zz");
  EXPECT_EQ(patched.OpenCount(), 1u);
  EXPECT_THROW(Patch(patched, 7, 9, "zz"), QorMisc::InvalidOperationException);
  EXPECT_EQ(Content(7), "..xy....zz");
  patched.SyncAll();
  EXPECT_EQ(patched.OpenCount(), 0u);
  files_->SimulateCrash();
  EXPECT_EQ(Content(7), "..xy....zz");
}

// What `call` throws as FilesystemException ("" when it returns).
std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const QorMisc::FilesystemException& e) {
    return e.what();
  }
  return "";
}

// After a failed fsync Linux may have dropped the patched pages and marked
// them clean, so a later sync would succeed without them: the failure is
// final for that file. Every later sync, release, patch and flush of it throws
// the first failure (also for a session that comes to it later), while another
// file's patches still become durable.
TEST_F(PatchedMetadataFilesTest, AFailedSyncFailsEveryLaterUseOfThatFileButNoOther) {
  MakeFile(4);
  MakeFile(5);
  PatchedMetadataFiles patched(files_);
  Patch(patched, 4, 0, "q", 1);
  Patch(patched, 5, 0, "r", 2);
  QorTest::FaultRule rule{QorTest::FileFault::Flush, (directory_.Path() / "4").string()};
  rule.dropsWrites = true;
  files_->InjectFault(rule);
  const std::string failure = FailureOf([&] { patched.SyncSession(SessionNumbered(1)); });
  ASSERT_NE(failure, "");
  const uint64_t opens = files_->CallCount(QorTest::FileFault::Open);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(FailureOf([&] { patched.SyncSession(SessionNumbered(1)); }), failure);
    EXPECT_EQ(FailureOf([&] { patched.SyncDatastore(4); }), failure);
    EXPECT_EQ(FailureOf([&] { patched.Release(4); }), failure);
    EXPECT_EQ(FailureOf([&] { Patch(patched, 4, 1, "z", 3); }), failure);
    EXPECT_EQ(FailureOf([&] { patched.SyncAll(); }), failure);
  }
  // The refused patches wrote nothing, and the file was never opened anew.
  EXPECT_EQ(Content(4), "q.........");
  EXPECT_EQ(files_->CallCount(QorTest::FileFault::Open), opens);
  EXPECT_EQ(patched.OpenCount(), 1u);

  Patch(patched, 5, 1, "s", 2);
  patched.SyncSession(SessionNumbered(2));
  files_->SimulateCrash();
  EXPECT_EQ(Content(4), "..........");
  EXPECT_EQ(Content(5), "rs........");
}

// A failed close of the file closed past the limit is only logged, so the
// next flush of its sessions is what must report it; the failed file is
// never chosen again, and the limit closes the healthy ones instead.
TEST_F(PatchedMetadataFilesTest, AFailedCloseOfTheFileClosedPastTheLimitFailsItsSessionsFlush) {
  for (uint64_t id = 1; id <= 3; ++id) MakeFile(id);
  PatchedMetadataFiles patched(files_, 1);
  Patch(patched, 1, 0, "a", 1);
  files_->InjectFault({QorTest::FileFault::Close, (directory_.Path() / "1").string()});
  Patch(patched, 2, 0, "b", 2);  // closing 1 fails
  EXPECT_THROW(patched.SyncSession(SessionNumbered(1)), QorMisc::FilesystemException);
  Patch(patched, 3, 0, "c", 3);  // closes 2
  EXPECT_EQ(patched.OpenCount(), 2u);
  patched.SyncSession(SessionNumbered(3));
  EXPECT_THROW(patched.SyncAll(), QorMisc::FilesystemException);
  files_->SimulateCrash();
  EXPECT_EQ(Content(1), "..........");
  EXPECT_EQ(Content(2), "b.........");
  EXPECT_EQ(Content(3), "c.........");
}

}  // namespace PatchedMetadataFilesTestNames
