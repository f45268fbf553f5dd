#include "platform/crash/CrashPoints.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/files/File.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/logging/LogWriter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
#include <string>

using namespace QorMisc::Filesystem;

namespace {

const WriteSessionId NoFileSession{};

class FileTest : public ::testing::Test {
 protected:
  std::unique_ptr<IFile> Open(const std::string& name) {
    bool created = false;
    return factory_.OpenOrCreateWithParents((dir_ / name).string(), 0, created, NoFileSession);
  }

  std::string ReadAll(IFile& file) {
    std::string content(file.GetSize(), '\0');
    file.Read(0, content.size(), content.data(), FileIoOrigin::Start);
    return content;
  }

  QorTest::TempDirectory dir_;
  FileFactory factory_;
};

}  // namespace

TEST_F(FileTest, WrittenBytesAreSizedReadBackAndMarkTheFileModified) {
  auto file = Open("a.bin");
  EXPECT_FALSE(file->IsModified());
  file->Write(0, 10, "0123456789", FileIoOrigin::Start);
  EXPECT_EQ(file->GetSize(), 10u);
  EXPECT_TRUE(file->IsModified());
  file->Flush();
  EXPECT_TRUE(file->IsModified());
  EXPECT_EQ(ReadAll(*file), "0123456789");
  file->Close();
  EXPECT_EQ(QorTest::ReadWholeFile(dir_ / "a.bin"), "0123456789");
}

TEST_F(FileTest, OriginsCountFromStartCurrentPositionAndEnd) {
  auto file = Open("a.bin");
  file->Write(0, 4, "abcd", FileIoOrigin::Start);
  file->Write(0, 2, "ef", FileIoOrigin::End);      // appends
  file->Write(1, 1, "X", FileIoOrigin::Start);
  file->Write(1, 1, "Y", FileIoOrigin::Current);  // one past the end of the last write
  char two[2];
  // Like the native seek, End adds the (signed) offset to the end.
  file->Read(static_cast<uint64_t>(-2), 2, two, FileIoOrigin::End);
  EXPECT_EQ(std::string(two, 2), "ef");
  EXPECT_EQ(ReadAll(*file), "aXcYef");
}

TEST_F(FileTest, ReadPastTheEndFailsInsteadOfReturningFewerBytes) {
  auto file = Open("a.bin");
  file->Write(0, 4, "abcd", FileIoOrigin::Start);
  char buffer[8];
  try {
    file->Read(2, 4, buffer, FileIoOrigin::Start);
    FAIL() << "read past the end succeeded";
  } catch (const QorMisc::FilesystemException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorFilesystemError);
    EXPECT_NE(std::string(e.what()).find("ReadFile failed with"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find((dir_ / "a.bin").string()), std::string::npos);
  }
  // The object stays usable.
  EXPECT_EQ(file->Read(0, 4, buffer, FileIoOrigin::Start), 4u);
}

TEST_F(FileTest, ResizeGrowsWithZerosAndShrinksWithoutWriting) {
  auto file = Open("a.bin");
  const uint64_t writesBefore = GetCrashPointHitCount(38);
  file->Resize(1000);
  EXPECT_TRUE(file->IsModified());
  EXPECT_EQ(GetCrashPointHitCount(38), writesBefore + 1);  // the zero byte at the new end
  EXPECT_EQ(file->GetSize(), 1000u);
  EXPECT_EQ(ReadAll(*file), std::string(1000, '\0'));

  file->Write(0, 3, "abc", FileIoOrigin::Start);
  file->Resize(2);
  EXPECT_EQ(GetCrashPointHitCount(38), writesBefore + 2);  // only the explicit write
  EXPECT_EQ(ReadAll(*file), "ab");
}

TEST_F(FileTest, CrashPointsFireBeforeEveryReadAndWrite) {
  auto file = Open("a.bin");
  const uint64_t reads = GetCrashPointHitCount(37);
  const uint64_t writes = GetCrashPointHitCount(38);
  char byte = 'x';
  file->Write(0, 1, &byte, FileIoOrigin::Start);
  file->Write(1, 1, &byte, FileIoOrigin::Start);
  file->Read(0, 1, &byte, FileIoOrigin::Start);
  EXPECT_EQ(GetCrashPointHitCount(37), reads + 1);
  EXPECT_EQ(GetCrashPointHitCount(38), writes + 2);
}

TEST_F(FileTest, ArmedWriteCrashPointStopsTheProcessBeforeTheBytesLand) {
  const std::string path = (dir_ / "a.bin").string();
  // The child inherits this process's hit counts: arm the second write from now.
  const std::string armed = "QOR_CRASH_POINT=38:" + std::to_string(GetCrashPointHitCount(38) + 2);
  const auto result = QorTest::RunInChild(
      [&] {
        ReloadCrashPointsFromEnvironment();
        bool created = false;
        auto file = FileFactory().OpenOrCreateWithParents(path, 0, created, NoFileSession);
        file->Write(0, 5, "first", FileIoOrigin::Start);
        file->Flush();
        file->Write(5, 6, "second", FileIoOrigin::Start);
      },
      {armed});
  EXPECT_EQ(result.exitCode, QorCrashPointExitCode);
  EXPECT_EQ(QorTest::ReadWholeFile(path), "first");
}

// An open file is the descriptor, not its name: a holder may keep it while
// its name is moved (a simple file renamed under a transfer) and another file
// made under the old name. A size taken from the name fails the query, or is
// another file's: a shrink then took itself for a growth and wrote a zero
// over the last byte it kept.
TEST_F(FileTest, SizeAndResizeAnswerForTheOpenFileWhateverItsNameNowHolds) {
  const std::vector<std::pair<const char*, bool>> cases = {{"name moved away", false},
                                                           {"name taken by another file", true}};
  for (const auto& [name, retaken] : cases) {
    SCOPED_TRACE(name);
    const std::string file = std::string(retaken ? "taken" : "moved") + ".bin";
    auto open = Open(file);
    open->Write(0, 6, "abcdef", FileIoOrigin::Start);
    std::filesystem::rename(dir_ / file, dir_ / (file + ".moved"));
    if (retaken) QorTest::WriteWholeFile(dir_ / file, "x");
    try {
      EXPECT_EQ(open->GetSize(), 6u);
      open->Resize(4);
      EXPECT_EQ(open->GetSize(), 4u);
      std::string kept(4, '?');
      open->Read(0, 4, kept.data(), FileIoOrigin::Start);
      EXPECT_EQ(kept, "abcd");
      open->Close();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(QorTest::ReadWholeFile(dir_ / (file + ".moved")), "abcd");
    if (retaken) {
      EXPECT_EQ(QorTest::ReadWholeFile(dir_ / file), "x");
    }
  }
}

TEST_F(FileTest, CloseTwiceIsHarmlessAndLaterCallsFail) {
  auto file = Open("a.bin");
  file->Write(0, 3, "abc", FileIoOrigin::Start);
  file->Close();
  file->Close();
  char buffer[3];
  EXPECT_THROW(file->Read(0, 3, buffer, FileIoOrigin::Start), QorMisc::FilesystemException);
  EXPECT_THROW(file->Write(0, 3, "abc", FileIoOrigin::Start), QorMisc::FilesystemException);
  EXPECT_THROW(file->GetFileId(), QorMisc::FilesystemException);
  // Size and time come from the path.
  EXPECT_EQ(file->GetSize(), 3u);
  EXPECT_GT(file->GetLastWriteTime(), 0);
}

TEST_F(FileTest, IdentityAndTimeQueries) {
  auto file = Open("a.bin");
  auto other = Open("b.bin");
  EXPECT_NE(file->GetFileId(), other->GetFileId());
  EXPECT_EQ(file->GetPath(), (dir_ / "a.bin").string());
  EXPECT_TRUE(file->SupportsUnalignedIo());
  EXPECT_EQ(file->AlignSize(13), 13u);
  EXPECT_EQ(file->GetStorageType(), FileStorageType::Local);
  EXPECT_NEAR(static_cast<double>(file->GetLastWriteTime()), static_cast<double>(std::time(nullptr)), 60.0);
}

TEST_F(FileTest, AnInvalidOriginFailsTheAssertion) {
  auto file = Open("a.bin");
  char byte = 0;
  try {
    file->Write(0, 1, &byte, static_cast<FileIoOrigin>(3));
    FAIL();
  } catch (const AssertionFailedException& e) {
    EXPECT_NE(std::string(e.what()).find("false && \"Invalid value\""), std::string::npos) << e.what();
  }
}


TEST_F(FileTest, AFailingFlushKeepsCloseRetryableButTheDestructorStillReleasesTheDescriptor) {
  // fsync of /dev/null fails (EINVAL): a stand-in for a disk that refuses to sync.
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  QorTest::LogCapture log;
  {
    File file(fd, "/dev/null");
    const char byte = 1;
    file.Write(0, 1, &byte, FileIoOrigin::Start);
    try {
      file.Close();
      FAIL() << "flush of /dev/null succeeded";
    } catch (const QorMisc::FilesystemException& e) {
      EXPECT_NE(std::string(e.what()).find("FlushFileBuffers failed with 22 for /dev/null"), std::string::npos);
    }
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "Close must leave the file open after a failed flush";
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the destructor leaked the descriptor";
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].functionName, "QorMisc::Filesystem::File::~File");
  EXPECT_EQ(records[0].severity, QorLogger::LogSeverity::Error);
  EXPECT_NE(records[0].text.find("FlushFileBuffers failed"), std::string::npos);
}

TEST_F(FileTest, ACloseSyncsOnlyAWrittenFileOrOneThisOpenMayHaveCreated) {
  // fsync of /dev/null fails: a close that syncs says so.
  struct Case {
    const char* name;
    bool createdByOpen;
    bool written;
    bool closeSyncs;
  };
  const Case cases[] = {
      {"opened, untouched", false, false, false},
      {"opened, written", false, true, true},
      {"created, untouched", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    QorTest::LogCapture log;
    File file(fd, "/dev/null", c.createdByOpen);
    if (c.written) {
      const char byte = 1;
      file.Write(0, 1, &byte, FileIoOrigin::Start);
    }
    bool synced = false;
    try {
      file.Close();
    } catch (const QorMisc::FilesystemException& e) {
      synced = std::string(e.what()).find("FlushFileBuffers failed with 22") != std::string::npos;
    }
    EXPECT_EQ(synced, c.closeSyncs);
  }
  // A real file written and flushed: the close has nothing left to sync, and
  // its bytes are there.
  auto file = Open("a.bin");
  const char bytes[3] = {1, 2, 3};
  file->Write(0, 3, bytes, FileIoOrigin::Start);
  file->Flush();
  file->Close();
  EXPECT_EQ(std::filesystem::file_size(dir_ / "a.bin"), 3u);
}

// A read, a size query or a resize syncs the writes before it. Linux reports
// a failed write-back to one sync only and may drop the pages it could not
// write, so when that sync fails, the next Flush or Close, which the writer
// trusts, must fail too: its own sync would succeed without the lost bytes.
// The descriptor points at /dev/null (whose sync fails) for the one call and
// at the file again for the flush or close.
TEST_F(FileTest, ASyncFailedBeforeAReadSizeOrResizeFailsTheNextFlushOrClose) {
  struct Call {
    const char* name;
    void (*run)(IFile&);
  };
  const Call calls[] = {
      {"read", [](IFile& file) { char byte = 0; file.Read(0, 1, &byte, FileIoOrigin::Start); }},
      {"size", [](IFile& file) { static_cast<void>(file.GetSize()); }},
      {"resize", [](IFile& file) { file.Resize(1); }},
  };
  for (const Call& call : calls) {
    for (const bool close : {false, true}) {
      SCOPED_TRACE(std::string(call.name) + (close ? ", then close" : ", then flush"));
      QorTest::LogCapture log;
      const std::string path = (dir_ / (std::string(call.name) + (close ? "-close" : "-flush"))).string();
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const int real = ::dup(fd);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(real, 0);
      ASSERT_GE(null, 0);
      File file(fd, path);
      file.Write(0, 3, "abc", FileIoOrigin::Start);

      ASSERT_EQ(::dup2(null, fd), fd);
      EXPECT_THROW(call.run(file), QorMisc::FilesystemException);
      ASSERT_EQ(::dup2(real, fd), fd);
      ::close(null);
      ::close(real);

      const auto durable = [&] { close ? file.Close() : file.Flush(); };
      try {
        durable();
        ADD_FAILURE() << "the failed sync was reported to nobody who wrote";
      } catch (const QorMisc::FilesystemException& e) {
        EXPECT_NE(std::string(e.what()).find("FlushFileBuffers failed with 22"), std::string::npos) << e.what();
      }
      // Reported once, as the system reports it: the next one succeeds.
      EXPECT_NO_THROW(durable());
    }
  }
}

// Early write-back is a hint: the file stays dirty, so what promises
// durability still syncs, and the hint reports nothing (fsync of /dev/null
// fails, so a close that syncs says so).
TEST_F(FileTest, StartedWritebackIsOnlyAHintAndLeavesTheSyncToFlushAndClose) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    QorTest::LogCapture log;
    File file(fd, "/dev/null");
    const char byte = 1;
    file.Write(0, 1, &byte, FileIoOrigin::Start);
    EXPECT_NO_THROW(file.StartWriteback(0, 1)) << "the hint reported a failure";
    try {
      file.Close();
      FAIL() << "the close did not sync after the hint";
    } catch (const QorMisc::FilesystemException& e) {
      EXPECT_NE(std::string(e.what()).find("FlushFileBuffers failed with 22"), std::string::npos) << e.what();
    }
  }

  // A real file: hints over the written bytes, past the end and on a closed
  // file change nothing of what is read back.
  auto file = Open("a.bin");
  const std::string content(3 << 20, 'x');
  file->Write(0, content.size(), content.data(), FileIoOrigin::Start);
  file->StartWriteback(0, 1 << 20);
  file->StartWriteback(1 << 20, 8 << 20);
  file->StartWriteback(0, 0);
  EXPECT_EQ(ReadAll(*file), content);
  file->Close();
  EXPECT_NO_THROW(file->StartWriteback(0, content.size()));
  EXPECT_EQ(QorTest::ReadWholeFile(dir_ / "a.bin"), content);
}

namespace {

// A target that records the writes reaching it (and can refuse one block).
class RecordingTarget : public IFile {
 public:
  RecordingTarget(std::unique_ptr<IFile> inner, uint64_t failAtOffset = UINT64_MAX)
      : inner_(std::move(inner)), failAtOffset_(failAtOffset) {}

  struct Transfer {
    uint64_t offset;
    uint64_t length;
    std::thread::id thread;
    bool operator<(const Transfer& other) const { return offset < other.offset; }
  };

  std::vector<Transfer> Writes() {
    std::lock_guard lock(mutex_);
    auto writes = writes_;
    std::sort(writes.begin(), writes.end());
    return writes;
  }

  uint64_t GetSize() override { return inner_->GetSize(); }
  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) override {
    return inner_->Read(offset, length, buffer, origin);
  }
  void Write(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin) override {
    if (offset == failAtOffset_) throw QorMisc::FilesystemException("refused block");
    inner_->Write(offset, length, source, origin);
    std::lock_guard lock(mutex_);
    writes_.push_back({offset, length, std::this_thread::get_id()});
  }
  bool SupportsUnalignedIo() const override { return true; }
  uint64_t AlignSize(uint64_t size) const override { return size; }
  FileStorageType GetStorageType() const override { return FileStorageType::Local; }
  void Flush() override { inner_->Flush(); }
  void Close() override { inner_->Close(); }
  void Resize(uint64_t newSize) override { inner_->Resize(newSize); }
  std::time_t GetLastWriteTime() override { return inner_->GetLastWriteTime(); }
  std::string GetPath() const override { return inner_->GetPath(); }
  uint64_t GetFileId() override { return inner_->GetFileId(); }
  bool IsModified() const override { return inner_->IsModified(); }
  void CopyTo(IFile& target) override { inner_->CopyTo(target); }

 private:
  std::unique_ptr<IFile> inner_;
  uint64_t failAtOffset_;
  std::mutex mutex_;
  std::vector<Transfer> writes_;
};

class FileCopyToTest : public FileTest {
 protected:
  void SetUp() override { QorMisc::Concurrency::AcquireGlobalThreadPool(8); }
  void TearDown() override { QorMisc::Concurrency::ReleaseGlobalThreadPool(); }

  std::unique_ptr<IFile> Source(uint64_t size) {
    std::string content(size, '\0');
    for (uint64_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    QorTest::WriteWholeFile(dir_ / "source", content);
    return Open("source");
  }
};

constexpr uint64_t MiB = 1024 * 1024;

}  // namespace

TEST_F(FileCopyToTest, CopiesInFourMebibyteBlocksOnThePool) {
  auto source = Source(10 * MiB);
  RecordingTarget target(Open("target"));
  source->CopyTo(target);

  const auto writes = target.Writes();
  ASSERT_EQ(writes.size(), 3u);
  const std::tuple<uint64_t, uint64_t> expected[] = {{0, 4 * MiB}, {4 * MiB, 4 * MiB}, {8 * MiB, 2 * MiB}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::make_tuple(writes[i].offset, writes[i].length), expected[i]) << i;
    EXPECT_NE(writes[i].thread, std::this_thread::get_id()) << "block " << i << " did not run on the pool";
  }
  target.Close();
  source->Close();
  EXPECT_EQ(QorTest::ReadWholeFile(dir_ / "target"), QorTest::ReadWholeFile(dir_ / "source"));
}

TEST_F(FileCopyToTest, ASmallerSourceCutsTheTargetToItsSize) {
  auto source = Source(10);
  QorTest::WriteWholeFile(dir_ / "target", std::string(100, 'x'));
  auto target = Open("target");
  QorTest::LogCapture log;
  source->CopyTo(*target);
  EXPECT_EQ(target->GetSize(), 10u);
  EXPECT_EQ(log.Find("has smaller size than target file").size(), 1u);
  target->Close();
  EXPECT_EQ(QorTest::ReadWholeFile(dir_ / "target"), QorTest::ReadWholeFile(dir_ / "source"));
}

TEST_F(FileCopyToTest, AnEmptySourceCopiesNothing) {
  auto source = Source(0);
  RecordingTarget target(Open("target"));
  source->CopyTo(target);
  EXPECT_TRUE(target.Writes().empty());
  EXPECT_EQ(target.GetSize(), 0u);
}

TEST_F(FileCopyToTest, AFailedBlockDoesNotStopTheOthers) {
  auto source = Source(9 * MiB);
  RecordingTarget target(Open("target"), 4 * MiB);
  try {
    source->CopyTo(target);
    FAIL() << "the refused block went unreported";
  } catch (const QorMisc::AggregateException& e) {
    EXPECT_EQ(e.GetInnerExceptions().size(), 1u);
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorFilesystemError);
  }
  const auto writes = target.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].offset, 0u);
  EXPECT_EQ(writes[1].offset, 8 * MiB);
}

TEST_F(FileTest, CopyToNeedsTheGlobalPool) {
  auto source = Open("source");
  auto target = Open("target");
  try {
    source->CopyTo(*target);
    FAIL();
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
  }
}

namespace FileTestFullDisk {

// A full file system answers as no free space (107), a failure of another
// kind as a file-system error (14); both name the path and the system's
// reason.
TEST(FileFullDiskTest, AFullFileSystemIsNoFreeSpaceAndOtherFailuresAreFileSystemErrors) {
  const struct {
    int error;
    QorDataStructs::QorErrorCodes code;
  } cases[] = {{ENOSPC, QorDataStructs::QorNoFreeSpace},
               {EDQUOT, QorDataStructs::QorNoFreeSpace},
               {EIO, QorDataStructs::QorFilesystemError},
               {EROFS, QorDataStructs::QorFilesystemError}};
  for (const auto& c : cases) {
    const auto failure = QorMisc::FilesystemException::FromSystemError("WriteFile", c.error, "/data/ds");
    EXPECT_EQ(failure.GetErrorCode(), c.code) << c.error;
    EXPECT_EQ(failure.GetSystemError(), c.error);
    const std::string message = failure.what();
    EXPECT_EQ(message.substr(0, message.find('\n')),
              "WriteFile failed with " + std::to_string(c.error) + " for /data/ds: " + std::strerror(c.error));
  }

  // The real thing: every write to /dev/full fails with ENOSPC.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const int descriptor = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  File full(descriptor, "/dev/full");
  try {
    full.Write(0, 3, "abc", FileIoOrigin::Start);
    ADD_FAILURE() << "the write succeeded";
  } catch (const QorMisc::FilesystemException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorNoFreeSpace);
    EXPECT_NE(std::string(e.what()).find("for /dev/full: No space left on device"), std::string::npos) << e.what();
  }
}

}  // namespace FileTestFullDisk
