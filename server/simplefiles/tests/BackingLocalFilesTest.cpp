// Backed simple files ("SimpleFilesLocationType" 2): local working copies
// filled at the first open, written back when the last opener goes, and
// written back at the next start when a run ended first. The external files
// are local files here, through the harness's second factory.
#include "server/simplefiles/tests/SimpleFileTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyncPoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace BackingLocalFilesTestNames {

namespace fs = std::filesystem;
using QorMisc::Filesystem::FileIoOrigin;
using QorTest::FaultRule;
using QorTest::FileFault;
using QorTest::LogCapture;
using QorTest::ReadWholeFile;
using QorTest::SimpleFilesHarness;
using QorTest::WriteWholeFile;

constexpr uint32_t kBackedType = 2;

template <typename Call>
uint64_t CodeOf(Call&& call) {
  try {
    call();
  } catch (const QorMisc::QorException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

void Write(QorCore::SimpleFileService& service, const std::string& path, uint64_t offset, const std::string& text) {
  ASSERT_EQ(service.WriteSimpleFile(text.data(), path, offset, static_cast<uint32_t>(text.size()), FileIoOrigin::Start),
            0u);
}

std::string Read(QorCore::SimpleFileService& service, const std::string& path, uint64_t offset, uint32_t size) {
  std::string text(size, '\0');
  EXPECT_EQ(service.ReadSimpleFile(text.data(), path, offset, size, FileIoOrigin::Start), 0u);
  return text;
}

TEST(BackingLocalFilesTest, ACreatedFileGoesOutAtItsLastCloseAndItsWorkingCopyGoes) {
  SimpleFilesHarness harness(kBackedType);
  auto& service = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1);
  const uint64_t id = service.CreateSimpleFileWithBackingLocalFile(4, caller);
  const std::string path = service.GetSimpleFilePath(id);
  EXPECT_TRUE(fs::exists(harness.LocalPathOf("1")));
  EXPECT_FALSE(fs::exists(path));
  Write(service, path, 0, "backed data");
  service.CloseSimpleFile(path, caller);
  EXPECT_EQ(ReadWholeFile(path), "backed data");
  EXPECT_FALSE(fs::exists(harness.LocalPathOf("1")));
  // A create never makes a copy that would be written over an existing
  // external file.
  WriteWholeFile(harness.PathOf("2"), "two");
  EXPECT_EQ(service.CreateSimpleFileWithBackingLocalFile(0, caller), 3u);
  EXPECT_EQ(ReadWholeFile(harness.PathOf("2")), "two");
  EXPECT_FALSE(fs::exists(harness.LocalPathOf("2")));
}

TEST(BackingLocalFilesTest, ACreatedFileLeftEmptyStillGoesOutWhenItsLastOpenerGoes) {
  // Nothing was written to it, but the create made it: it must be there
  // afterwards, as registered, and last a power loss.
  for (const bool byClose : {true, false}) {
    SCOPED_TRACE(byClose ? "by a close" : "by the end of its session");
    SimpleFilesHarness harness(kBackedType, 1, QorTest::DirectoryEntries::DurableAfterSync);
    auto& service = harness.Start();
    const auto caller = SimpleFilesHarness::Caller(1, 10);
    const std::string path = service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, caller));
    if (byClose) {
      service.CloseSimpleFile(path, caller);
    } else {
      service.HandleConnectionFinished(caller.SessionId);
    }
    EXPECT_FALSE(fs::exists(harness.LocalPathOf("1")));
    harness.Files().SimulateCrash();
    EXPECT_TRUE(service.SimpleFileExists(path));
    EXPECT_EQ(harness.RegisteredNames(), std::vector<std::string>{path});
    service.OpenSimpleFileWithBackingLocalFile(path, caller);
    EXPECT_EQ(service.GetSimpleFileSize(path), 0u);
    service.CloseSimpleFile(path, caller);
  }
}

TEST(BackingLocalFilesTest, AWrittenBackCopyDoesNotComeBackAfterAPowerLossOverLaterChanges) {
  // A start writes every working copy it finds over its external file: one
  // whose removal a power loss undid would put back what a later flush
  // replaced.
  SimpleFilesHarness harness(kBackedType, 1, QorTest::DirectoryEntries::DurableAfterSync);
  auto& service = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1);
  const std::string path = harness.PathOf("5");
  WriteWholeFile(path, "old");
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  Write(service, path, 0, "new");
  // Also makes the working copy's name durable.
  service.FlushSimpleFile(path);
  service.CloseSimpleFile(path, caller);
  ASSERT_EQ(ReadWholeFile(path), "new");

  service.OpenSimpleFile(path, caller);
  Write(service, path, 0, "newer");
  service.FlushSimpleFile(path);
  service.CloseSimpleFile(path, caller);

  harness.LocalFiles().SimulateCrash();
  harness.Files().SimulateCrash();
  harness.Stop(false);
  harness.Start();
  EXPECT_EQ(ReadWholeFile(path), "newer");
  EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
}

TEST(BackingLocalFilesTest, AnOpenWorksOnACopyAndOnlyChangesAreWrittenBack) {
  SimpleFilesHarness harness(kBackedType);
  auto& service = harness.Start();
  const std::string path = harness.PathOf("7");
  WriteWholeFile(path, "0123456789");
  const auto caller = SimpleFilesHarness::Caller(1);

  // Read only: the external file is left as it is, even when it changed
  // meanwhile; the working copy goes all the same.
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  EXPECT_EQ(ReadWholeFile(harness.LocalPathOf("7")), "0123456789");
  EXPECT_EQ(Read(service, path, 2, 3), "234");
  WriteWholeFile(path, "abcdefghij");
  service.CloseSimpleFile(path, caller);
  EXPECT_EQ(ReadWholeFile(path), "abcdefghij");
  EXPECT_FALSE(fs::exists(harness.LocalPathOf("7")));

  // A file made shorter leaves no stale tail.
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  service.SetSimpleFileSize(path, 4);
  Write(service, path, 0, "AB");
  service.CloseSimpleFile(path, caller);
  EXPECT_EQ(ReadWholeFile(path), "ABcd");

  // The backing choice of the first opener holds while the file is open.
  service.OpenSimpleFile(path, caller);
  EXPECT_EQ(CodeOf([&] { service.OpenSimpleFileWithBackingLocalFile(path, caller); }),
            uint64_t{QorDataStructs::QorSimpleFileCurrentlyOpen});
  service.CloseSimpleFile(path, caller);
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  EXPECT_EQ(CodeOf([&] { service.OpenSimpleFile(path, caller); }),
            uint64_t{QorDataStructs::QorSimpleFileCurrentlyOpen});
  // Renaming would write the copy back under the old name.
  EXPECT_EQ(service.RenameSimpleFile(path, harness.PathOf("8")), QorDataStructs::QorSimpleFileCurrentlyOpen);
  service.CloseSimpleFile(path, caller);
}

TEST(BackingLocalFilesTest, WorkingCopiesLeftByAStopGoOutAtTheNextStart) {
  SimpleFilesHarness harness(kBackedType);
  auto& first = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1);
  const std::string written = first.GetSimpleFilePath(first.CreateSimpleFileWithBackingLocalFile(0, caller));
  Write(first, written, 0, "not yet out");
  WriteWholeFile(harness.PathOf("5"), "five");
  first.OpenSimpleFileWithBackingLocalFile(harness.PathOf("5"), caller);
  harness.Stop(true);
  ASSERT_TRUE(fs::exists(harness.LocalPathOf("1")));

  LogCapture log;
  auto& second = harness.Start();
  const auto records = log.Records();
  EXPECT_EQ(LogCapture::Find(records, "2 uncommitted simple files has been found").size(), 1u);
  // Leftovers mean the saved counter may lag: it comes from the names.
  EXPECT_EQ(LogCapture::Find(records, "Restored current simple file id (5).").size(), 1u);
  EXPECT_EQ(ReadWholeFile(written), "not yet out");
  EXPECT_EQ(ReadWholeFile(harness.PathOf("5")), "five");
  EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
  EXPECT_EQ(second.CreateSimpleFile(0), 6u);
}

TEST(BackingLocalFilesTest, TheEndOfASessionWritesBackWhatItsOpenersLeft) {
  SimpleFilesHarness harness(kBackedType);
  auto& service = harness.Start();
  const auto remote = SimpleFilesHarness::Caller(3, 30);
  const std::string path = service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, remote));
  Write(service, path, 0, "acknowledged");
  service.HandleConnectionFinished(remote.SessionId);
  EXPECT_EQ(ReadWholeFile(path), "acknowledged");
  EXPECT_FALSE(fs::exists(harness.LocalPathOf("1")));
  EXPECT_EQ(CodeOf([&] { service.GetSimpleFileSize(path); }), uint64_t{QorDataStructs::QorSimpleFileNotOpen});
}

TEST(BackingLocalFilesTest, AFailedWriteBackKeepsTheCopyForTheNextOpen) {
  SimpleFilesHarness harness(kBackedType);
  auto& service = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1);
  const std::string path = harness.PathOf("9");
  WriteWholeFile(path, "old");
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  Write(service, path, 0, "new");
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Write, .pathPart = "simple/9"});
  EXPECT_EQ(CodeOf([&] { service.CloseSimpleFile(path, caller); }), uint64_t{QorDataStructs::QorFilesystemError});
  EXPECT_EQ(CodeOf([&] { service.GetSimpleFileSize(path); }), uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  EXPECT_EQ(ReadWholeFile(harness.LocalPathOf("9")), "new");

  // The next open writes the acknowledged change out before it copies in.
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  EXPECT_EQ(ReadWholeFile(path), "new");
  EXPECT_EQ(Read(service, path, 0, 3), "new");
  service.CloseSimpleFile(path, caller);

  // A delete takes a leftover copy with the file, so that no start brings it
  // back.
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  Write(service, path, 0, "gone");
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Write, .pathPart = "simple/9"});
  EXPECT_NE(CodeOf([&] { service.CloseSimpleFile(path, caller); }), 0u);
  service.DeleteSimpleFile(path);
  EXPECT_FALSE(fs::exists(harness.LocalPathOf("9")));
  EXPECT_FALSE(fs::exists(path));
}

TEST(BackingLocalFilesTest, AWrittenBackFileIsFoundAfterAPowerLossWhateverMadeItsName) {
  // A write-back removes the working copy, the only other copy, durably:
  // the external file's name must be durable by then too, also when that
  // name was made unsynced by an earlier write-back that failed (written out
  // by the next open or the next start) or by a run that ended before a
  // flush of the file.
  enum class Made { FailedWriteBackThenOpen, FailedWriteBackThenStart, CreateBeforeARestart };
  for (const Made made : {Made::FailedWriteBackThenOpen, Made::FailedWriteBackThenStart, Made::CreateBeforeARestart}) {
    SCOPED_TRACE(static_cast<int>(made));
    SimpleFilesHarness harness(kBackedType, 1, QorTest::DirectoryEntries::DurableAfterSync);
    auto& service = harness.Start();
    const auto caller = SimpleFilesHarness::Caller(1);
    std::string path;
    if (made == Made::CreateBeforeARestart) {
      path = service.CreateSimpleFileNamed(harness.PathOf("named"), 0);
      harness.Stop(false);
      harness.Start();
      harness.Service().OpenSimpleFileWithBackingLocalFile(path, caller);
      Write(harness.Service(), path, 0, "kept");
      harness.Service().CloseSimpleFile(path, caller);
    } else {
      path = service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, caller));
      Write(service, path, 0, "kept");
      harness.Files().InjectFault(FaultRule{.operation = FileFault::Flush, .pathPart = "simple/1"});
      ASSERT_EQ(CodeOf([&] { service.CloseSimpleFile(path, caller); }), uint64_t{QorDataStructs::QorFilesystemError});
      ASSERT_TRUE(fs::exists(path));
      if (made == Made::FailedWriteBackThenStart) {
        harness.Stop(false);
        harness.Start();
      } else {
        service.OpenSimpleFileWithBackingLocalFile(path, caller);
        service.CloseSimpleFile(path, caller);
      }
    }
    ASSERT_TRUE(fs::is_empty(harness.LocalLocation()));

    harness.LocalFiles().SimulateCrash();
    harness.Files().SimulateCrash();
    harness.Stop(false);
    harness.Start();
    EXPECT_TRUE(fs::exists(path) && ReadWholeFile(path) == "kept");
  }
}

TEST(BackingLocalFilesTest, ARenameTakesTheChangesAFailedWriteBackLeftAlong) {
  // The copy a failed write-back left holds acknowledged writes: a rename
  // that moved the external file without them would lose them, and the copy
  // would bring the old name back at the next open or start.
  for (const bool created : {false, true}) {
    SCOPED_TRACE(created);
    SimpleFilesHarness harness(kBackedType);
    auto& service = harness.Start();
    const auto caller = SimpleFilesHarness::Caller(1);
    std::string path = harness.PathOf("9");
    if (created) {
      path = service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, caller));
    } else {
      WriteWholeFile(path, "old");
      service.OpenSimpleFileWithBackingLocalFile(path, caller);
    }
    Write(service, path, 0, "new");
    harness.Files().InjectFault(FaultRule{.operation = FileFault::Open, .pathPart = path});
    ASSERT_NE(CodeOf([&] { service.CloseSimpleFile(path, caller); }), 0u);

    // A write-out that fails is the rename's failure: nothing moves, and the
    // copy stays for the next try.
    const std::string moved = harness.PathOf("moved");
    harness.Files().InjectFault(FaultRule{.operation = FileFault::Open, .pathPart = path});
    EXPECT_EQ(service.RenameSimpleFile(path, moved), QorDataStructs::QorFilesystemError);
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_TRUE(fs::exists(harness.LocalPathOf(fs::path(path).filename())));
    EXPECT_TRUE(service.SimpleFileExists(path));

    EXPECT_EQ(service.RenameSimpleFile(path, moved), QorDataStructs::QorNoError);
    EXPECT_FALSE(fs::exists(path));
    harness.Stop(false);
    harness.Start();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(moved) && ReadWholeFile(moved) == "new");
    EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
  }
}

TEST(BackingLocalFilesTest, APowerLossAfterARenameWroteALeftCopyOutLosesNoWrite) {
  // The rename writes the copy out durably before the move: a power loss
  // after a move that failed, or after one that went through, finds the
  // acknowledged writes under one name, and no copy to bring back the other.
  for (const bool moveFails : {true, false}) {
    SCOPED_TRACE(moveFails);
    SimpleFilesHarness harness(kBackedType, 1, QorTest::DirectoryEntries::DurableAfterSync);
    auto& service = harness.Start();
    const auto caller = SimpleFilesHarness::Caller(1);
    const std::string path = service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, caller));
    Write(service, path, 0, "new");
    service.FlushSimpleFile(path);
    harness.Files().InjectFault(FaultRule{.operation = FileFault::Open, .pathPart = "simple/1"});
    ASSERT_NE(CodeOf([&] { service.CloseSimpleFile(path, caller); }), 0u);

    const std::string moved = harness.PathOf("moved");
    if (moveFails) harness.Files().InjectFault(FaultRule{.operation = FileFault::Rename, .pathPart = "moved"});
    EXPECT_EQ(service.RenameSimpleFile(path, moved) == QorDataStructs::QorNoError, !moveFails);
    harness.LocalFiles().SimulateCrash();
    harness.Files().SimulateCrash();
    harness.Stop(false);
    harness.Start();
    const std::string& kept = moveFails ? path : moved;
    const std::string& gone = moveFails ? moved : path;
    EXPECT_TRUE(fs::exists(kept) && ReadWholeFile(kept) == "new");
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
  }
}

TEST(BackingLocalFilesTest, ALeftCopyIsFoundUnderEverySpellingOfItsFilesPath) {
  // Created with backing and never out: the working copy is the only copy.
  // Any spelling of the file's path must find it, or a delete under one
  // leaves the copy, which brings the deleted file back at the next start.
  for (const std::string spelling : {"/./simple/1", "//simple/1", "/simple/./1", "/simple//1"}) {
    SCOPED_TRACE(spelling);
    SimpleFilesHarness harness(kBackedType);
    auto& service = harness.Start();
    const auto caller = SimpleFilesHarness::Caller(1);
    const std::string path = service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, caller));
    Write(service, path, 0, "first");
    harness.Files().InjectFault(FaultRule{.operation = FileFault::Open, .pathPart = "simple/1"});
    ASSERT_NE(CodeOf([&] { service.CloseSimpleFile(path, caller); }), 0u);
    const std::string alias = fs::path(harness.Location()).parent_path().string() + spelling;

    EXPECT_TRUE(service.SimpleFileExists(alias));
    service.DeleteSimpleFile(alias);
    EXPECT_FALSE(service.SimpleFileExists(path));
    harness.Stop(false);
    harness.Start();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
  }
}

TEST(BackingLocalFilesTest, ASpellingWithATrailingSeparatorTakesNoLeftCopyAlong) {
  // "d/9/" names no file: the file system finds none there and a delete of it
  // removes neither the file nor its row. The copy a failed write-back left
  // holds the file's acknowledged change and must not go with such a delete
  // either, or the file stays with its old contents.
  SimpleFilesHarness harness(kBackedType);
  auto& service = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1);
  const std::string path = harness.PathOf("9");
  WriteWholeFile(path, "old");
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  Write(service, path, 0, "new");
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Write, .pathPart = "simple/9"});
  ASSERT_NE(CodeOf([&] { service.CloseSimpleFile(path, caller); }), 0u);

  for (const std::string& spelling : {path + "/", path + "/."}) {
    SCOPED_TRACE(spelling);
    EXPECT_FALSE(service.SimpleFileExists(spelling));
    service.DeleteSimpleFile(spelling);
    EXPECT_EQ(ReadWholeFile(harness.LocalPathOf("9")), "new");
  }
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  EXPECT_EQ(Read(service, path, 0, 3), "new");
  service.CloseSimpleFile(path, caller);
  EXPECT_EQ(ReadWholeFile(path), "new");
}

TEST(BackingLocalFilesTest, ACreateOrARenameOntoATrailingSeparatorSpellingMakesNothingInTheLeftCopysWay) {
  // "simple/1/" names no file. Making one there would make the directory
  // "simple/1" first, where the only copy of a file whose first write-back
  // failed has to go: the copy could never go out, and the next start,
  // which writes it out, would fail.
  for (const bool rename : {false, true}) {
    for (const std::string suffix : {"/", "/."}) {
      SCOPED_TRACE(suffix + (rename ? " rename" : " create"));
      SimpleFilesHarness harness(kBackedType);
      auto& service = harness.Start();
      const auto caller = SimpleFilesHarness::Caller(1);
      const std::string path = service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, caller));
      Write(service, path, 0, "first");
      harness.Files().InjectFault(FaultRule{.operation = FileFault::Open, .pathPart = "simple/1"});
      ASSERT_NE(CodeOf([&] { service.CloseSimpleFile(path, caller); }), 0u);
      const std::string other = service.CreateSimpleFileNamed(harness.PathOf("other"), 0);
      service.CloseSimpleFile(other);

      const std::string alias = path + suffix;
      if (rename) {
        EXPECT_EQ(service.RenameSimpleFile(other, alias), QorDataStructs::QorInvalidParameter);
        EXPECT_TRUE(fs::exists(other));
      } else {
        EXPECT_EQ(CodeOf([&] { service.CreateSimpleFileNamed(alias, 0); }),
                  uint64_t{QorDataStructs::QorInvalidParameter});
      }
      EXPECT_FALSE(fs::exists(path));
      EXPECT_THAT(harness.RegisteredNames(), testing::UnorderedElementsAre(path, other));
      harness.Stop(false);
      harness.Start();
      EXPECT_EQ(ReadWholeFile(path), "first");
    }
  }
}

TEST(BackingLocalFilesTest, AnOpenWithBackingOfATrailingSeparatorSpellingSaysThePathNamesNoFile) {
  // "simple/1/" is in the simple-files location but names no file: the
  // refusal must say that, not send the user looking for a wrong location.
  SimpleFilesHarness harness(kBackedType);
  auto& service = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1);
  const std::string path = harness.PathOf("1");
  WriteWholeFile(path, "one");
  for (const std::string suffix : {"/", "/."}) {
    SCOPED_TRACE(suffix);
    try {
      service.OpenSimpleFileWithBackingLocalFile(path + suffix, caller);
      ADD_FAILURE() << "opened";
    } catch (const QorMisc::QorException& e) {
      EXPECT_EQ(e.GetErrorCode(), uint64_t{QorDataStructs::QorInvalidParameter});
      EXPECT_THAT(e.what(), testing::HasSubstr("names no file"));
    }
  }
  EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
}

TEST(BackingLocalFilesTest, OtherFilesGoOnWhileARenameWritesALeftCopyOut) {
  // Writing a left copy out copies the whole file to external storage, which
  // may be slow or hang: the other open files must not wait for it, and an
  // open of the renamed file comes after the move.
  SimpleFilesHarness harness(kBackedType);
  auto files = std::make_shared<QorTest::WriteGatedFiles>();
  harness.Services().SimpleFilesFileFactory = files;
  auto& service = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1);
  const std::string path = harness.PathOf("held");
  WriteWholeFile(path, "old");
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  Write(service, path, 0, "new");
  files->InjectFault(FaultRule{.operation = FileFault::Open, .pathPart = "simple/held"});
  ASSERT_NE(CodeOf([&] { service.CloseSimpleFile(path, caller); }), 0u);
  const std::string other = service.CreateSimpleFileNamed(harness.PathOf("other"), 5);

  auto& gate = files->TheGate();
  {
    std::lock_guard lock(gate.Mutex);
    gate.Shut = true;
    gate.Entered = false;
  }
  const std::string moved = harness.PathOf("moved");
  auto renamed = std::async(std::launch::async, [&] { return service.RenameSimpleFile(path, moved); });
  {
    std::unique_lock lock(gate.Mutex);
    gate.Changed.wait(lock, [&] { return gate.Entered; });
  }
  std::atomic<bool> sized{false};
  auto sizing = std::async(std::launch::async, [&] {
    const uint64_t size = service.GetSimpleFileSize(other);
    sized = true;
    return size;
  });
  EXPECT_TRUE(QorTest::Eventually([&] { return sized.load(); })) << "another file waited for the write-out";
  std::atomic<bool> opened{false};
  auto opening = std::async(std::launch::async, [&] {
    const uint64_t code = CodeOf([&] { service.OpenSimpleFile(path); });
    opened = true;
    return code;
  });
  {
    std::lock_guard lock(gate.Mutex);
    gate.Shut = false;
    gate.Changed.notify_all();
  }
  EXPECT_EQ(renamed.get(), QorDataStructs::QorNoError);
  EXPECT_EQ(sizing.get(), 5u);
  // The open waits for the held name and then finds the file moved, unless
  // it came only after the write-out let the name go and before the move
  // took it: then it opened the file before the rename, which moves it open.
  const uint64_t openCode = opening.get();
  EXPECT_TRUE(openCode == QorDataStructs::QorSimpleFileDoesNotExist || openCode == QorDataStructs::QorNoError)
      << openCode;
  EXPECT_EQ(ReadWholeFile(moved), "new");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
  service.CloseSimpleFile(other);
}

// Working copies whose factory runs a test's hook once, on the thread that
// found a copy whose path holds `pathPart` there, just after it found it.
class LocalFilesFoundHook final : public QorTest::FaultInjectingFileFactory {
 public:
  std::string pathPart;
  std::function<void()> hook;

  bool FileExists(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override {
    const bool found = FaultInjectingFileFactory::FileExists(path, session);
    if (found && hook && path.find(pathPart) != std::string::npos) std::exchange(hook, nullptr)();
    return found;
  }
};

TEST(BackingLocalFilesTest, ARenameStillMovesAFileWhoseLeftCopyAnOpenWroteOutBeforeTheRenameHeldItsName) {
  // The rename finds the copy before it holds the old name: an open and close
  // of the file in between write the copy out and remove it. The file, with
  // the copy's writes, is then where it should be, and the rename has nothing
  // left to write out: it must move the file, not fail on the copy it found.
  for (const bool backedOpen : {false, true}) {
    SCOPED_TRACE(backedOpen ? "open with backing" : "open without backing");
    SimpleFilesHarness harness(kBackedType);
    auto local = std::make_shared<LocalFilesFoundHook>();
    harness.Services().LocalFileFactory = local;
    auto& service = harness.Start();
    const auto caller = SimpleFilesHarness::Caller(1);
    const std::string path = service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, caller));
    Write(service, path, 0, "first");
    harness.Files().InjectFault(FaultRule{.operation = FileFault::Open, .pathPart = "simple/1"});
    ASSERT_NE(CodeOf([&] { service.CloseSimpleFile(path, caller); }), 0u);
    ASSERT_TRUE(fs::exists(harness.LocalPathOf("1")));

    local->pathPart = "local/1";
    local->hook = [&] {
      if (backedOpen) {
        service.OpenSimpleFileWithBackingLocalFile(path, caller);
        service.CloseSimpleFile(path, caller);
      } else {
        service.OpenSimpleFile(path);
        service.CloseSimpleFile(path);
      }
    };
    const std::string moved = harness.PathOf("moved");
    EXPECT_EQ(service.RenameSimpleFile(path, moved), QorDataStructs::QorNoError);
    EXPECT_FALSE(local->hook) << "the rename never looked for the copy";
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(moved) && ReadWholeFile(moved) == "first");
    EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
    EXPECT_THAT(harness.RegisteredNames(), testing::ElementsAre(moved));
  }
}

TEST(BackingLocalFilesTest, AnOpenWithoutBackingWritesALeftCopyOutFirst) {
  // The copy a failed write-back left holds acknowledged writes: an open
  // without backing must neither miss them nor have its own changes written
  // over by the copy at the next start.
  SimpleFilesHarness harness(kBackedType);
  auto& service = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1);
  const std::string path = harness.PathOf("9");
  WriteWholeFile(path, "old");
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  Write(service, path, 0, "new");
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Write, .pathPart = "simple/9"});
  ASSERT_NE(CodeOf([&] { service.CloseSimpleFile(path, caller); }), 0u);

  service.OpenSimpleFile(path, caller);
  EXPECT_EQ(Read(service, path, 0, 3), "new");
  Write(service, path, 3, "er");
  service.FlushSimpleFile(path);
  service.CloseSimpleFile(path, caller);
  harness.Stop(false);
  harness.Start();
  EXPECT_EQ(ReadWholeFile(path), "newer");
  EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
}

TEST(BackingLocalFilesTest, AFileWhoseFirstWriteBackFailedIsStillThereForOpensAndCreates) {
  // Created with backing and never out: its working copy is the only copy
  // of what its writes were acknowledged for. An open finds it there, and a
  // create of its name, or a rename onto it, finds the name taken rather
  // than make a file the copy would be written over at the next start.
  enum class Then { OpenBacked, OpenPlain, Create, RenameOnto };
  for (const Then then : {Then::OpenBacked, Then::OpenPlain, Then::Create, Then::RenameOnto}) {
    SCOPED_TRACE(static_cast<int>(then));
    SimpleFilesHarness harness(kBackedType);
    auto& service = harness.Start();
    const auto caller = SimpleFilesHarness::Caller(1);
    const std::string path = service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, caller));
    Write(service, path, 0, "first");
    harness.Files().InjectFault(FaultRule{.operation = FileFault::Open, .pathPart = "simple/1"});
    ASSERT_EQ(CodeOf([&] { service.CloseSimpleFile(path, caller); }), uint64_t{QorDataStructs::QorFilesystemError});
    ASSERT_FALSE(fs::exists(path));
    // Its existence is answered as the open and the create find it.
    EXPECT_TRUE(service.SimpleFileExists(path));

    if (then == Then::Create) {
      const uint64_t created = CodeOf([&] { service.CreateSimpleFileNamed(path, 0, caller); });
      EXPECT_EQ(created, uint64_t{QorDataStructs::QorSimpleFileExists});
      if (created == 0) {
        Write(service, path, 0, "other");
        service.CloseSimpleFile(path, caller);
      }
    } else if (then == Then::RenameOnto) {
      const std::string other = service.CreateSimpleFileNamed(harness.PathOf("other"), 0, caller);
      Write(service, other, 0, "other");
      service.CloseSimpleFile(other, caller);
      EXPECT_EQ(service.RenameSimpleFile(other, path), QorDataStructs::QorSimpleFileExists);
      EXPECT_TRUE(fs::exists(other) && ReadWholeFile(other) == "other");
    } else {
      const uint64_t opened = CodeOf([&] {
        if (then == Then::OpenBacked) {
          service.OpenSimpleFileWithBackingLocalFile(path, caller);
        } else {
          service.OpenSimpleFile(path, caller);
        }
      });
      EXPECT_EQ(opened, 0u);
      if (opened != 0) continue;
      EXPECT_EQ(Read(service, path, 0, 5), "first");
      Write(service, path, 5, "+");
      service.CloseSimpleFile(path, caller);
      EXPECT_EQ(ReadWholeFile(path), "first+");
    }
    harness.Stop(false);
    harness.Start();
    const bool untouched = then == Then::Create || then == Then::RenameOnto;
    EXPECT_EQ(ReadWholeFile(path), untouched ? "first" : "first+");
    EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
  }
}

// A create whose check of the external name is denied must not take the
// name: the working copy it would make is written over the existing file by
// the first write-back that is let through (here the next start's).
TEST(BackingLocalFilesTest, ACreateThatCannotSeeTheExternalNameTakesNothing) {
  const auto scenario = [] {
    const auto require = [](bool holds, const char* what) {
      if (!holds) throw std::runtime_error(what);
    };
    SimpleFilesHarness harness(kBackedType);
    auto& service = harness.Start();
    const auto caller = SimpleFilesHarness::Caller(1);
    service.CloseSimpleFile(service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, caller)), caller);
    WriteWholeFile(harness.PathOf("2"), "two");
    require(::chmod(harness.Location().c_str(), 0) == 0, "chmod");
    uint64_t id = 0;
    const uint64_t code = CodeOf([&] { id = service.CreateSimpleFileWithBackingLocalFile(0, caller); });
    if (code == 0) {
      const std::string text = "new";
      service.WriteSimpleFile(text.data(), service.GetSimpleFilePath(id), 0, 3, FileIoOrigin::Start);
      CodeOf([&] { service.CloseSimpleFile(service.GetSimpleFilePath(id), caller); });
    }
    require(::chmod(harness.Location().c_str(), 0755) == 0, "chmod back");
    harness.Stop(true);
    harness.Start();
    require(ReadWholeFile(harness.PathOf("2")) == "two", "the existing file was written over");
    require(code == QorDataStructs::QorFilesystemError, "the create did not fail with the access error");
    require(!fs::exists(harness.LocalPathOf("2")), "a working copy was left");
  };
  if (::geteuid() != 0) {
    EXPECT_NO_THROW(scenario());
    return;
  }
  // Root is never denied: run as an unprivileged user in a child process.
  const auto result = QorTest::RunInChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) throw std::runtime_error("cannot drop privileges");
    try {
      scenario();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      throw;
    }
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0);
}

// A write or resize that took the working copy before the last opener went
// ends well and goes out with the write-back: a write-back that took the
// copy away under it would leave an acknowledged change nowhere.
TEST(BackingLocalFilesTest, AWriteInFlightAtTheLastCloseGoesOutWithTheWriteBack) {
  enum class Change { Write, ChunkedWrite, Resize };
  struct Case {
    const char* name;
    Change change;
    bool bySessionEnd;
  };
  for (const Case& entry : {Case{"a write, then a close", Change::Write, false},
                            Case{"a chunked write, then the end of the session", Change::ChunkedWrite, true},
                            Case{"a resize, then a close", Change::Resize, false}}) {
    SCOPED_TRACE(entry.name);
    SimpleFilesHarness harness(kBackedType);
    auto files = std::make_shared<QorTest::WriteGatedFiles>();
    harness.Services().LocalFileFactory = files;
    auto& service = harness.Start();
    const std::string path = harness.PathOf("held");
    WriteWholeFile(path, "old content.");
    const auto caller = SimpleFilesHarness::Caller(1, 10);
    service.OpenSimpleFileWithBackingLocalFile(path, caller);
    auto& gate = files->TheGate();
    {
      // Filling the working copy went through the gate already.
      std::lock_guard lock(gate.Mutex);
      gate.Shut = true;
      gate.Entered = false;
    }
    const std::string text = "acknowledged";
    // A resize shrinks the old content to its first word.
    const std::string expected = entry.change == Change::Resize ? std::string("old") : text;
    auto written = std::async(std::launch::async, [&] {
      switch (entry.change) {
        case Change::Write:
          return service.WriteSimpleFile(text.data(), path, 0, static_cast<uint32_t>(text.size()), FileIoOrigin::Start);
        case Change::ChunkedWrite: {
          const std::vector<QorCore::SimpleFileChunk> chunks{{.Offset = 0, .Size = text.size()}};
          return service.WriteSimpleFileChunked(text.data(), chunks, path);
        }
        case Change::Resize:
          return static_cast<QorDataStructs::QorErrorCodes>(
              CodeOf([&] { service.SetSimpleFileSize(path, expected.size()); }));
      }
      return QorDataStructs::QorGenericError;
    });
    {
      std::unique_lock lock(gate.Mutex);
      gate.Changed.wait(lock, [&] { return gate.Entered; });
    }
    QorTest::SyncPoints points;
    points.Arm("SimpleFileService::CloseWaitsForWrites");
    std::atomic<bool> closed{false};
    auto closing = std::async(std::launch::async, [&] {
      const uint64_t code = CodeOf([&] {
        if (entry.bySessionEnd) {
          service.HandleConnectionFinished(caller.SessionId);
        } else {
          service.CloseSimpleFile(path, caller);
        }
      });
      closed = true;
      return code;
    });
    // The close either ends or waits for the write.
    EXPECT_TRUE(QorTest::Eventually(
        [&] { return closed.load() || points.Hits("SimpleFileService::CloseWaitsForWrites") > 0; }));
    {
      std::lock_guard lock(gate.Mutex);
      gate.Shut = false;
      gate.Changed.notify_all();
    }
    // The change took the working copy while the file was open: the close
    // waits for it, so it ends well, and goes out.
    EXPECT_EQ(written.get(), QorDataStructs::QorNoError);
    EXPECT_EQ(closing.get(), 0u);
    EXPECT_EQ(ReadWholeFile(path), expected) << "an acknowledged change never went out";
    EXPECT_FALSE(fs::exists(harness.LocalPathOf("held")));
  }
}

TEST(BackingLocalFilesTest, AFailedCopyInLeavesTheFileClosedAndNoCopy) {
  SimpleFilesHarness harness(kBackedType);
  auto& service = harness.Start();
  const std::string path = harness.PathOf("4");
  WriteWholeFile(path, "four");
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Read, .pathPart = "simple/4"});
  LogCapture log;
  EXPECT_EQ(CodeOf([&] { service.OpenSimpleFileWithBackingLocalFile(path, SimpleFilesHarness::Caller(1)); }),
            uint64_t{QorDataStructs::QorFilesystemError});
  EXPECT_EQ(
      log.Find("Failed to populate file " + harness.LocalPathOf("4") + " from external storage. File will be deleted")
          .size(),
      1u);
  EXPECT_FALSE(fs::exists(harness.LocalPathOf("4")));
  EXPECT_EQ(CodeOf([&] { service.GetSimpleFileSize(path); }), uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  service.OpenSimpleFileWithBackingLocalFile(path, SimpleFilesHarness::Caller(1));
  EXPECT_EQ(Read(service, path, 0, 4), "four");
}

// Working copies whose directory is synced right before a copy whose path
// holds `part` is removed: another file's write-back may sync the directory
// at any time, and with it the name of a copy that is about to go.
class SyncedBeforeRemoval final : public QorTest::FaultInjectingFileFactory {
 public:
  explicit SyncedBeforeRemoval(std::string part)
      : FaultInjectingFileFactory(std::make_shared<QorMisc::Filesystem::FileFactory>(),
                                  QorTest::DirectoryEntries::DurableAfterSync),
        part_(std::move(part)) {}

  void RemoveFile(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override {
    if (path.find(part_) != std::string::npos) SyncDirectory(fs::path(path).parent_path().string(), session);
    FaultInjectingFileFactory::RemoveFile(path, session);
  }

 private:
  const std::string part_;
};

TEST(BackingLocalFilesTest, ACopyAFailedCopyInRemovedIsNotWrittenOverItsFileAfterAPowerLoss) {
  // A start writes every working copy it finds over its file: the copy a
  // failed copy-in left (empty, or part of the file) must not come back.
  // Failed opening the file, and reading it.
  struct Case {
    const char* name;
    FaultRule fault;
  };
  const Case cases[] = {
      {"open", FaultRule{.operation = FileFault::Open, .pathPart = "simple/4"}},
      {"read", FaultRule{.operation = FileFault::Read, .pathPart = "simple/4"}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    SimpleFilesHarness harness(kBackedType, 1, QorTest::DirectoryEntries::DurableAfterSync);
    const auto local = std::make_shared<SyncedBeforeRemoval>("local/4");
    harness.Services().LocalFileFactory = local;
    auto& service = harness.Start();
    const std::string path = harness.PathOf("4");
    WriteWholeFile(path, "four");
    harness.Files().InjectFault(entry.fault);
    EXPECT_NE(CodeOf([&] { service.OpenSimpleFileWithBackingLocalFile(path, SimpleFilesHarness::Caller(1)); }), 0u);

    local->SimulateCrash();
    harness.Files().SimulateCrash();
    harness.Files().ClearFaults();
    harness.Stop(false);
    harness.Start();
    EXPECT_EQ(ReadWholeFile(path), "four");
    EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
  }
}

TEST(BackingLocalFilesTest, ACreateThatFailedLeavesNoFileAfterAPowerLoss) {
  // The working copy a failed create removes must not come back for the
  // next start to write out as a file nobody created.
  SimpleFilesHarness harness(kBackedType, 1, QorTest::DirectoryEntries::DurableAfterSync);
  const auto local = std::make_shared<SyncedBeforeRemoval>("local/1");
  harness.Services().LocalFileFactory = local;
  auto& registry = harness.HookRegistry();
  registry.BeforeAdd = [](const std::string&) {
    throw QorMisc::InvalidOperationException("Injected registry failure", QorDataStructs::QorGenericError);
  };
  auto& service = harness.Start();
  EXPECT_NE(CodeOf([&] { service.CreateSimpleFileWithBackingLocalFile(0, SimpleFilesHarness::Caller(1)); }), 0u);
  registry.BeforeAdd = nullptr;

  local->SimulateCrash();
  harness.Files().SimulateCrash();
  harness.Stop(false);
  harness.Start();
  EXPECT_FALSE(fs::exists(harness.PathOf("1")));
  EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
}

TEST(BackingLocalFilesTest, WithLocationType1TheBackedOperationsAreThePlainOnes) {
  SimpleFilesHarness harness(1);
  auto& service = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1);
  const std::string path = service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, caller));
  EXPECT_TRUE(fs::exists(path));
  service.OpenSimpleFileWithBackingLocalFile(path, caller);
  service.OpenSimpleFile(path, caller);
  Write(service, path, 0, "plain");
  EXPECT_EQ(ReadWholeFile(path), "plain");
  EXPECT_TRUE(fs::is_empty(harness.LocalLocation()));
}

}  // namespace BackingLocalFilesTestNames
