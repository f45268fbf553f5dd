/*
 * Exercises FileFactory on real files and directories and pins down both what it leaves on disk
 * and the exact first line of its failure messages. The fixture hands each test a temporary
 * directory and a factory; a test prepares files with plain helpers, calls the factory, and reads
 * the result back past it. Expected messages are assembled from errno constants and the system's
 * text, so they hold wherever the numbers differ. An open handle locks its file, so tests that
 * reopen a path first let the earlier handle go out of scope. One test parks a thread at a sync
 * point to prove an order of durability, and another may run its checks in a child process without
 * root rights.
 */
#include "server/foundation/errors/Assert.h"
#include "server/foundation/files/FileFactory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <cerrno>
#include <set>

using namespace QorMisc::Filesystem;

namespace {

const WriteSessionId NoSession{};

// GoogleTest builds a new fixture object for each test, so files, locks and directories of one
// test are not seen by the next.
class FileFactoryTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The system's text for an error number, as the messages carry it.
  static std::string Reason(int error) { return std::generic_category().message(error); }

  // The message of the FilesystemException the call throws.
  template <typename Call>
  std::string FailureOf(Call call) {
    // Just FilesystemException is caught here. An exception of another type passes through and
    // fails the test, so a matching message also proves the type.
    try {
      call();
    } catch (const QorMisc::FilesystemException& e) {
      // The text can go on after the first line, so it is cut at the first newline. Without one,
      // find gives npos and substr keeps the whole text.
      const std::string text = e.what();
      return text.substr(0, text.find('\n'));
    }
    // ADD_FAILURE records the failure but does not return, which a function with a result needs.
    // The empty string returned next also differs from the messages the callers expect.
    ADD_FAILURE() << "no FilesystemException";
    return {};
  }

  // Collects the paths of one ForEachFile walk relative to its start, leaving out the extension
  // .failed. The set makes the comparison independent of the order in which the system lists
  // entries, but it would also hide an entry reported twice.
  std::set<std::string> Walk(const std::string& directory, bool files, bool directories, bool recursive) {
    std::set<std::string> seen;
    factory_.ForEachFile(
        directory, ".failed",
        [&](const std::string& path) { seen.insert(std::filesystem::relative(path, directory).string()); },
        NoSession, files, directories, recursive);
    return seen;
  }

  QorTest::TempDirectory dir_;
  FileFactory factory_;
};

}  // namespace

TEST_F(FileFactoryTest, CreateNewRefusesAnExistingFileAndLeavesItAlone) {
  QorTest::WriteWholeFile(Path("a"), "keep me");
  EXPECT_EQ(FailureOf([&] { factory_.OpenOrCreateFile(Path("a"), OpenMode::ReadWrite, CreateMode::CreateNew, NoSession); }),
            "File '" + Path("a") + "' already exists.");
  EXPECT_EQ(QorTest::ReadWholeFile(Path("a")), "keep me");

  // The same mode on a free name succeeds, so the refusal above is due to the existing file and
  // not to the mode.
  auto created = factory_.OpenOrCreateFile(Path("b"), OpenMode::ReadWrite, CreateMode::CreateNew, NoSession);
  EXPECT_EQ(created->GetSize(), 0u);
}

TEST_F(FileFactoryTest, CreateModesDecideExistenceAndTruncation) {
  QorTest::WriteWholeFile(Path("a"), "content");
  struct Case {
    OpenMode open;
    CreateMode create;
    std::string expected;
  };
  // OpenMode::Write appears here with a read of the content: a handle opened for writing can be
  // read as well.
  const Case cases[] = {
      {OpenMode::ReadWrite, CreateMode::OpenExisting, "content"},  // reopening never cuts
      {OpenMode::Write, CreateMode::OpenExisting, "content"},
      {OpenMode::Read, CreateMode::OpenExisting, "content"},
      {OpenMode::ReadWrite, CreateMode::CreateAlways, ""},
  };
  for (const auto& c : cases) {
    // Written anew in each round, so that a cut made in one round cannot pass for the result of
    // the next. The handle of the previous round is gone by now, which lets the open below
    // succeed.
    QorTest::WriteWholeFile(Path("a"), "content");
    auto file = factory_.OpenOrCreateFile(Path("a"), c.open, c.create, NoSession);
    // The buffer takes its size from the handle, so after CreateAlways this becomes a read of zero
    // bytes, which must succeed too.
    std::string read(file->GetSize(), '\0');
    file->Read(0, read.size(), read.data(), FileIoOrigin::Start);
    EXPECT_EQ(read, c.expected) << static_cast<int>(c.open) << "/" << static_cast<int>(c.create);
  }
  EXPECT_EQ(FailureOf([&] { factory_.OpenOrCreateFile(Path("missing"), OpenMode::Read, CreateMode::OpenExisting, NoSession); }),
            "File '" + Path("missing") + "' does not exist.");
  auto fresh = factory_.OpenOrCreateFile(Path("new"), OpenMode::ReadWrite, CreateMode::CreateAlways, NoSession);
  EXPECT_TRUE(std::filesystem::exists(Path("new")));
}

TEST_F(FileFactoryTest, ReadOnlyModesNeedOpenExisting) {
  // Creating a file is left to ReadWrite. The other modes are refused with an assertion rather
  // than a FilesystemException, and before the path is touched: x must not exist after all eight
  // calls.
  for (auto open : {OpenMode::Read, OpenMode::Write}) {
    for (auto create : {CreateMode::CreateNew, CreateMode::CreateAlways}) {
      EXPECT_THROW(factory_.OpenOrCreateFile(Path("x"), open, create, NoSession), AssertionFailedException);
      EXPECT_THROW(factory_.OpenOrCreateMemoryMappedFile(Path("x"), open, create, NoSession), AssertionFailedException);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Path("x")));
}

TEST_F(FileFactoryTest, AnOpenFileCannotBeOpenedAgainUntilClosed) {
  bool created = false;
  // This handle stays open through the refusals below. The lock works within one process too, and
  // even against an open that just wants to read.
  auto first = factory_.OpenOrCreateWithParents(Path("a"), 0, created, NoSession);
  EXPECT_EQ(
      FailureOf([&] { factory_.OpenOrCreateFile(Path("a"), OpenMode::Read, CreateMode::OpenExisting, NoSession); }),
      "open failed with " + std::to_string(EWOULDBLOCK) + " for " + Path("a") + ": " + Reason(EWOULDBLOCK));
  // The simple variant meets the same lock but puts another call name in front of its message, so
  // code that matches on the text must know both.
  EXPECT_EQ(
      FailureOf([&] { factory_.OpenOrCreateSimple(Path("a"), 0, created, NoSession); }),
      "CreateFileA failed with " + std::to_string(EWOULDBLOCK) + " for " + Path("a") + ": " + Reason(EWOULDBLOCK));
  // CreateAlways must not cut a file that someone else holds.
  first->Write(0, 3, "abc", FileIoOrigin::Start);
  // The three bytes have to be in the file before the refused open; otherwise an empty file could
  // mean either a cut or a write that had not arrived.
  first->Flush();
  EXPECT_THROW(factory_.OpenOrCreateFile(Path("a"), OpenMode::ReadWrite, CreateMode::CreateAlways, NoSession),
               QorMisc::FilesystemException);
  EXPECT_EQ(QorTest::ReadWholeFile(Path("a")), "abc");
  // Destroying the handle is enough to release the file; no explicit Close is needed before the
  // next open.
  first.reset();
  EXPECT_NO_THROW(factory_.OpenOrCreateFile(Path("a"), OpenMode::Read, CreateMode::OpenExisting, NoSession));
}

TEST_F(FileFactoryTest, ADirectoryIsNotAFile) {
  // On Linux a read-only open of a directory succeeds at the system level, so Read is the mode in
  // which a directory could slip through as a file.
  std::filesystem::create_directory(Path("d"));
  EXPECT_EQ(
      FailureOf([&] { factory_.OpenOrCreateFile(Path("d"), OpenMode::Read, CreateMode::OpenExisting, NoSession); }),
      "open failed with " + std::to_string(EISDIR) + " for " + Path("d") + ": " + Reason(EISDIR));
}

TEST_F(FileFactoryTest, OpenOrCreateWithParentsMakesDirectoriesAndKeepsExistingContent) {
  bool created = false;
  const std::string deep = Path("x/y/z/file.bin");
  {
    // The 123 does not become the file's size: after four bytes are written and the handle is
    // closed by the end of the block, the reopened file measures 4.
    auto file = factory_.OpenOrCreateWithParents(deep, 123, created, NoSession);
    EXPECT_TRUE(created);
    file->Write(0, 4, "data", FileIoOrigin::Start);
  }
  // The flag is written on both outcomes: it was true from the first call and has to be set back
  // to false here.
  auto again = factory_.OpenOrCreateWithParents(deep, 0, created, NoSession);
  EXPECT_FALSE(created);
  EXPECT_EQ(again->GetSize(), 4u);

  // The simple variant makes no parents, and its failure must not leave a directory behind either.
  EXPECT_THROW(factory_.OpenOrCreateSimple(Path("missing/file"), 0, created, NoSession), QorMisc::FilesystemException);
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
}

TEST_F(FileFactoryTest, RenameCreatesTheTargetParentAndReplacesAnExistingTarget) {
  QorTest::WriteWholeFile(Path("a"), "new");
  factory_.Rename(Path("a"), Path("p/q/b"), NoSession);
  EXPECT_EQ(QorTest::ReadWholeFile(Path("p/q/b")), "new");

  // Now the target exists, with other content, and its parent too, so this call tests the
  // replacement alone.
  QorTest::WriteWholeFile(Path("c"), "newer");
  factory_.Rename(Path("c"), Path("p/q/b"), NoSession);
  EXPECT_EQ(QorTest::ReadWholeFile(Path("p/q/b")), "newer");
  EXPECT_FALSE(std::filesystem::exists(Path("c")));

  // The parent of z exists, so the call gets as far as the rename itself, and the message names
  // both paths.
  EXPECT_EQ(FailureOf([&] { factory_.Rename(Path("missing"), Path("z"), NoSession); }),
            "rename failed with " + std::to_string(ENOENT) + " for " + Path("missing") + " to " + Path("z") + ": " +
                Reason(ENOENT));
  // A bare name has no parent path, so the directory step fails before anything is renamed. The
  // message therefore shows nothing between "for" and the colon.
  EXPECT_EQ(FailureOf([&] { factory_.Rename(Path("p/q/b"), "bare", NoSession); }),
            "create_directories failed with " + std::to_string(EINVAL) + " for : " + Reason(EINVAL));
}

TEST_F(FileFactoryTest, ForEachFileFiltersByExactExtensionAndKind) {
  // The names probe the filter. A file called just .failed is dropped, although std::filesystem
  // gives such a name no extension; a.failed.bak stays because its last extension differs, and
  // a.FAILED because case counts.
  for (const char* name : {"a.failed", ".failed", "a.failed.bak", "a.FAILED", "b.txt", "sub/c.txt", "sub/d.failed"}) {
    std::filesystem::create_directories((dir_ / name).parent_path());
    QorTest::WriteWholeFile(dir_ / name, "x");
  }
  const std::string root = dir_.Path().string();
  EXPECT_EQ(Walk(root, true, false, false), (std::set<std::string>{"a.failed.bak", "a.FAILED", "b.txt"}));
  // Without recursion a directory is reported itself but not entered: sub appears, sub/c.txt does
  // not.
  EXPECT_EQ(Walk(root, true, true, false), (std::set<std::string>{"a.failed.bak", "a.FAILED", "b.txt", "sub"}));
  EXPECT_EQ(Walk(root, true, false, true), (std::set<std::string>{"a.failed.bak", "a.FAILED", "b.txt", "sub/c.txt"}));
  EXPECT_EQ(Walk(root, false, true, true), (std::set<std::string>{"sub"}));
  // A missing start directory is an empty walk, not an error.
  EXPECT_TRUE(Walk(Path("missing"), true, true, true).empty());
}

TEST_F(FileFactoryTest, AFailingCallbackDoesNotStopTheWalk) {
  for (const char* name : {"a", "b", "c"}) QorTest::WriteWholeFile(dir_ / name, "x");
  std::vector<std::string> seen;
  factory_.ForEachFile(
      dir_.Path().string(), "",
      [&](const std::string& path) {
        // Recorded before the throw, so the failing call counts as well: one that throws and two
        // after it make 3, while a walk that stopped would leave 1.
        seen.push_back(path);
        if (seen.size() == 1) throw std::runtime_error("callback broke");
      },
      NoSession, true, false, false);
  EXPECT_EQ(seen.size(), 3u);
}

// A walk that must not miss a file hears of each entry it cannot tell the
// type of (here a symbolic link to itself, whose stat fails with ELOOP),
// where ForEachFile skips it; directories and files below are left out.
TEST_F(FileFactoryTest, TheWalkThatMustNotMissAFileReportsEntriesWhoseTypeCannotBeTold) {
  for (const char* name : {"a", "sub/b"}) {
    std::filesystem::create_directories((dir_ / name).parent_path());
    QorTest::WriteWholeFile(dir_ / name, "x");
  }
  // The first argument is the target and the second the link, so the link points at itself and
  // cannot be resolved.
  std::filesystem::create_symlink(Path("loop"), Path("loop"));
  const std::string root = dir_.Path().string();
  // The link is missing from this result and nothing is thrown, so a caller of ForEachFile cannot
  // notice the gap.
  EXPECT_EQ(Walk(root, true, true, false), (std::set<std::string>{"a", "sub"}));

  std::vector<std::string> files;
  std::vector<std::string> unknown;
  factory_.ForEachFileOrUnknown(
      root, [&](const std::string& path) { files.push_back(path); },
      [&](const std::string& path, const std::exception& e) {
        // The path arrives as its own argument and must also be in the exception's text, so that
        // logging the exception alone still tells which entry it was.
        unknown.push_back(path);
        EXPECT_NE(std::string(e.what()).find(Path("loop")), std::string::npos) << e.what();
      },
      NoSession);
  // A vector, unlike the set in Walk, would also show an entry reported twice.
  EXPECT_EQ(files, std::vector<std::string>{Path("a")});
  EXPECT_EQ(unknown, std::vector<std::string>{Path("loop")});

  // A failing callback ends the walk with its failure; a missing directory
  // calls nothing.
  EXPECT_THROW(factory_.ForEachFileOrUnknown(
                   root, [](const std::string&) { throw std::runtime_error("callback broke"); },
                   [](const std::string&, const std::exception&) {}, NoSession),
               std::runtime_error);
  factory_.ForEachFileOrUnknown(
      Path("missing"), [](const std::string&) { ADD_FAILURE(); },
      [](const std::string&, const std::exception&) { ADD_FAILURE(); }, NoSession);
}

TEST_F(FileFactoryTest, ExistenceQueriesTellFilesFromDirectories) {
  QorTest::WriteWholeFile(Path("f"), "x");
  std::filesystem::create_directory(Path("d"));
  EXPECT_TRUE(factory_.FileExists(Path("f"), NoSession));
  EXPECT_FALSE(factory_.FileExists(Path("d"), NoSession));
  // An absent name and a path that leads through a regular file both answer false without an
  // error, since nothing can exist there.
  EXPECT_FALSE(factory_.FileExists(Path("none"), NoSession));
  EXPECT_FALSE(factory_.FileExists(Path("f/below"), NoSession));  // ENOTDIR
  EXPECT_TRUE(factory_.DirectoryExists(Path("d"), NoSession));
  EXPECT_FALSE(factory_.DirectoryExists(Path("f"), NoSession));
  EXPECT_FALSE(factory_.DirectoryExists(Path("none"), NoSession));
}

// A denied query is no answer: a file taken for absent gets created over or
// skipped by the caller.
TEST_F(FileFactoryTest, AccessDeniedIsAnErrorOfEveryExistenceQuery) {
  std::filesystem::create_directory(Path("locked"));
  // Written before the permissions are taken away. With mode 0 the directory cannot be searched,
  // so looking up even an existing file below it gives EACCES.
  QorTest::WriteWholeFile(Path("locked/f"), "x");
  ::chmod(Path("locked").c_str(), 0);
  const std::string denied =
      "exists failed with " + std::to_string(EACCES) + " for " + Path("locked/f") + ": " + Reason(EACCES);
  // Throws instead of using EXPECT, because it may run in a child process, where a recorded
  // expectation would not reach the parent's results. A query that wrongly succeeds also ends in a
  // throw, as FailureOf then returns an empty string.
  auto check = [&] {
    if (FailureOf([&] { factory_.FileExists(Path("locked/f"), NoSession); }) != denied) {
      throw std::runtime_error("FileExists did not report EACCES");
    }
    if (FailureOf([&] { factory_.DirectoryExists(Path("locked/f"), NoSession); }) != denied) {
      throw std::runtime_error("DirectoryExists did not report EACCES");
    }
    if (FailureOf([&] { factory_.MakeSurePathExist(Path("locked/f"), NoSession); }) != denied) {
      throw std::runtime_error("MakeSurePathExist did not report EACCES");
    }
  };
  if (::geteuid() != 0) {
    EXPECT_NO_THROW(check());
  } else {
    // Root is never denied: ask as an unprivileged user in a child process.
    ::chmod(dir_.Path().c_str(), 0755);
    const auto result = QorTest::RunInChild([&] {
      // The group goes first: once the user id is given up, the process may no longer change its
      // group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) throw std::runtime_error("cannot drop privileges");
      check();
    });
    EXPECT_EQ(result.exitCode, 0);
  }
  ::chmod(Path("locked").c_str(), 0700);
}

// A directory another call has just made is not durable until that call has
// synced it into its parent: a call that finds it there and puts a file in
// it must not return before, or a power loss takes the file's directory and
// the file with it.
TEST_F(FileFactoryTest, ADirectoryAnotherCallIsMakingIsDurableBeforeACallUsingItReturns) {
  struct Case {
    const char* name;
    std::function<void(FileFactory&, const std::string&)> use;
  };
  const Case cases[] = {
      {"open with parents",
       [](FileFactory& files, const std::string& made) {
         bool created = false;
         files.OpenOrCreateWithParents(made + "/f", 0, created, NoSession);
       }},
      {"make the same path",
       [](FileFactory& files, const std::string& made) { files.MakeSurePathExist(made, NoSession); }},
      {"make a path below",
       [](FileFactory& files, const std::string& made) { files.MakeSurePathExist(made + "/below", NoSession); }},
      {"rename into it",
       [this](FileFactory& files, const std::string& made) {
         QorTest::WriteWholeFile(Path("source"), "x");
         files.Rename(Path("source"), made + "/g", NoSession);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path, m-0/n, m-1/n and so on, with both levels missing, so there are
    // directories to make every time. The index comes from pointer arithmetic, which works because
    // the loop takes c by reference.
    const std::string made = Path(std::string("m-") + std::to_string(&c - cases) + "/n");
    QorTest::SyncPoints points;
    // Only the maker is held: the user may make directories of its own.
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> makerHeld{false};
    points.SetCallback("FileFactory::DirectoriesMade", [&] {
      // exchange returns the old value: the first thread to arrive, the maker, sees false and
      // waits, and later arrivals see true and pass.
      if (!makerHeld.exchange(true)) opened.wait();
    });
    std::thread maker([&] { factory_.MakeSurePathExist(made, NoSession); });
    // From here on the directories exist but their maker has not returned. The user thread must
    // start in this window, or it would make them itself.
    ASSERT_TRUE(points.WaitUntilReached("FileFactory::DirectoriesMade"));
    // Until the gate opens, a hit at this point can come just from the user thread, since the
    // maker is parked.
    points.Arm("FileFactory::WaitsForDirectory");
    std::atomic<bool> returned{false};
    std::thread user([&] {
      c.use(factory_, made);
      returned = true;
    });
    // Waits for one of two outcomes: the user returned too early, or it reached the wait. Checking
    // the flag at once would pass merely because the thread had not run yet.
    EXPECT_TRUE(QorTest::Eventually([&] { return returned || points.Hits("FileFactory::WaitsForDirectory") > 0; }));
    EXPECT_FALSE(returned) << "returned while the directory was not yet synced";
    // Opening the gate lets the maker finish, which in turn releases the user. Both are joined
    // before the locals they hold by reference go away.
    gate.set_value();
    maker.join();
    user.join();
    EXPECT_TRUE(returned);
  }
}

TEST_F(FileFactoryTest, DirectoryMaintenance) {
  factory_.MakeSurePathExist(Path("m/n/o"), NoSession);
  EXPECT_TRUE(std::filesystem::is_directory(Path("m/n/o")));
  // Empty means that no file lies at any depth: m holds n and o and still counts as empty, until f
  // appears three levels down.
  EXPECT_TRUE(factory_.IsDirectoryEmpty(Path("m"), NoSession));  // only directories below
  QorTest::WriteWholeFile(Path("m/n/o/f"), "x");
  EXPECT_FALSE(factory_.IsDirectoryEmpty(Path("m"), NoSession));
  factory_.MakeSurePathExist(Path("m/n/o/f"), NoSession);  // exists as a file: left alone
  EXPECT_TRUE(std::filesystem::is_regular_file(Path("m/n/o/f")));

  EXPECT_EQ(factory_.GetFileSize(Path("m/n/o/f"), NoSession), 1u);
  factory_.RemoveFile(Path("m/n/o/f"), NoSession);
  factory_.RemoveFile(Path("m/n/o/f"), NoSession);  // already gone: fine
  // Called twice, like RemoveFile above: removing what is already gone succeeds, so a cleanup can
  // be repeated.
  factory_.RemoveAll(Path("m"), NoSession);
  factory_.RemoveAll(Path("m"), NoSession);
  EXPECT_FALSE(std::filesystem::exists(Path("m")));
}

TEST_F(FileFactoryTest, QueriesOfMissingFilesNameTheErrorAndPath) {
  // The three queries fail for the same reason on the same path, so their messages differ just in
  // the name of the operation in front.
  const std::string missing = Path("none");
  const std::string enoent = std::to_string(ENOENT);
  EXPECT_EQ(FailureOf([&] { factory_.GetFileSize(missing, NoSession); }),
            "file_size failed with " + enoent + " for " + missing + ": " + Reason(ENOENT));
  EXPECT_EQ(FailureOf([&] { factory_.GetLastWriteTime(missing); }),
            "last_write_time failed with " + enoent + " for " + missing + ": " + Reason(ENOENT));
  EXPECT_EQ(FailureOf([&] { GetLastAccessTime(missing); }),
            "stat failed with " + enoent + " for " + missing + ": " + Reason(ENOENT));
}

TEST_F(FileFactoryTest, LastAccessTimeIsInHundredNanosecondTicksSince1601) {
  QorTest::WriteWholeFile(Path("f"), "x");
  // 2021-01-01 00:00:00.5 UTC
  const timespec times[2] = {{1609459200, 500000000}, {1609459200, 0}};
  // utimensat takes the access time first and the modification time second. Only the access time
  // has the half second, so mixing up the two would show.
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("f").c_str(), times, 0), 0);
  // 1601 lies 11644473600 seconds before 1970, so 1609459200 becomes 13253932800 seconds, or
  // 132539328000000000 ticks; the half second adds 5000000. The write time below stays in whole
  // seconds since 1970.
  EXPECT_EQ(GetLastAccessTime(Path("f")), 132539328005000000ULL);
  EXPECT_EQ(factory_.GetLastWriteTime(Path("f")), 1609459200);
}

TEST_F(FileFactoryTest, MemoryMappingChecksExistenceAndRefusesReadWrite) {
  QorTest::WriteWholeFile(Path("a"), "abc");
  EXPECT_EQ(FailureOf([&] { factory_.OpenOrCreateMemoryMappedFile(Path("none"), OpenMode::Read, CreateMode::OpenExisting, NoSession); }),
            "File '" + Path("none") + "' does not exist.");
  // ReadWrite is not supported for mappings, yet the existing file is what gets reported:
  // existence is checked before the mode.
  EXPECT_EQ(FailureOf([&] { factory_.OpenOrCreateMemoryMappedFile(Path("a"), OpenMode::ReadWrite, CreateMode::CreateNew, NoSession); }),
            "File '" + Path("a") + "' already exists.");
  // With existence no longer in the way, the mode itself is refused, with a different exception
  // type. None of the refused calls may have changed the file.
  EXPECT_THROW(factory_.OpenOrCreateMemoryMappedFile(Path("a"), OpenMode::ReadWrite, CreateMode::OpenExisting, NoSession),
               QorMisc::InvalidOperationException);
  EXPECT_EQ(QorTest::ReadWholeFile(Path("a")), "abc");
}
