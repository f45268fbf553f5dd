/*
 * Checks files accessed through a memory mapping: which bytes reach the file, when they reach the
 * disk, and that bad requests end in exceptions rather than memory faults. Each test starts with a
 * file of 100 letters a, maps it through Map and, where it checks the file's content or size,
 * closes the mapping before looking at the file directly. The flush test goes further and reads
 * the kernel's own account of dirty pages.
 */
#include "platform/crash/CrashPoints.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstring>
#include <fstream>
#include <ios>
#include <limits>

using namespace QorMisc::Filesystem;

namespace {

const WriteSessionId NoMmfSession{};

class FileMmfTest : public ::testing::Test {
 protected:
  void SetUp() override { QorTest::WriteWholeFile(path_, std::string(100, 'a')); }

  // OpenExisting is the one create mode that mappings for reading or writing accept, so the file
  // has to be there first; SetUp sees to that.
  std::unique_ptr<IFileMmf> Map(OpenMode mode) {
    return factory_.OpenOrCreateMemoryMappedFile(path_.string(), mode, CreateMode::OpenExisting, NoMmfSession);
  }

  // path_ is initialised from dir_, and members are initialised in the order of declaration, so
  // dir_ must stay above it.
  QorTest::TempDirectory dir_;
  std::filesystem::path path_ = dir_ / "cache.bin";
  FileFactory factory_;
};

}  // namespace

TEST_F(FileMmfTest, WritableMappingReachesTheFile) {
  auto file = Map(OpenMode::Write);
  EXPECT_EQ(file->GetSize(), 100u);
  EXPECT_FALSE(file->IsModified());
  // The counters may already have moved in earlier tests of the process, so the test compares
  // differences: one read and two writes through the mapping.
  const uint64_t reads = GetCrashPointHitCount(37);
  const uint64_t writes = GetCrashPointHitCount(38);
  file->Write(10, 3, "xyz", FileIoOrigin::Start);
  // Offset 2 from the end of 100 bytes is position 98, so ZZ fills the last two bytes.
  file->Write(2, 2, "ZZ", FileIoOrigin::End);  // counts back from the end
  char buffer[3];
  file->Read(10, 3, buffer, FileIoOrigin::Start);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
  EXPECT_EQ(GetCrashPointHitCount(37), reads + 1);
  EXPECT_EQ(GetCrashPointHitCount(38), writes + 2);
  EXPECT_TRUE(file->IsModified());
  // Stores straight into the mapped memory, without going through Write, and must reach the file
  // all the same.
  file->GetMutableData()[0] = 'B';
  file->Close();
  const std::string content = QorTest::ReadWholeFile(path_);
  EXPECT_EQ(content.substr(0, 1), "B");
  EXPECT_EQ(content.substr(10, 3), "xyz");
  EXPECT_EQ(content.substr(98), "ZZ");
}

namespace {

// The kilobytes of the process's mappings of `path` that are written and not
// yet on their way to the disk, as the kernel counts them.
uint64_t DirtyKilobytesMapping(const std::filesystem::path& path) {
  std::ifstream maps("/proc/self/smaps");
  const std::string name = path.string();
  uint64_t dirty = 0;
  bool inMapping = false;
  for (std::string line; std::getline(maps, line);) {
    // The first word tells the lines apart: a header starts with an address range joined by a
    // hyphen, a counter with a name ending in a colon.
    const std::string first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && first.back() != ':') {
      // A mapping's header: its range, ..., and the mapped file last.
      inMapping = line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
    } else if (inMapping && (first == "Shared_Dirty:" || first == "Private_Dirty:")) {
      // stoull skips the blanks and stops at the unit, so "Private_Dirty: 4 kB" adds 4. The sum
      // covers all mappings of the file.
      dirty += std::stoull(line.substr(first.size()));
    }
  }
  return dirty;
}

}  // namespace

// Flush promises what it promises for every file: what was written is on the
// disk when it returns. The bytes of a mapping reach the file's pages at
// once, but the disk only when the kernel gets round to them.
TEST_F(FileMmfTest, FlushWritesTheMappedPagesToTheDisk) {
  struct statfs where {};
  ASSERT_EQ(::statfs(path_.c_str(), &where), 0);
  if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the pages of a file in memory never go to a disk";
  auto file = Map(OpenMode::Write);
  file->Write(10, 3, "xyz", FileIoOrigin::Start);
  // Writing three bytes dirties a whole page. Without this check, the zero after Flush could just
  // mean that nothing had been counted.
  ASSERT_GT(DirtyKilobytesMapping(path_), 0u) << "the written page is not dirty: the test sees nothing";
  file->Flush();
  EXPECT_EQ(DirtyKilobytesMapping(path_), 0u) << "Flush left written pages to the kernel's write-back";
  file->Close();
  EXPECT_NO_THROW(file->Flush()) << "a closed mapping has nothing left to write";
  auto readOnly = Map(OpenMode::Read);
  EXPECT_NO_THROW(readOnly->Flush());
}

TEST_F(FileMmfTest, ReadOnlyMappingRefusesWrites) {
  auto file = Map(OpenMode::Read);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->GetData()), 100), std::string(100, 'a'));
  // The refusal has to come before the copy: a store into read-only pages would kill the process
  // with a signal.
  EXPECT_THROW(file->Write(0, 1, "b", FileIoOrigin::Start), QorMisc::FilesystemException);
  EXPECT_EQ(file->GetMutableData(), nullptr);
  EXPECT_TRUE(file->IsModified());  // asking for writable bytes counts as a change
  file->Close();
  EXPECT_EQ(QorTest::ReadWholeFile(path_), std::string(100, 'a'));
}

TEST_F(FileMmfTest, TransfersOutsideTheMappingThrowInsteadOfFaulting) {
  auto file = Map(OpenMode::Write);
  struct Case {
    uint64_t offset;
    uint64_t length;
    FileIoOrigin origin;
    bool fits;
  };
  // With the largest value, offset plus length wraps around: huge + 2 gives 1, which a plain
  // comparison with the size of 100 would accept.
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  // From the end, 90 and 10 cover positions 10 to 19, while 5 and 6 would run from 95 to 101, one
  // too far. An empty transfer at 100 fits, but one starting 101 before the end does not, even
  // with length 0.
  const Case cases[] = {
      {0, 100, FileIoOrigin::Start, true},  {100, 0, FileIoOrigin::Start, true},
      {90, 10, FileIoOrigin::End, true},    {95, 10, FileIoOrigin::Start, false},
      {0, 101, FileIoOrigin::Start, false}, {huge, 2, FileIoOrigin::Start, false},
      {2, huge, FileIoOrigin::Start, false}, {101, 0, FileIoOrigin::End, false},
      {5, 6, FileIoOrigin::End, false},
  };
  std::vector<char> buffer(200, 'q');
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length << " origin " << static_cast<int>(c.origin));
    if (c.fits) {
      EXPECT_NO_THROW(file->Read(c.offset, c.length, buffer.data(), c.origin));
      EXPECT_NO_THROW(file->Write(c.offset, c.length, buffer.data(), c.origin));
    } else {
      EXPECT_THROW(file->Read(c.offset, c.length, buffer.data(), c.origin), QorMisc::FilesystemException);
      EXPECT_THROW(file->Write(c.offset, c.length, buffer.data(), c.origin), QorMisc::FilesystemException);
    }
  }
  // After Close even a range that used to fit is refused, as no memory is left behind it.
  file->Close();
  EXPECT_THROW(file->Read(0, 1, buffer.data(), FileIoOrigin::Start), QorMisc::FilesystemException);
}

TEST_F(FileMmfTest, UnsupportedOperations) {
  auto file = Map(OpenMode::Read);
  char byte = 0;
  try {
    file->Read(0, 1, &byte, FileIoOrigin::Current);
    FAIL();
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_NE(std::string(e.what()).find("Unsupported origin"), std::string::npos);
  }
  // A second mapping of the same file is allowed while the first is open. It is a valid target, so
  // the refusal below concerns the operation.
  auto target = Map(OpenMode::Read);
  try {
    file->CopyTo(*target);
    FAIL();
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_NE(std::string(e.what()).find("Not supported"), std::string::npos);
  }
}

TEST_F(FileMmfTest, ResizeRemapsAndIdentityComesFromThePath) {
  auto file = Map(OpenMode::Write);
  file->Resize(4096);
  EXPECT_EQ(file->GetSize(), 4096u);
  // Position 4095 lies beyond the old 100 bytes, so this write succeeds just if both the file and
  // its mapping have grown.
  file->Write(4095, 1, "e", FileIoOrigin::Start);
  EXPECT_NE(file->GetFileId(), 0u);
  file->Close();
  EXPECT_EQ(std::filesystem::file_size(path_), 4096u);
}

TEST_F(FileMmfTest, AnEmptyFileCannotBeMappedAndReportsNoResources) {
  QorTest::WriteWholeFile(path_, "");
  try {
    Map(OpenMode::Read);
    FAIL() << "an empty file was mapped";
  } catch (const std::ios_base::failure& e) {
    // The failure arrives as a standard stream exception, not a FilesystemException, so the error
    // code depends on this translation.
    EXPECT_EQ(QorMisc::StdExceptionToErrorCode(e), QorDataStructs::QorNoResources) << e.what();
  }
}
