#include "plugins/filesystem/PatchedMetadataFiles.h"

#include "server/foundation/errors/QorException.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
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

// A failed sync keeps the session's mark: the next sync tries again and
// then makes the patch durable.
TEST_F(PatchedMetadataFilesTest, AFailedSyncIsTriedAgainByTheNextOne) {
  MakeFile(4);
  PatchedMetadataFiles patched(files_);
  Patch(patched, 4, 0, "q", 5);
  files_->InjectFault({QorTest::FileFault::Flush, "", 0, 1});
  EXPECT_THROW(patched.SyncSession(SessionNumbered(5)), QorMisc::FilesystemException);
  patched.SyncSession(SessionNumbered(5));
  files_->SimulateCrash();
  EXPECT_EQ(Content(4), "q.........");
}

}  // namespace PatchedMetadataFilesTestNames
