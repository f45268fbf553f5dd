#include "server/foundation/files/DataFolderLock.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace DataFolderLockTestNames {

using QorMisc::Filesystem::DataFolderLock;

// The first line of the failure that taking the lock of `folder` gives, and
// its code; "" when the lock was taken.
std::pair<std::string, uint64_t> FailureToLock(const std::filesystem::path& folder) {
  try {
    DataFolderLock lock(folder);
    return {"", 0};
  } catch (const QorMisc::QorException& e) {
    const std::string text = e.what();
    return {text.substr(0, text.find('\n')), e.GetErrorCode()};
  }
}

TEST(DataFolderLockTest, OneHolderAtATimeAndTheOtherLeavesTheFolderAsItWas) {
  QorTest::TempDirectory directory;
  const auto folder = directory / "data";
  {
    DataFolderLock held(folder);  // made when missing
    EXPECT_EQ(held.GetFolder(), folder);
    const std::string lockFile = QorTest::ReadWholeFile(folder / DataFolderLock::LockFileName);
    EXPECT_EQ(lockFile, std::to_string(::getpid()) + "\n");

    // Another holder, even in this process, is refused by name, and the lock
    // file keeps the holder's id.
    const auto [message, code] = FailureToLock(folder);
    EXPECT_EQ(code, QorDataStructs::QorServiceAlreadyRunning);
    EXPECT_EQ(message, "The data folder " + folder.string() + " is in use by another storage server (process " +
                           std::to_string(::getpid()) + "); a data folder serves one server at a time");
    EXPECT_EQ(QorTest::ReadWholeFile(folder / DataFolderLock::LockFileName), lockFile);
  }
  // Released with its holder.
  EXPECT_EQ(FailureToLock(folder).first, "");
}

TEST(DataFolderLockTest, AProcessThatDiesReleasesItsFolder) {
  QorTest::TempDirectory directory;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    DataFolderLock held(directory.Path());
    [[maybe_unused]] const ssize_t written = ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_NE(FailureToLock(directory.Path()).first.find("(process " + std::to_string(child) + ")"), std::string::npos);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(FailureToLock(directory.Path()).first, "");
}

TEST(DataFolderLockTest, AFolderThatCannotBeMadeIsNamedWithTheReason) {
  QorTest::TempDirectory directory;
  QorTest::WriteWholeFile(directory / "file", "not a folder");
  const auto folder = directory / "file" / "data";
  const auto [message, code] = FailureToLock(folder);
  EXPECT_EQ(code, QorDataStructs::QorFilesystemError);
  EXPECT_EQ(message, "Making the data folder failed with " + std::to_string(ENOTDIR) + " for " + folder.string() +
                         ": Not a directory");
}

// A server's folders: names of one directory are locked once (a second lock
// of the same file in this process would refuse the server its own folder);
// a folder held by another stops the whole hold by name and role, and gives
// back the folders locked before it.
TEST(DataFolderLockTest, SeveralFoldersAreHeldTogetherAndNamesOfOneFolderOnce) {
  QorTest::TempDirectory directory;
  const auto data = directory / "data";
  const auto storage = directory / "storage";
  std::filesystem::create_directories(storage);
  std::filesystem::create_directory_symlink(storage, directory / "link");
  using Folder = DataFolderLock::Folder;
  {
    DataFolderLock held(std::vector<Folder>{{data, "data folder", {}},
                                            {storage, "storage folder", {}},
                                            {directory / "link", "storage folder", {}},
                                            {storage / ".." / "storage", "storage folder", {}},
                                            {data, "active datastores folder", {}},
                                            {directory / "made" / "here", "storage folder", {}}});
    EXPECT_EQ(held.GetFolder(), data);
    for (const auto& folder : {data, storage, directory / "made" / "here"}) {
      EXPECT_EQ(QorTest::ReadWholeFile(folder / DataFolderLock::LockFileName), std::to_string(::getpid()) + "\n");
      EXPECT_NE(FailureToLock(folder).first, "") << folder;
    }
  }
  for (const auto& folder : {data, storage, directory / "made" / "here"}) EXPECT_EQ(FailureToLock(folder).first, "");

  DataFolderLock other(storage);
  try {
    DataFolderLock refused(std::vector<Folder>{{data, "data folder", {}}, {directory / "link", "storage folder", {}}});
    ADD_FAILURE() << "a folder held by another was locked";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorServiceAlreadyRunning);
    const std::string text = e.what();
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "The storage folder " + (directory / "link").string() + " is in use by another storage server (process " +
                  std::to_string(::getpid()) + "); a storage folder serves one server at a time");
  }
  // The data folder locked before the refusal was given back.
  EXPECT_EQ(FailureToLock(data).first, "");
}

}  // namespace DataFolderLockTestNames
