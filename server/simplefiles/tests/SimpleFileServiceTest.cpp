// The simple file service's table of open files and its id counter: ids that
// survive restarts, openers counted per caller, the end of a remoting session,
// delete, rename, copy and listing.
#include "server/simplefiles/tests/SQLitePowerLoss.h"
#include "server/simplefiles/tests/SimpleFileTestSupport.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>

namespace SimpleFileServiceTestNames {

namespace fs = std::filesystem;
using QorCore::SimpleFileService;
using QorDataStructs::QorErrorCodes;
using QorTest::FaultRule;
using QorTest::FileFault;
using QorTest::LogCapture;
using QorTest::ReadWholeFile;
using QorTest::SimpleFilesHarness;
using QorTest::WriteWholeFile;
using testing::HasSubstr;

// The code and message of what `call` throws; code 0 when it returns.
template <typename Call>
std::pair<uint64_t, std::string> Failure(Call&& call) {
  try {
    call();
  } catch (const QorMisc::QorException& e) {
    return {e.GetErrorCode(), e.what()};
  }
  return {0, ""};
}

TEST(SimpleFileIdsTest, CountOnAfterACleanRestartAndFromTheNamesAfterAnyOther) {
  struct Case {
    const char* name;
    bool clean;
    bool deleteLast;                 // the last file made goes before the restart
    std::vector<std::string> files;  // in the simple-files location before the restart
    uint64_t nextId;
    const char* logged;
  };
  const Case cases[] = {
      {"clean restart", true, false, {}, 3, "Read persisted current simple file id (2) successfully."},
      {"dirty restart",
       false,
       false,
       {"5", "7", "12.x", "notanumber", "-3", "18446744073709551615"},
       13,
       "Restored current simple file id (12)."},
      {"clean restart, numbered files beyond the counter",
       true,
       false,
       {"3", "9"},
       10,
       "Read persisted current simple file id (2) successfully."},
      // A client may still hold the id of the deleted file: it must never
      // reach another one.
      {"dirty restart after the last file was deleted", false, true, {}, 3, "Restored current simple file id (2)."},
      {"clean restart after the last file was deleted",
       true,
       true,
       {},
       3,
       "Read persisted current simple file id (2) successfully."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimpleFilesHarness harness;
    auto& first = harness.Start();
    EXPECT_EQ(first.CreateSimpleFile(0), 1u);
    EXPECT_EQ(first.CreateSimpleFile(0), 2u);
    if (c.deleteLast) {
      first.CloseSimpleFile(harness.PathOf("2"));
      first.DeleteSimpleFile(harness.PathOf("2"));
    }
    harness.Stop(c.clean);
    for (const auto& name : c.files) WriteWholeFile(harness.PathOf(name), "x");
    LogCapture log;
    auto& second = harness.Start();
    // A create whose numbered file exists jumps past the largest number.
    EXPECT_EQ(second.CreateSimpleFile(0), c.nextId);
    EXPECT_EQ(log.Find(c.logged).size(), 1u);
    EXPECT_EQ(harness.Services().InstanceInfoProvider->ReadSimpleFileId(), c.nextId);
  }
}

TEST(SimpleFileIdsTest, NeverHandsOutZeroAndNeverWraps) {
  SimpleFilesHarness harness;
  harness.Services().InstanceInfoProvider->PersistSimpleFileId(std::numeric_limits<uint64_t>::max() - 1);
  harness.Services().InstanceInfoProvider->SetCleanShutdown();
  auto& service = harness.Start();
  EXPECT_EQ(service.CreateSimpleFile(0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Failure([&] { service.CreateSimpleFile(0); }).first, uint64_t{QorDataStructs::QorInvalidOperation});
}

TEST(SimpleFileOpenersTest, DeleteWaitsForEveryOpenerAndClosesNeedTheOpenersCallerId) {
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const auto owner = SimpleFilesHarness::Caller(1);
  const uint64_t id = service.CreateSimpleFile(16, owner);
  const std::string path = service.GetSimpleFilePath(id);
  EXPECT_EQ(path, harness.PathOf("1"));
  EXPECT_EQ(harness.RegisteredNames(), std::vector<std::string>{path});
  service.OpenSimpleFile(path, owner);

  auto failure = Failure([&] { service.DeleteSimpleFile(path); });
  EXPECT_EQ(failure.first, uint64_t{QorDataStructs::QorSimpleFileCurrentlyOpen});
  EXPECT_THAT(failure.second, HasSubstr("Simple file " + path + " cannot be deleted with ref-count 2"));

  failure = Failure([&] { service.CloseSimpleFile(path, SimpleFilesHarness::Caller(2)); });
  EXPECT_EQ(failure.first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  EXPECT_THAT(failure.second, HasSubstr("Simple file " + path + " was opened in different session"));

  service.CloseSimpleFile(path, owner);
  failure = Failure([&] { service.DeleteSimpleFile(path); });
  EXPECT_THAT(failure.second, HasSubstr("cannot be deleted with ref-count 1"));
  EXPECT_EQ(service.GetSimpleFileSize(path), 16u);

  service.CloseSimpleFile(path, owner);
  failure = Failure([&] { service.CloseSimpleFile(path, owner); });
  EXPECT_EQ(failure.first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  EXPECT_THAT(failure.second, HasSubstr("Simple file " + path + " is not open"));
  service.DeleteSimpleFile(path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(harness.RegisteredNames().empty());
  service.DeleteSimpleFile(path);  // a missing file is no error
}

TEST(SimpleFileOpenersTest, TheEndOfARemotingSessionDropsOnlyItsOpeners) {
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const auto first = SimpleFilesHarness::Caller(1, 10);
  const auto second = SimpleFilesHarness::Caller(2, 20);
  const std::string path = service.GetSimpleFilePath(service.CreateSimpleFile(0, first));
  service.OpenSimpleFile(path, second);
  service.OpenSimpleFile(path, first);

  // In-process callers share the zero session id: it names no session.
  service.HandleConnectionFinished(QorDataStructs::Uuid{});
  EXPECT_THAT(Failure([&] { service.DeleteSimpleFile(path); }).second, HasSubstr("with ref-count 3"));

  service.HandleConnectionFinished(first.SessionId);
  EXPECT_THAT(Failure([&] { service.DeleteSimpleFile(path); }).second, HasSubstr("with ref-count 1"));
  EXPECT_EQ(service.GetSimpleFileSize(path), 0u);

  service.HandleConnectionFinished(second.SessionId);
  EXPECT_EQ(Failure([&] { service.GetSimpleFileSize(path); }).first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  service.DeleteSimpleFile(path);
}

TEST(SimpleFileOpenersTest, ACloseByOneSessionLeavesTheOpenerOfAnotherSessionOfItsCaller) {
  // A client that reconnects keeps its caller id under a new session: its
  // close must drop the new session's opener, not the one the end of the
  // old session is still to drop.
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const auto before = SimpleFilesHarness::Caller(1, 10);
  const auto after = SimpleFilesHarness::Caller(1, 20);
  const std::string path = service.GetSimpleFilePath(service.CreateSimpleFile(0, before));
  service.OpenSimpleFile(path, after);
  service.CloseSimpleFile(path, after);
  service.HandleConnectionFinished(before.SessionId);
  EXPECT_EQ(Failure([&] { service.GetSimpleFileSize(path); }).first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  service.DeleteSimpleFile(path);
  EXPECT_FALSE(fs::exists(path));
}

TEST(SimpleFileOpenersTest, AnotherSpellingOfAnOpenFilesPathNamesTheSameOpenFile) {
  // "d/./f", "d//f" and "./d/f" name the file "d/f" names: a delete under
  // one of them may not remove the file open under another, and an open
  // under one is an opener of that same open file.
  for (const std::string spelling : {"/d/./f", "/d//f", "/./d/f", "/d/f/"}) {
    SCOPED_TRACE(spelling);
    SimpleFilesHarness harness;
    auto& service = harness.Start();
    const auto owner = SimpleFilesHarness::Caller(1);
    const auto other = SimpleFilesHarness::Caller(2);
    const std::string path = service.CreateSimpleFileNamed(harness.PathOf("d/f"), 0, owner);
    const std::string alias = harness.Location() + spelling;
    const std::string text = "kept";
    ASSERT_EQ(service.WriteSimpleFile(text.data(), path, 0, 4, QorMisc::Filesystem::FileIoOrigin::Start), 0u);
    service.FlushSimpleFile(path);

    EXPECT_EQ(Failure([&] { service.DeleteSimpleFile(alias); }).first,
              uint64_t{QorDataStructs::QorSimpleFileCurrentlyOpen});
    EXPECT_TRUE(fs::exists(path) && ReadWholeFile(path) == "kept");
    EXPECT_EQ(Failure([&] { service.CreateSimpleFileNamed(alias, 0, other); }).first,
              uint64_t{QorDataStructs::QorSimpleFileExists});

    if (spelling.back() != '/') {
      service.OpenSimpleFile(alias, other);
      EXPECT_THAT(Failure([&] { service.DeleteSimpleFile(path); }).second, HasSubstr("with ref-count 2"));
      service.CloseSimpleFile(path, owner);
      EXPECT_EQ(service.GetSimpleFileSize(path), 4u);
      service.CloseSimpleFile(alias, other);
    } else {
      service.CloseSimpleFile(path, owner);
    }
    EXPECT_EQ(Failure([&] { service.GetSimpleFileSize(alias); }).first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});
    service.DeleteSimpleFile(path);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(SimpleFileOpenersTest, OpenAndCreateRefuseWhatIsNotThereOrAlreadyThere) {
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string named = harness.PathOf("dir/named");
  EXPECT_EQ(service.CreateSimpleFileNamed(named, 0), named);
  const uint8_t content[] = {1, 2, 3};
  ASSERT_EQ(service.WriteSimpleFile(content, named, 0, 3, QorMisc::Filesystem::FileIoOrigin::Start), 0u);
  service.CloseSimpleFile(named);

  auto failure = Failure([&] { service.CreateSimpleFileNamed(named, 100); });
  EXPECT_EQ(failure.first, uint64_t{QorDataStructs::QorSimpleFileExists});
  EXPECT_THAT(failure.second, HasSubstr("File " + named + " already exists."));
  EXPECT_EQ(fs::file_size(named), 3u);

  failure = Failure([&] { service.OpenSimpleFile(harness.PathOf("missing")); });
  EXPECT_EQ(failure.first, uint64_t{QorDataStructs::QorSimpleFileDoesNotExist});
  EXPECT_THAT(failure.second, HasSubstr("Simple file " + harness.PathOf("missing") + " does not exist"));
  // The failed open left nothing behind: a create at that path works.
  service.CreateSimpleFileNamed(harness.PathOf("missing"), 0);

  // Paths that break the rules never reach the file system.
  for (const std::string& bad : {harness.PathOf("../escape"), std::string(5000, 'a'), std::string()}) {
    EXPECT_EQ(Failure([&] { service.OpenSimpleFile(bad); }).first, uint64_t{QorDataStructs::QorInvalidParameter});
    EXPECT_EQ(Failure([&] { service.DeleteDirectory(bad); }).first, uint64_t{QorDataStructs::QorInvalidParameter});
  }
  EXPECT_TRUE(fs::exists(harness.Location()));
}

TEST(SimpleFileOpenersTest, OperationsOnAFileThatIsNotOpenAnswer82) {
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string path = harness.PathOf("closed");
  WriteWholeFile(path, "abc");
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  const Case cases[] = {
      {"flush", [&] { service.FlushSimpleFile(path); }, " is not open"},
      {"size", [&] { service.GetSimpleFileSize(path); }, " is not open"},
      {"set size", [&] { service.SetSimpleFileSize(path, 1); }, " is not open"},
      {"file id", [&] { service.GetSimpleFileId(path); }, " has not been open"},
      {"close", [&] { service.CloseSimpleFile(path); }, " is not open"},
      {"registration", [&] { service.MakeSimpleFileRegistered(path); }, " is not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = Failure(c.call);
    EXPECT_EQ(failure.first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});
    EXPECT_THAT(failure.second, HasSubstr("Simple file " + path + c.text));
  }
  EXPECT_TRUE(service.SimpleFileExists(path));
  service.OpenSimpleFile(path);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(service.GetSimpleFileId(path), static_cast<uint64_t>(status.st_ino));
  service.SetSimpleFileSize(path, 1);
  EXPECT_EQ(service.GetSimpleFileSize(path), 1u);
}

TEST(SimpleFileOpenersTest, AFailedRegistrationLeavesNeitherFileNorOpenEntry) {
  SimpleFilesHarness harness;
  auto& registry = harness.HookRegistry();
  auto& service = harness.Start();
  const std::string path = harness.PathOf("taken");
  registry.BeforeAdd = [](const std::string&) {
    throw QorMisc::QorException(QorDataStructs::QorSQLiteError, "Injected registry failure");
  };
  EXPECT_EQ(Failure([&] { service.CreateSimpleFileNamed(path, 10); }).first, uint64_t{QorDataStructs::QorSQLiteError});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Failure([&] { service.GetSimpleFileSize(path); }).first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});
}

TEST(SimpleFileOpenersTest, ACreatedFileIsRegisteredDurablyBeforeItsFirstSync) {
  // The registry's row of a new file is not synced at the create: the flush,
  // the close and the end of the session that first sync the file sync it
  // first; a registration asked for alone syncs it without the file.
  QorSimpleFilesTest::SQLitePowerLoss power;
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1, 10);
  const uint8_t byte = 7;
  auto make = [&](const std::string& name) {
    const std::string path = harness.PathOf(name);
    service.CreateSimpleFileNamed(path, 0, caller);
    EXPECT_EQ(service.WriteSimpleFile(&byte, path, 0, 1, QorMisc::Filesystem::FileIoOrigin::Start),
              QorDataStructs::QorNoError);
    return path;
  };
  const std::string flushed = make("flushed");
  service.FlushSimpleFile(flushed);
  const std::string closed = make("closed");
  service.CloseSimpleFile(closed, caller);
  const std::string ended = make("ended");
  service.HandleConnectionFinished(caller.SessionId);
  const std::string registered = make("registered");
  service.MakeSimpleFileRegistered(registered);
  // Never synced: it may go with the power, and in this model it does.
  const std::string unsynced = make("unsynced");

  const fs::path root = fs::path(harness.Location()).parent_path();
  power.LoseTo(root, root / "after");
  QorCore::FileSystemObjectsRegistrySQLite restarted((root / "after" / "registry.db").string());
  std::set<std::string> names;
  for (const auto& object : restarted.GetAllObjects()) names.insert(object->GetName());
  EXPECT_EQ(names, (std::set<std::string>{flushed, closed, ended, registered}));
}

TEST(SimpleFileListingTest, PagesFollowTheCursor) {
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string directory = harness.PathOf("list");
  fs::create_directories(directory);
  for (const char* name : {"a", "b", "c", "d", "e"}) WriteWholeFile(fs::path(directory) / name, "");
  fs::create_directories(fs::path(directory) / "sub");

  uint64_t cursor = 0;
  std::set<std::string> seen;
  for (const size_t expected : {2u, 2u, 1u}) {
    const auto page = service.ListSimpleFiles(QorDataStructs::Uuid{}, directory, true, false, false, 2, cursor);
    EXPECT_EQ(page.size(), expected);
    seen.insert(page.begin(), page.end());
  }
  EXPECT_EQ(cursor, 5u);
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(service.ListSimpleFiles(QorDataStructs::Uuid{}, directory, true, false, false, 2, cursor).empty());

  cursor = 3;
  EXPECT_TRUE(service.ListSimpleFiles(QorDataStructs::Uuid{}, directory, true, true, false, 0, cursor).empty());
  EXPECT_EQ(cursor, 3u);
  cursor = 0;
  EXPECT_EQ(service.ListSimpleFiles(QorDataStructs::Uuid{}, directory, false, true, false, 10, cursor),
            std::vector<std::string>{"sub"});
  EXPECT_TRUE(
      service.ListSimpleFiles(QorDataStructs::Uuid{}, harness.PathOf("none"), true, true, true, 10, cursor).empty());
}

TEST(SimpleFileRenameTest, TargetsMustBeFreeAndOpenFilesMoveWithTheirName) {
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string open = service.CreateSimpleFileNamed(harness.PathOf("open"), 4);
  const std::string other = service.CreateSimpleFileNamed(harness.PathOf("other"), 0);
  service.CloseSimpleFile(other);
  const std::string closed = harness.PathOf("closed");
  WriteWholeFile(closed, "c");

  EXPECT_EQ(service.RenameSimpleFile(closed, open), QorDataStructs::QorSimpleFileExists);
  EXPECT_EQ(service.RenameSimpleFile(open, other), QorDataStructs::QorSimpleFileExists);
  EXPECT_EQ(ReadWholeFile(closed), "c");

  const std::string moved = harness.PathOf("deeper/moved");
  EXPECT_EQ(service.RenameSimpleFile(open, moved), QorDataStructs::QorNoError);
  EXPECT_EQ(service.GetSimpleFileSize(moved), 4u);
  EXPECT_EQ(Failure([&] { service.GetSimpleFileSize(open); }).first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  EXPECT_EQ(service.RenameSimpleFile(closed, harness.PathOf("renamed")), QorDataStructs::QorNoError);
  EXPECT_EQ(ReadWholeFile(harness.PathOf("renamed")), "c");
}

TEST(SimpleFileRenameTest, TheRegistryRowMovesWithTheFile) {
  // The deduped files move a file marked for deletion away and delete it
  // under its new name: the row of the old name must not outlive that. The
  // rows after the rename must also be the ones a power loss leaves.
  QorSimpleFilesTest::SQLitePowerLoss power;
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string open = service.CreateSimpleFileNamed(harness.PathOf("open"), 4);
  const std::string closed = service.CreateSimpleFileNamed(harness.PathOf("closed"), 4);
  service.CloseSimpleFile(closed);
  const std::string openMoved = harness.PathOf("deleted/open.stortmp");
  const std::string closedMoved = harness.PathOf("deleted/closed.stortmp");
  ASSERT_EQ(service.RenameSimpleFile(open, openMoved), QorDataStructs::QorNoError);
  ASSERT_EQ(service.RenameSimpleFile(closed, closedMoved), QorDataStructs::QorNoError);

  const auto registered = [&] {
    const auto names = harness.RegisteredNames();
    return std::set<std::string>(names.begin(), names.end());
  };
  EXPECT_EQ(registered(), (std::set<std::string>{openMoved, closedMoved}));
  const fs::path root = fs::path(harness.Location()).parent_path();
  power.LoseTo(root, root / "after");
  {
    QorCore::FileSystemObjectsRegistrySQLite restarted((root / "after" / "registry.db").string());
    std::set<std::string> names;
    for (const auto& object : restarted.GetAllObjects()) names.insert(object->GetName());
    EXPECT_EQ(names, (std::set<std::string>{openMoved, closedMoved}));
  }

  service.CloseSimpleFile(openMoved);
  service.DeleteSimpleFile(openMoved);
  service.DeleteSimpleFile(closedMoved);
  EXPECT_TRUE(registered().empty());
}

TEST(SimpleFileRenameTest, RowsOfAnInterruptedOrFailedRenameDoNotStick) {
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string from = service.CreateSimpleFileNamed(harness.PathOf("from"), 0);
  service.CloseSimpleFile(from);
  const std::string to = harness.PathOf("to");
  const auto registered = [&] {
    const auto names = harness.RegisteredNames();
    return std::multiset<std::string>(names.begin(), names.end());
  };

  // A move that failed on the disk leaves the rows as they were.
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Rename, .pathPart = "from to"});
  EXPECT_NE(service.RenameSimpleFile(from, to), QorDataStructs::QorNoError);
  EXPECT_TRUE(fs::exists(from));
  EXPECT_EQ(registered(), (std::multiset<std::string>{from}));

  // A run that ended between registering the new name and moving the file
  // left a row for a name with no file: the move again still goes through.
  harness.Services().FileSystemObjectsRegistry->AddObject(
      QorCore::FileSystemObject(to, 0, QorCore::FileSystemObjectType::SimpleFile));
  EXPECT_EQ(service.RenameSimpleFile(from, to), QorDataStructs::QorNoError);
  EXPECT_EQ(registered(), (std::multiset<std::string>{to}));

  // A target that exists keeps its own row.
  const std::string other = service.CreateSimpleFileNamed(harness.PathOf("other"), 0);
  EXPECT_EQ(service.RenameSimpleFile(to, other), QorDataStructs::QorSimpleFileExists);
  EXPECT_EQ(registered(), (std::multiset<std::string>{to, other}));
}

TEST(SimpleFileRenameTest, RowsFollowTheFileWhateverSpellingEachCallNamesItBy) {
  // One file named by several spellings keeps one row: a delete or a rename
  // under a spelling other than its create's must not leave the create's row
  // behind, which the snapshot check then reports as a missing file.
  struct Case {
    const char* create;
    const char* rename;  // Empty: no rename.
    const char* remove;
  };
  const Case cases[] = {
      {"d/f", "", "d/./f"},      {"d/./f", "", "d/f"},     {"d//f", "", "d/./f"},
      {"d/f", "d/./f", "d/./g"}, {"d/./f", "d/f", "d//g"}, {"d//f", "d/f", "d/g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.create) + " " + c.rename + " " + c.remove);
    SimpleFilesHarness harness;
    auto& service = harness.Start();
    const std::string at = harness.Location() + "/";
    service.CloseSimpleFile(service.CreateSimpleFileNamed(at + c.create, 1));
    if (*c.rename != '\0') {
      ASSERT_EQ(service.RenameSimpleFile(at + c.rename, harness.PathOf("d/g")), QorDataStructs::QorNoError);
    }
    for (const auto& name : harness.RegisteredNames()) EXPECT_TRUE(service.SimpleFileExists(name)) << name;
    service.DeleteSimpleFile(at + c.remove);
    EXPECT_FALSE(fs::exists(harness.PathOf("d/f")) || fs::exists(harness.PathOf("d/g")));
    EXPECT_THAT(harness.RegisteredNames(), testing::IsEmpty());
  }
}

TEST(SimpleFileRenameTest, ATrailingSeparatorSpellingOfAnOpenFileIsNoRenameOfIt) {
  // "d/f/" shares the open file of "d/f" but names no file: a rename under it
  // can only fail, and must leave the open file as it was, not closed for a
  // move that never comes and reopened under a name the file system refuses.
  for (const std::string suffix : {"/", "/."}) {
    SCOPED_TRACE(suffix);
    SimpleFilesHarness harness;
    auto& service = harness.Start();
    const std::string path = service.CreateSimpleFileNamed(harness.PathOf("d/f"), 0);
    const std::string text = "kept";
    ASSERT_EQ(service.WriteSimpleFile(text.data(), path, 0, 4, QorMisc::Filesystem::FileIoOrigin::Start), 0u);

    EXPECT_NE(service.RenameSimpleFile(path + suffix, harness.PathOf("d/g")), QorDataStructs::QorNoError);
    EXPECT_EQ(service.GetSimpleFileSize(path), 4u);
    EXPECT_EQ(service.WriteSimpleFile(text.data(), path, 4, 4, QorMisc::Filesystem::FileIoOrigin::Start), 0u);
    service.CloseSimpleFile(path);
    EXPECT_EQ(ReadWholeFile(path), "keptkept");
    EXPECT_FALSE(fs::exists(harness.PathOf("d/g")));
    EXPECT_THAT(harness.RegisteredNames(), testing::ElementsAre(path));
  }
}

TEST(SimpleFileRenameTest, AFileARenameCouldNotReopenStillClosesAndDeletes) {
  // The move failed and the file could not be opened again under its old
  // name: it is no longer open for reads and writes, but its last close must
  // neither crash nor report it synced, and it can then be deleted.
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string path = service.CreateSimpleFileNamed(harness.PathOf("f"), 0);
  const std::string text = "kept";
  ASSERT_EQ(service.WriteSimpleFile(text.data(), path, 0, 4, QorMisc::Filesystem::FileIoOrigin::Start), 0u);
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Rename, .pathPart = "f to"});
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Open, .pathPart = "simple/f"});
  EXPECT_NE(service.RenameSimpleFile(path, harness.PathOf("g")), QorDataStructs::QorNoError);
  EXPECT_EQ(Failure([&] { service.GetSimpleFileSize(path); }).first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});

  // The close cannot promise the file synced any more, but the opener goes.
  EXPECT_EQ(Failure([&] { service.CloseSimpleFile(path); }).first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  EXPECT_EQ(Failure([&] { service.CloseSimpleFile(path); }).first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  EXPECT_EQ(ReadWholeFile(path), "kept");
  service.DeleteSimpleFile(path);
  EXPECT_FALSE(fs::exists(path));
}

TEST(SimpleFileCopyTest, CopiesInBlocksAndStopsAtTheFirstFailedBlock) {
  constexpr uint64_t MiB = 1024 * 1024;
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string from = harness.PathOf("from");
  std::string content(20 * MiB, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4099);
  WriteWholeFile(from, content);
  service.OpenSimpleFile(from);
  const std::string to = service.CreateSimpleFileNamed(harness.PathOf("to"), 0);
  const std::string empty = service.CreateSimpleFileNamed(harness.PathOf("empty"), 0);

  const uint64_t readsBefore = harness.Files().CallCount(FileFault::Read);
  const uint64_t writesBefore = harness.Files().CallCount(FileFault::Write);
  service.CopySimpleFile(from, to);
  // 8, 8 and 4 MiB.
  EXPECT_EQ(harness.Files().CallCount(FileFault::Read) - readsBefore, 3u);
  EXPECT_EQ(harness.Files().CallCount(FileFault::Write) - writesBefore, 3u);
  EXPECT_EQ(ReadWholeFile(to) == content, true);

  service.CopySimpleFile(empty, to);  // an empty source writes nothing
  EXPECT_EQ(fs::file_size(to), 20 * MiB);

  const std::string failing = service.CreateSimpleFileNamed(harness.PathOf("failing"), 0);
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Write, .pathPart = "failing", .skip = 1});
  const auto failure = Failure([&] { service.CopySimpleFile(from, failing); });
  EXPECT_EQ(failure.first, uint64_t{QorDataStructs::QorFilesystemError});
  EXPECT_EQ(fs::file_size(failing), 8 * MiB);

  const std::string closed = harness.PathOf("closed");
  WriteWholeFile(closed, "abc");
  EXPECT_EQ(Failure([&] { service.CopySimpleFile(closed, to); }).first, uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  EXPECT_EQ(Failure([&] { service.CopySimpleFile(from, closed); }).first,
            uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  EXPECT_EQ(ReadWholeFile(closed), "abc");
}

}  // namespace SimpleFileServiceTestNames
