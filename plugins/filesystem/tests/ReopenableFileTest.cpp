// Files closed while idle under an OpenFileLimit: the descriptors stay within
// the limit however many files there are, a reopened file goes on where it
// was, a file in use is never closed under its user, and an idle close whose
// sync fails makes the file fail for good instead of losing its bytes quietly.

#include "plugins/filesystem/OpenFileLimit.h"
#include "plugins/filesystem/ReopenableFile.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ReopenableFileTestNames {

using QorFilesystem::OpenFileLimit;
using QorFilesystem::ReopenableFile;
using QorMisc::Filesystem::CreateMode;
using QorMisc::Filesystem::FileIoOrigin;
using QorMisc::Filesystem::IFileFactory;
using QorMisc::Filesystem::OpenMode;

size_t RfOpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class ReopenableFileTest : public ::testing::Test {
 protected:
  ReopenableFile Create(const std::string& name, const std::shared_ptr<IFileFactory>& files,
                        const std::shared_ptr<OpenFileLimit>& limit) {
    const std::string path = (directory_.Path() / name).string();
    return ReopenableFile(files, path, session_,
                          files->OpenOrCreateFile(path, OpenMode::ReadWrite, CreateMode::CreateNew, session_), limit);
  }

  static std::string ReadAll(const ReopenableFile& file) {
    const uint64_t size = file->GetSize();
    std::string bytes(size, '\0');
    if (size > 0) file->Read(0, size, bytes.data(), FileIoOrigin::Start);
    return bytes;
  }

  static void Append(const ReopenableFile& file, const std::string& bytes) {
    const uint64_t size = file->GetSize();
    file->Write(size, bytes.size(), bytes.data(), FileIoOrigin::Start);
  }

  QorTest::TempDirectory directory_;
  boost::uuids::uuid session_{};
  std::shared_ptr<IFileFactory> files_ = std::make_shared<QorMisc::Filesystem::FileFactory>();
};

TEST_F(ReopenableFileTest, ManyFilesHoldNoMoreDescriptorsThanTheLimitAndReopenWhereTheyWere) {
  constexpr size_t kLimit = 3;
  constexpr int kFiles = 24;
  auto limit = std::make_shared<OpenFileLimit>(kLimit);
  const size_t before = RfOpenDescriptors();
  std::vector<ReopenableFile> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(Create("file-" + std::to_string(i), files_, limit));
    Append(files.back(), "first of " + std::to_string(i) + ";");
    EXPECT_LE(limit->OpenCount(), kLimit);
    EXPECT_LE(RfOpenDescriptors(), before + kLimit) << "after file " << i;
  }
  // Every file again, in the order that reopens each: the second part goes
  // after the first, nothing is lost or overwritten.
  for (int i = 0; i < kFiles; ++i) Append(files[i], "second of " + std::to_string(i));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(ReadAll(files[i]), "first of " + std::to_string(i) + ";second of " + std::to_string(i));
  }
  EXPECT_LE(RfOpenDescriptors(), before + kLimit);
  size_t open = 0;
  for (const auto& file : files) open += file.IsOpen() ? 1 : 0;
  EXPECT_EQ(open, limit->OpenCount());
  files.clear();
  EXPECT_EQ(limit->OpenCount(), 0u);
  EXPECT_EQ(RfOpenDescriptors(), before);
}

TEST_F(ReopenableFileTest, AFileInUseIsNotClosedWhileOthersOpenPastTheLimit) {
  auto limit = std::make_shared<OpenFileLimit>(1);
  ReopenableFile pinned = Create("pinned", files_, limit);
  {
    const ReopenableFile::Use use = pinned.operator->();
    std::vector<ReopenableFile> others;
    for (int i = 0; i < 4; ++i) others.push_back(Create("other-" + std::to_string(i), files_, limit));
    EXPECT_TRUE(pinned.IsOpen());
    use->Write(0, 3, "abc", FileIoOrigin::Start);
  }
  // Free again: the next open past the limit may close it.
  ReopenableFile late = Create("late", files_, limit);
  EXPECT_FALSE(pinned.IsOpen());
  EXPECT_EQ(ReadAll(pinned), "abc");
  // Two uses alive in one expression: the open of one cannot close the other.
  EXPECT_EQ(pinned->GetSize() + late->GetSize(), 3u);
}

// Threads working on their own files close each other's: each file still
// holds exactly what its thread appended, and the count ends consistent.
TEST_F(ReopenableFileTest, ThreadsClosingEachOthersIdleFilesLoseNoAppend) {
  constexpr int kThreads = 4;
  constexpr int kFilesEach = 6;
  constexpr int kRounds = 30;
  auto limit = std::make_shared<OpenFileLimit>(3);
  std::vector<std::vector<ReopenableFile>> files(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int f = 0; f < kFilesEach; ++f) {
      files[t].push_back(Create("t" + std::to_string(t) + "-" + std::to_string(f), files_, limit));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (auto& file : files[t]) Append(file, std::string(1, static_cast<char>('a' + round % 26)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::string expected;
  for (int round = 0; round < kRounds; ++round) expected += static_cast<char>('a' + round % 26);
  size_t open = 0;
  for (const auto& own : files) {
    for (const auto& file : own) {
      EXPECT_EQ(ReadAll(file), expected);
    }
  }
  for (const auto& own : files) {
    for (const auto& file : own) open += file.IsOpen() ? 1 : 0;
  }
  EXPECT_EQ(open, limit->OpenCount());
  EXPECT_LE(open, 3u);
}

TEST_F(ReopenableFileTest, ClosingForIdlenessSyncsWhatWasWritten) {
  auto faulty = std::make_shared<QorTest::FaultInjectingFileFactory>();
  auto limit = std::make_shared<OpenFileLimit>(1);
  ReopenableFile written = Create("written", faulty, limit);
  Append(written, "durable bytes");
  ReopenableFile next = Create("next", faulty, limit);
  ASSERT_FALSE(written.IsOpen());
  faulty->SimulateCrash();
  EXPECT_EQ(QorTest::ReadWholeFile(directory_.Path() / "written"), "durable bytes");
}

TEST_F(ReopenableFileTest, AnIdleCloseWhoseSyncFailsFailsTheFileForGood) {
  auto faulty = std::make_shared<QorTest::FaultInjectingFileFactory>();
  auto limit = std::make_shared<OpenFileLimit>(1);
  ReopenableFile failing = Create("failing", faulty, limit);
  Append(failing, "maybe lost");
  faulty->InjectFault({.operation = QorTest::FileFault::Close, .pathPart = "failing"});
  ReopenableFile next = Create("next", faulty, limit);
  EXPECT_FALSE(failing.IsOpen());
  // A new descriptor's sync would not report the lost bytes: every use fails.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      static_cast<void>(failing->GetSize());
      ADD_FAILURE() << "a file whose idle close failed was used again";
    } catch (const QorMisc::FilesystemException& e) {
      EXPECT_NE(std::string(e.what()).find("Injected"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(failing.IsOpen());
  Append(next, "fine");
  EXPECT_EQ(ReadAll(next), "fine");
}

}  // namespace ReopenableFileTestNames
