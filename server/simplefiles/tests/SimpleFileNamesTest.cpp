// The names of simple files: a file a flush, a close or a rename returned for
// is found under its name after a power loss, with few directory syncs; a
// create or an open of a name is not undone by a delete or kept from it by a
// stale row.
#include "server/simplefiles/tests/SQLitePowerLoss.h"
#include "server/simplefiles/tests/SimpleFileTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace SimpleFileNamesTestNames {

namespace fs = std::filesystem;
using QorCore::SimpleFileService;
using QorMisc::Filesystem::FileIoOrigin;
using QorTest::DirectoryEntries;
using QorTest::FileFault;
using QorTest::ReadWholeFile;
using QorTest::SimpleFilesHarness;

// The code of what `call` throws; 0 when it returns.
template <typename Call>
uint64_t NamesCodeOf(Call&& call) {
  try {
    call();
  } catch (const QorMisc::QorException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

void NamesWrite(SimpleFileService& service, const std::string& path, const std::string& text) {
  ASSERT_EQ(service.WriteSimpleFile(text.data(), path, 0, static_cast<uint32_t>(text.size()), FileIoOrigin::Start),
            QorDataStructs::QorNoError);
}

TEST(SimpleFileNamesTest, WhatAFlushACloseOrARenameReturnedForIsFoundUnderItsNameAfterAPowerLoss) {
  SimpleFilesHarness harness(1, 1, DirectoryEntries::DurableAfterSync);
  auto& service = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1, 10);

  const std::string flushed = service.CreateSimpleFileNamed(harness.PathOf("a/flushed"), 0, caller);
  NamesWrite(service, flushed, "flushed");
  service.FlushSimpleFile(flushed);
  const std::string closed = service.CreateSimpleFileNamed(harness.PathOf("b/closed"), 0, caller);
  NamesWrite(service, closed, "closed");
  service.CloseSimpleFile(closed, caller);
  const std::string numbered = service.GetSimpleFilePath(service.CreateSimpleFile(0, caller));
  NamesWrite(service, numbered, "numbered");
  service.FlushSimpleFile(numbered);
  const std::string ended = service.CreateSimpleFileNamed(harness.PathOf("c/ended"), 0, caller);
  NamesWrite(service, ended, "ended");
  service.HandleConnectionFinished(caller.SessionId);

  // Renamed closed and renamed open, to another directory and within one;
  // neither synced before.
  const std::string movedFrom = service.CreateSimpleFileNamed(harness.PathOf("d/moved"), 0);
  NamesWrite(service, movedFrom, "moved");
  service.CloseSimpleFile(movedFrom);
  const std::string moved = harness.PathOf("e/moved");
  ASSERT_EQ(service.RenameSimpleFile(movedFrom, moved), QorDataStructs::QorNoError);
  const std::string openFrom = service.CreateSimpleFileNamed(harness.PathOf("f/open"), 0);
  NamesWrite(service, openFrom, "open");
  service.FlushSimpleFile(openFrom);
  const std::string openMoved = harness.PathOf("f/open-moved");
  ASSERT_EQ(service.RenameSimpleFile(openFrom, openMoved), QorDataStructs::QorNoError);

  harness.Files().SimulateCrash();
  for (const std::string& path : {flushed, closed, numbered, ended, moved, openMoved}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_EQ(ReadWholeFile(flushed), "flushed");
  EXPECT_EQ(ReadWholeFile(moved), "moved");
  EXPECT_FALSE(fs::exists(movedFrom));
  EXPECT_FALSE(fs::exists(openFrom));
}

TEST(SimpleFileNamesTest, APowerLossKeepsWhatEachCallReturnedForWithItsRowAndNoIdIsHandedOutAgain) {
  // Each file reaches its state through calls that promise it durable (a
  // flush, the last close of a file created here, a rename, a delete); the
  // loss drops every unsynced file change, name and registry row.
  QorSimpleFilesTest::SQLitePowerLoss power;
  SimpleFilesHarness harness(1, 1, DirectoryEntries::DurableAfterSync);
  auto& service = harness.Start();
  const std::string zeros(5, '\0');
  struct Case {
    const char* name;
    // Runs the calls; returns the path the file ends under, or "" for none.
    std::function<std::string(SimpleFileService&, const std::string& path)> calls;
    std::string content;
  };
  const Case cases[] = {
      {"created with a size and closed",
       [](SimpleFileService& service, const std::string& path) {
         service.CloseSimpleFile(service.CreateSimpleFileNamed(path, 5));
         return path;
       },
       zeros},
      {"created, written, cut and closed",
       [](SimpleFileService& service, const std::string& path) {
         service.CreateSimpleFileNamed(path, 0);
         NamesWrite(service, path, "abcdef");
         service.SetSimpleFileSize(path, 3);
         service.CloseSimpleFile(path);
         return path;
       },
       "abc"},
      {"reopened, grown and flushed",
       [](SimpleFileService& service, const std::string& path) {
         service.CreateSimpleFileNamed(path, 0);
         NamesWrite(service, path, "abc");
         service.CloseSimpleFile(path);
         service.OpenSimpleFile(path);
         service.SetSimpleFileSize(path, 5);
         service.FlushSimpleFile(path);
         return path;
       },
       std::string("abc\0\0", 5)},
      {"reopened, cut and flushed",
       [](SimpleFileService& service, const std::string& path) {
         service.CreateSimpleFileNamed(path, 0);
         NamesWrite(service, path, "abcdef");
         service.FlushSimpleFile(path);
         service.CloseSimpleFile(path);
         service.OpenSimpleFile(path);
         service.SetSimpleFileSize(path, 2);
         service.FlushSimpleFile(path);
         return path;
       },
       "ab"},
      {"written, renamed while open and unflushed, closed",
       [](SimpleFileService& service, const std::string& path) {
         service.CreateSimpleFileNamed(path, 0);
         NamesWrite(service, path, "moved");
         const std::string to = path + "-moved";
         EXPECT_EQ(service.RenameSimpleFile(path, to), QorDataStructs::QorNoError);
         service.CloseSimpleFile(to);
         return to;
       },
       "moved"},
      {"renamed, then deleted under its new name",
       [](SimpleFileService& service, const std::string& path) {
         service.CreateSimpleFileNamed(path, 0);
         NamesWrite(service, path, "gone");
         service.CloseSimpleFile(path);
         EXPECT_EQ(service.RenameSimpleFile(path, path + "-moved"), QorDataStructs::QorNoError);
         service.DeleteSimpleFile(path + "-moved");
         return std::string();
       },
       ""},
      {"deleted, then created again",
       [](SimpleFileService& service, const std::string& path) {
         service.CreateSimpleFileNamed(path, 0);
         NamesWrite(service, path, "old!");
         service.CloseSimpleFile(path);
         service.DeleteSimpleFile(path);
         service.CreateSimpleFileNamed(path, 0);
         NamesWrite(service, path, "new");
         service.CloseSimpleFile(path);
         return path;
       },
       "new"},
  };
  std::vector<std::pair<std::string, std::string>> left;
  std::set<std::string> gone;
  int next = 0;
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string path = harness.PathOf("c" + std::to_string(next++) + "/f");
    const std::string end = entry.calls(service, path);
    if (end.empty()) {
      gone.insert(path);
      gone.insert(path + "-moved");
    } else {
      left.emplace_back(end, entry.content);
      if (end != path) gone.insert(path);
    }
  }
  const uint64_t id = service.CreateSimpleFile(0);
  const std::string numbered = service.GetSimpleFilePath(id);
  NamesWrite(service, numbered, "numbered");
  service.CloseSimpleFile(numbered);
  left.emplace_back(numbered, "numbered");

  harness.Files().SimulateCrash();
  const fs::path root = fs::path(harness.Location()).parent_path();
  power.LoseTo(root, root / "after");
  std::set<std::string> expectedRows;
  for (const auto& [path, content] : left) {
    EXPECT_TRUE(fs::exists(path) && ReadWholeFile(path) == content) << path;
    expectedRows.insert(path);
  }
  for (const std::string& path : gone) EXPECT_FALSE(fs::exists(path)) << path;
  QorCore::FileSystemObjectsRegistrySQLite registry((root / "after" / "registry.db").string());
  std::set<std::string> rows;
  for (const auto& object : registry.GetAllObjects()) rows.insert(object->GetName());
  EXPECT_EQ(rows, expectedRows);
  QorMisc::SingleNodeInstanceInfoProvider instance(1, (root / "after" / "instance.db").string());
  EXPECT_GE(instance.ReadSimpleFileId(), id);
}

TEST(SimpleFileNamesTest, AFileCreatedBeforeARestartIsFoundAfterAPowerLossOnceAFlushAfterTheRestartReturned) {
  // A process that ended before the first flush of a new file leaves its
  // name behind unsynced: the first flush of the next run makes it durable.
  SimpleFilesHarness harness(1, 1, DirectoryEntries::DurableAfterSync);
  const std::string path = harness.Start().CreateSimpleFileNamed(harness.PathOf("a/new"), 0);
  harness.Stop(false);
  auto& service = harness.Start();
  service.OpenSimpleFile(path);
  NamesWrite(service, path, "written");
  service.FlushSimpleFile(path);
  harness.Files().SimulateCrash();
  EXPECT_EQ(ReadWholeFile(path), "written");
}

TEST(SimpleFileNamesTest, AWrittenBackFileIsFoundUnderItsNameAfterAPowerLoss) {
  SimpleFilesHarness harness(2, 1, DirectoryEntries::DurableAfterSync);
  auto& service = harness.Start();
  const auto caller = SimpleFilesHarness::Caller(1, 10);
  const std::string path = service.GetSimpleFilePath(service.CreateSimpleFileWithBackingLocalFile(0, caller));
  NamesWrite(service, path, "backed");
  service.CloseSimpleFile(path, caller);
  harness.Files().SimulateCrash();
  EXPECT_EQ(ReadWholeFile(path), "backed");
}

TEST(SimpleFileNamesTest, NamesMadeBeforeADirectorySyncShareItAndEachNameIsSyncedOnce) {
  SimpleFilesHarness harness(1, 1, DirectoryEntries::DurableAfterSync);
  auto& service = harness.Start();
  auto& files = harness.Files();
  const auto syncs = [&] { return files.CallCount(FileFault::SyncDirectory); };
  const std::string first = service.CreateSimpleFileNamed(harness.PathOf("dir/first"), 0);
  const std::string second = service.CreateSimpleFileNamed(harness.PathOf("dir/second"), 0);
  const std::string other = service.CreateSimpleFileNamed(harness.PathOf("other/third"), 0);
  const uint64_t before = syncs();
  NamesWrite(service, first, "1");
  service.FlushSimpleFile(first);
  EXPECT_EQ(syncs(), before + 1);
  // Made before that sync began: covered by it.
  NamesWrite(service, second, "2");
  service.FlushSimpleFile(second);
  NamesWrite(service, first, "1");
  service.FlushSimpleFile(first);
  service.CloseSimpleFile(first);
  service.CloseSimpleFile(second);
  EXPECT_EQ(syncs(), before + 1);
  // Another directory has its own sync, at a close as at a flush.
  service.CloseSimpleFile(other);
  EXPECT_EQ(syncs(), before + 2);
  // An open cannot tell a name an ended process left unsynced: its first
  // flush syncs, later ones and its close do not.
  service.OpenSimpleFile(first);
  service.FlushSimpleFile(first);
  EXPECT_EQ(syncs(), before + 3);
  NamesWrite(service, first, "1");
  service.FlushSimpleFile(first);
  service.CloseSimpleFile(first);
  EXPECT_EQ(syncs(), before + 3);
}

// A file written and flushed; a backed one closed with its write-back
// failed, which leaves its working copy for a delete to remove too.
std::string NamesFileToDelete(SimpleFilesHarness& harness, SimpleFileService& service, bool backed) {
  const auto caller = SimpleFilesHarness::Caller(1);
  const std::string path = service.GetSimpleFilePath(backed ? service.CreateSimpleFileWithBackingLocalFile(0, caller)
                                                            : service.CreateSimpleFile(0, caller));
  NamesWrite(service, path, "deleted");
  service.FlushSimpleFile(path);
  if (backed) harness.Files().InjectFault(QorTest::FaultRule{.operation = FileFault::Open, .pathPart = "simple/1"});
  EXPECT_EQ(NamesCodeOf([&] { service.CloseSimpleFile(path, caller); }) != 0, backed);
  harness.Files().ClearFaults();
  return path;
}

// After a power loss and a restart, a deleted `path` is neither on disk nor
// in the service, and its name is free for a create.
void NamesExpectGoneAfterAPowerLoss(SimpleFilesHarness& harness, const std::string& path) {
  harness.Files().SimulateCrash();
  harness.LocalFiles().SimulateCrash();
  harness.Stop(false);
  auto& restarted = harness.Start();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(restarted.SimpleFileExists(path));
  EXPECT_EQ(NamesCodeOf([&] { restarted.CreateSimpleFileNamed(path, 0); }), 0u);
}

TEST(SimpleFileNamesTest, ADeletedFileDoesNotComeBackAfterAPowerLoss) {
  // Nor does the working copy a failed write-back left of a backed file,
  // which the next start would write out again. Afterwards the name is free
  // for a create.
  for (const bool backed : {false, true}) {
    SCOPED_TRACE(backed ? "backed" : "plain");
    SimpleFilesHarness harness(backed ? 2 : 1, 1, DirectoryEntries::DurableAfterSync);
    auto& service = harness.Start();
    const std::string path = NamesFileToDelete(harness, service, backed);
    service.DeleteSimpleFile(path);

    NamesExpectGoneAfterAPowerLoss(harness, path);
  }
}

TEST(SimpleFileNamesTest, ADeleteWhoseRemovalCouldNotBeMadeDurableFailsUntilARetryMakesItSo) {
  // The first delete removed the file (or the working copy a failed
  // write-back left) but could not sync its directory: the retry finds
  // nothing left to remove, and must still not report the removal done
  // before it is durable.
  for (const bool backed : {false, true}) {
    SCOPED_TRACE(backed ? "backed" : "plain");
    SimpleFilesHarness harness(backed ? 2 : 1, 1, DirectoryEntries::DurableAfterSync);
    auto& service = harness.Start();
    const std::string path = NamesFileToDelete(harness, service, backed);

    auto& removedFrom = backed ? harness.LocalFiles() : harness.Files();
    const std::string directory = backed ? harness.LocalLocation() : harness.Location();
    removedFrom.InjectFault(QorTest::FaultRule{.operation = FileFault::SyncDirectory, .pathPart = directory});
    EXPECT_NE(NamesCodeOf([&] { service.DeleteSimpleFile(path); }), 0u);
    const uint64_t syncs = removedFrom.CallCount(FileFault::SyncDirectory);
    EXPECT_EQ(NamesCodeOf([&] { service.DeleteSimpleFile(path); }), 0u);
    EXPECT_EQ(removedFrom.CallCount(FileFault::SyncDirectory), syncs + 1);
    // Once durable, a delete of a name without a file costs no sync again.
    EXPECT_EQ(NamesCodeOf([&] { service.DeleteSimpleFile(path); }), 0u);
    EXPECT_EQ(removedFrom.CallCount(FileFault::SyncDirectory), syncs + 1);

    NamesExpectGoneAfterAPowerLoss(harness, path);
  }
}

TEST(SimpleFileNamesTest, ADeleteDuringTheCreateOfItsNameFailsAndTheCreatedFileStays) {
  // The delete comes after the file is on disk and before the create returns.
  SimpleFilesHarness harness;
  auto& registry = harness.HookRegistry();
  auto& service = harness.Start();
  const std::string path = harness.PathOf("racing");
  uint64_t deleteCode = 0;
  registry.BeforeAdd = [&](const std::string& name) {
    EXPECT_EQ(name, path);
    deleteCode = NamesCodeOf([&] { service.DeleteSimpleFile(path); });
  };
  service.CreateSimpleFileNamed(path, 0);
  EXPECT_EQ(deleteCode, uint64_t{QorDataStructs::QorSimpleFileCurrentlyOpen});
  NamesWrite(service, path, "kept");
  service.FlushSimpleFile(path);
  service.CloseSimpleFile(path);
  EXPECT_EQ(ReadWholeFile(path), "kept");
  EXPECT_EQ(harness.RegisteredNames(), std::vector<std::string>{path});
}

TEST(SimpleFileNamesTest, AnOpenOrACreateDuringADeleteOfItsNameComesAfterTheDelete) {
  // The racer comes after the delete checked the openers and before the file
  // and its row go: it must neither get a file the delete then removes under
  // it, nor be refused for a file that is going.
  struct Case {
    const char* name;
    bool fileThere;
    std::function<void(SimpleFileService&, const std::string&)> race;
    uint64_t code;
  };
  const Case cases[] = {
      {"an open of the file", true,
       [](SimpleFileService& service, const std::string& path) { service.OpenSimpleFile(path); },
       QorDataStructs::QorSimpleFileDoesNotExist},
      {"a create of a name without a file", false,
       [](SimpleFileService& service, const std::string& path) { service.CreateSimpleFileNamed(path, 0); }, 0},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    SimpleFilesHarness harness;
    auto& registry = harness.HookRegistry();
    auto& service = harness.Start();
    const std::string path = harness.PathOf("dir/raced");
    if (entry.fileThere) {
      service.CreateSimpleFileNamed(path, 0);
      NamesWrite(service, path, "old");
      service.CloseSimpleFile(path);
    }
    QorTest::SyncPoints points;
    points.Arm("SimpleFileService::WaitsForBusyName");
    std::atomic<bool> raced{false};
    std::atomic<uint64_t> code{0};
    std::thread racer;
    registry.BeforeRemove = [&](const std::string& name) {
      if (name != path || racer.joinable()) return;
      racer = std::thread([&] {
        code = NamesCodeOf([&] { entry.race(service, path); });
        raced = true;
      });
      // The racer either ends or waits for the delete.
      EXPECT_TRUE(
          QorTest::Eventually([&] { return raced.load() || points.Hits("SimpleFileService::WaitsForBusyName") > 0; }));
    };
    service.DeleteSimpleFile(path);
    ASSERT_TRUE(racer.joinable());
    racer.join();
    registry.BeforeRemove = nullptr;

    EXPECT_EQ(code.load(), entry.code);
    if (code.load() != 0) {
      EXPECT_FALSE(fs::exists(path));
      EXPECT_TRUE(harness.RegisteredNames().empty());
      continue;
    }
    // Opened: the file is there under its name, registered, and keeps what
    // a flush returned for.
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(harness.RegisteredNames(), std::vector<std::string>{path});
    NamesWrite(service, path, "new");
    service.FlushSimpleFile(path);
    harness.Files().SimulateCrash();
    EXPECT_EQ(ReadWholeFile(path), "new");
  }
}

TEST(SimpleFileNamesTest, ADeleteThatFailsFreesItsNameForTheOpenWaitingOnIt) {
  // The delete holds the name while it removes: a failure there must still
  // wake the open that waits, which then finds the file the delete left.
  SimpleFilesHarness harness;
  auto& registry = harness.HookRegistry();
  auto& service = harness.Start();
  const std::string path = harness.PathOf("dir/kept");
  service.CreateSimpleFileNamed(path, 0);
  NamesWrite(service, path, "old");
  service.CloseSimpleFile(path);
  QorTest::SyncPoints points;
  points.Arm("SimpleFileService::WaitsForBusyName");
  std::atomic<bool> opened{false};
  std::atomic<uint64_t> code{0};
  std::thread opener;
  registry.BeforeRemove = [&](const std::string&) {
    opener = std::thread([&] {
      code = NamesCodeOf([&] { service.OpenSimpleFile(path); });
      opened = true;
    });
    EXPECT_TRUE(QorTest::Eventually([&] { return points.Hits("SimpleFileService::WaitsForBusyName") > 0; }));
    throw QorMisc::InvalidOperationException("injected registry failure", QorDataStructs::QorSQLiteError);
  };
  EXPECT_EQ(NamesCodeOf([&] { service.DeleteSimpleFile(path); }), uint64_t{QorDataStructs::QorSQLiteError});
  registry.BeforeRemove = nullptr;
  ASSERT_TRUE(opener.joinable());
  const bool woke = QorTest::Eventually([&] { return opened.load(); });
  // Not woken, the still joinable thread ends the run rather than hang it.
  ASSERT_TRUE(woke) << "the open still waits for the failed delete";
  opener.join();
  EXPECT_EQ(code.load(), 0u);
  std::string read(3, '\0');
  EXPECT_EQ(service.ReadSimpleFile(read.data(), path, 0, 3, FileIoOrigin::Start), QorDataStructs::QorNoError);
  EXPECT_EQ(read, "old");
  service.CloseSimpleFile(path);
  service.DeleteSimpleFile(path);
  EXPECT_FALSE(fs::exists(path));
}

TEST(SimpleFileNamesTest, ARowLeftWithoutItsFileDoesNotKeepACreateFromItsName) {
  // A power loss can leave a durable row whose file's name was not.
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string path = harness.PathOf("lost");
  harness.Services().FileSystemObjectsRegistry->AddObject(
      QorCore::FileSystemObject(path, 0, QorCore::FileSystemObjectType::SimpleFile));
  service.CreateSimpleFileNamed(path, 3);
  EXPECT_EQ(service.GetSimpleFileSize(path), 3u);
  EXPECT_EQ(harness.RegisteredNames(), std::vector<std::string>{path});
}

TEST(SimpleFileNamesTest, AFileAPowerLossTakesBackToItsOldNameKeepsItsRow) {
  // The old name's row may go only once the move is durable: a power loss
  // before that puts the file back under its old name, and a file without a
  // row is one the integrity check never looks at. Renamed closed and open.
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    SimpleFilesHarness harness(1, 1, DirectoryEntries::DurableAfterSync);
    auto& service = harness.Start();
    const std::string from = service.CreateSimpleFileNamed(harness.PathOf("d/from"), 0);
    NamesWrite(service, from, "kept");
    service.FlushSimpleFile(from);
    if (!open) service.CloseSimpleFile(from);
    const std::string to = harness.PathOf("e/to");
    harness.Files().InjectFault(QorTest::FaultRule{.operation = FileFault::SyncDirectory, .times = 0});
    EXPECT_NE(service.RenameSimpleFile(from, to), QorDataStructs::QorNoError);
    // Not durable: both names keep a row meanwhile.
    const auto rows = harness.RegisteredNames();
    EXPECT_EQ(std::multiset<std::string>(rows.begin(), rows.end()), (std::multiset<std::string>{from, to}));

    harness.Files().SimulateCrash();
    harness.Files().ClearFaults();
    EXPECT_TRUE(fs::exists(from) && ReadWholeFile(from) == "kept");
    EXPECT_FALSE(fs::exists(to));
    const auto after = harness.RegisteredNames();
    EXPECT_EQ(std::count(after.begin(), after.end(), from), 1);
  }
}

TEST(SimpleFileNamesTest, TheOldNameOfARenameWhoseSyncFailedLosesItsRowOnceLaterSyncsMakeTheMoveDurable) {
  // The move happened, but the syncs that make it durable failed: the old
  // name keeps its row, as a power loss would put the file back there. Once
  // later syncs of both directories succeed, no power loss can: a row left
  // then names no file for good, and every integrity check reports it
  // missing. A sync of one directory alone leaves the move undurable.
  struct Case {
    const char* name;
    const char* to;
    std::function<void(SimpleFilesHarness&, SimpleFileService&)> later;
    bool settled;
  };
  const auto flushNew = [](SimpleFilesHarness& harness, SimpleFileService& service, const std::string& name) {
    const std::string path = service.CreateSimpleFileNamed(harness.PathOf(name), 0);
    NamesWrite(service, path, "later");
    service.FlushSimpleFile(path);
  };
  const Case cases[] = {
      {"within a directory, then a flush there", "d/to",
       [&](SimpleFilesHarness& harness, SimpleFileService& service) { flushNew(harness, service, "d/later"); }, true},
      {"within a directory, then a delete there", "d/to",
       [](SimpleFilesHarness& harness, SimpleFileService& service) {
         service.DeleteSimpleFile(harness.PathOf("d/absent"));
       },
       true},
      {"across directories, then flushes in both", "e/to",
       [&](SimpleFilesHarness& harness, SimpleFileService& service) {
         flushNew(harness, service, "d/later");
         flushNew(harness, service, "e/later");
       },
       true},
      {"across directories, then another rename between them", "e/to",
       [&](SimpleFilesHarness& harness, SimpleFileService& service) {
         const std::string other = service.CreateSimpleFileNamed(harness.PathOf("d/other"), 0);
         service.CloseSimpleFile(other);
         ASSERT_EQ(service.RenameSimpleFile(other, harness.PathOf("e/other")), QorDataStructs::QorNoError);
       },
       true},
      {"across directories, then a flush in the old one only", "e/to",
       [&](SimpleFilesHarness& harness, SimpleFileService& service) { flushNew(harness, service, "d/later"); }, false},
      {"across directories, then a flush in the new one only", "e/to",
       [&](SimpleFilesHarness& harness, SimpleFileService& service) { flushNew(harness, service, "e/later"); }, false},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    SimpleFilesHarness harness(1, 1, DirectoryEntries::DurableAfterSync);
    auto& service = harness.Start();
    const std::string from = service.CreateSimpleFileNamed(harness.PathOf("d/from"), 0);
    NamesWrite(service, from, "kept");
    service.CloseSimpleFile(from);
    const std::string to = harness.PathOf(entry.to);
    harness.Files().InjectFault(QorTest::FaultRule{.operation = FileFault::SyncDirectory, .times = 0});
    EXPECT_NE(service.RenameSimpleFile(from, to), QorDataStructs::QorNoError);
    harness.Files().ClearFaults();

    entry.later(harness, service);
    const auto rows = harness.RegisteredNames();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), to), 1);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), from), entry.settled ? 0 : 1);

    // Whatever a power loss now leaves, the file keeps its row.
    harness.Files().SimulateCrash();
    const std::string& there = entry.settled ? to : from;
    EXPECT_TRUE(fs::exists(there) && ReadWholeFile(there) == "kept") << there;
    const auto after = harness.RegisteredNames();
    EXPECT_EQ(std::count(after.begin(), after.end(), there), 1);
  }
}

TEST(SimpleFileNamesTest, TheOldNameOfARenameWhoseSyncFailedLosesItsRowAtAStopThatMakesTheMoveDurable) {
  // No later sync came before the stop: the renames waiting for one are
  // known to this run alone, so a row the stop leaves names no file for good
  // after the restart, and every integrity check reports it missing. The
  // stop makes the moves durable and drops the rows; one whose sync still
  // fails keeps its row, as a power loss may still put the file back there.
  struct Case {
    const char* name;
    const char* to;
    bool syncFailsAtStop;
  };
  const Case cases[] = {
      {"within a directory", "d/to", false},
      {"across directories", "e/to", false},
      {"across directories, the sync failing at the stop too", "e/to", true},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    SimpleFilesHarness harness(1, 1, DirectoryEntries::DurableAfterSync);
    auto& service = harness.Start();
    const std::string from = service.CreateSimpleFileNamed(harness.PathOf("d/from"), 0);
    NamesWrite(service, from, "kept");
    service.CloseSimpleFile(from);
    const std::string to = harness.PathOf(entry.to);
    harness.Files().InjectFault(QorTest::FaultRule{.operation = FileFault::SyncDirectory, .times = 0});
    EXPECT_NE(service.RenameSimpleFile(from, to), QorDataStructs::QorNoError);
    if (!entry.syncFailsAtStop) harness.Files().ClearFaults();

    harness.Stop(true);
    harness.Files().ClearFaults();
    harness.Start();
    const auto rows = harness.RegisteredNames();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), to), 1);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), from), entry.syncFailsAtStop ? 1 : 0);

    // Whatever a power loss now leaves, the file keeps its row.
    harness.Stop(false);
    harness.Files().SimulateCrash();
    const std::string& there = entry.syncFailsAtStop ? from : to;
    EXPECT_TRUE(fs::exists(there) && ReadWholeFile(there) == "kept") << there;
    const auto after = harness.RegisteredNames();
    EXPECT_EQ(std::count(after.begin(), after.end(), there), 1);
  }
}

TEST(SimpleFileNamesTest, ARenameKeepsTheRowOfAFileThatTookTheOldNameWhileItsMoveWasMadeDurable) {
  // The old name's row goes once the move is durable, without the table held
  // in between: a file that took the old name meanwhile owns that row, and
  // a file without a row is one the integrity check never looks at.
  struct Case {
    const char* name;
    std::function<void(SimpleFileService&, const std::string& from, const std::string& to)> meanwhile;
    std::set<std::string> files;  // of "from" and "to", those left, each with its row alone
  };
  const Case cases[] = {
      {"nothing", [](SimpleFileService&, const std::string&, const std::string&) {}, {"to"}},
      {"a create of the old name, closed",
       [](SimpleFileService& service, const std::string& from, const std::string&) {
         service.CreateSimpleFileNamed(from, 0);
         service.CloseSimpleFile(from);
       },
       {"from", "to"}},
      {"a create of the old name, left open",
       [](SimpleFileService& service, const std::string& from, const std::string&) {
         service.CreateSimpleFileNamed(from, 0);
       },
       {"from", "to"}},
      {"a rename back onto the old name",
       [](SimpleFileService& service, const std::string& from, const std::string& to) {
         EXPECT_EQ(service.RenameSimpleFile(to, from), QorDataStructs::QorNoError);
       },
       {"from"}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    SimpleFilesHarness harness;
    auto& service = harness.Start();
    const std::string from = service.CreateSimpleFileNamed(harness.PathOf("d/from"), 0);
    NamesWrite(service, from, "moved");
    service.CloseSimpleFile(from);
    const std::string to = harness.PathOf("e/to");
    QorTest::SyncPoints points;
    bool ran = false;
    // On the renaming thread, between its syncs and the row's removal; once
    // only, as a rename run from here reaches the point too.
    points.SetCallback("SimpleFileService::RenameMadeDurable", [&] {
      if (std::exchange(ran, true)) return;
      entry.meanwhile(service, from, to);
    });
    EXPECT_EQ(service.RenameSimpleFile(from, to), QorDataStructs::QorNoError);
    EXPECT_TRUE(ran);
    points.SetCallback("SimpleFileService::RenameMadeDurable", nullptr);

    std::multiset<std::string> expectedRows;
    for (const auto& [label, path] : {std::pair{"from", from}, std::pair{"to", to}}) {
      const bool left = entry.files.contains(label);
      EXPECT_EQ(fs::exists(path), left) << label;
      if (left) expectedRows.insert(path);
    }
    const auto rows = harness.RegisteredNames();
    EXPECT_EQ(std::multiset<std::string>(rows.begin(), rows.end()), expectedRows);
  }
}

}  // namespace SimpleFileNamesTestNames
