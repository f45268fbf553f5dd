#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

using namespace QorMisc::Filesystem;
using QorTest::FaultInjectingFileFactory;
using QorTest::FaultRule;
using QorTest::FileFault;

namespace {

const WriteSessionId NoInjectedSession{};

class FaultInjectingFileFactoryTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::unique_ptr<IFile> Open(const std::string& name) {
    bool created = false;
    return factory_.OpenOrCreateWithParents(Path(name), 0, created, NoInjectedSession);
  }

  QorTest::TempDirectory dir_;
  FaultInjectingFileFactory factory_;
};

}  // namespace

TEST_F(FaultInjectingFileFactoryTest, RulesPickTheirCallsByOperationPathAndCount) {
  factory_.InjectFault({.operation = FileFault::Write, .pathPart = "log", .skip = 1, .times = 2, .error = 28});
  auto log = Open("a.log");
  auto data = Open("a.dat");
  data->Write(0, 1, "d", FileIoOrigin::Start);  // other path
  log->Write(0, 1, "1", FileIoOrigin::Start);   // skipped
  for (int i = 0; i < 2; ++i) {
    try {
      log->Write(1, 1, "2", FileIoOrigin::Start);
      FAIL() << "write " << i << " was not failed";
    } catch (const QorMisc::FilesystemException& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(e.what()).find('\n')),
                "Injected write failure: failed with 28 for " + Path("a.log") + ": No space left on device");
      // Coded as a real full disk is.
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorNoFreeSpace);
    }
  }
  log->Write(1, 1, "3", FileIoOrigin::Start);  // the rule is spent
  log->Close();
  EXPECT_EQ(QorTest::ReadWholeFile(Path("a.log")), "13");
  EXPECT_EQ(factory_.CallCount(FileFault::Write), 5u);
}

TEST_F(FaultInjectingFileFactoryTest, ATornWriteLandsItsFirstBytes) {
  factory_.InjectFault({.operation = FileFault::Write, .tornBytes = 3});
  auto file = Open("a");
  EXPECT_THROW(file->Write(0, 6, "abcdef", FileIoOrigin::Start), QorMisc::FilesystemException);
  file->Close();
  EXPECT_EQ(QorTest::ReadWholeFile(Path("a")), "abc");
}

TEST_F(FaultInjectingFileFactoryTest, FactoryOperationsFailWhenArmed) {
  factory_.InjectFault({.operation = FileFault::Open, .times = 0});
  bool created = false;
  EXPECT_THROW(factory_.OpenOrCreateWithParents(Path("a"), 0, created, NoInjectedSession), QorMisc::FilesystemException);
  EXPECT_THROW(factory_.OpenOrCreateFile(Path("a"), OpenMode::ReadWrite, CreateMode::CreateAlways, NoInjectedSession),
               QorMisc::FilesystemException);
  EXPECT_FALSE(std::filesystem::exists(Path("a")));
  factory_.ClearFaults();

  QorTest::WriteWholeFile(Path("a"), "x");
  factory_.InjectFault({.operation = FileFault::Rename, .pathPart = "to " + Path("b")});
  EXPECT_THROW(factory_.Rename(Path("a"), Path("b"), NoInjectedSession), QorMisc::FilesystemException);
  factory_.Rename(Path("a"), Path("c"), NoInjectedSession);
  EXPECT_TRUE(std::filesystem::exists(Path("c")));
  factory_.InjectFault({.operation = FileFault::Remove});
  EXPECT_THROW(factory_.RemoveFile(Path("c"), NoInjectedSession), QorMisc::FilesystemException);
  EXPECT_TRUE(std::filesystem::exists(Path("c")));
}

TEST_F(FaultInjectingFileFactoryTest, ACrashDropsWhatWasNotDurableAndReleasesTheFiles) {
  auto file = Open("a");
  file->Write(0, 8, "durable.", FileIoOrigin::Start);
  file->Flush();
  file->Write(3, 3, "XXX", FileIoOrigin::Start);     // overwrites durable bytes
  file->Write(0, 5, "+tail", FileIoOrigin::End);     // grows the file
  auto resized = Open("b");
  resized->Resize(4);                                // a resize syncs
  resized->Write(0, 2, "zz", FileIoOrigin::Start);
  auto closed = Open("c");
  closed->Write(0, 4, "kept", FileIoOrigin::Start);
  closed->Close();

  factory_.SimulateCrash();

  EXPECT_EQ(QorTest::ReadWholeFile(Path("a")), "durable.");
  EXPECT_EQ(QorTest::ReadWholeFile(Path("b")), std::string(4, '\0'));
  EXPECT_EQ(QorTest::ReadWholeFile(Path("c")), "kept");
  char byte = 0;
  EXPECT_THROW(file->Read(0, 1, &byte, FileIoOrigin::Start), QorMisc::FilesystemException);
  EXPECT_THROW(file->Write(0, 1, "x", FileIoOrigin::Start), QorMisc::FilesystemException);
  EXPECT_NO_THROW(file->Close());
  // The dead files hold no locks: recovery can open them again at once.
  FileFactory real;
  EXPECT_NO_THROW(real.OpenOrCreateFile(Path("a"), OpenMode::ReadWrite, CreateMode::OpenExisting, NoInjectedSession));
  auto reopened = Open("b");
  reopened->Write(0, 1, "y", FileIoOrigin::Start);
  EXPECT_EQ(reopened->GetSize(), 4u);
}

TEST_F(FaultInjectingFileFactoryTest, ReadsAndSizeQueriesMakeEarlierWritesDurable) {
  auto file = Open("a");
  file->Write(0, 3, "abc", FileIoOrigin::Start);
  EXPECT_EQ(file->GetSize(), 3u);  // the local File syncs before answering
  file->Write(3, 3, "def", FileIoOrigin::Start);
  char buffer[6];
  file->Read(0, 6, buffer, FileIoOrigin::Start);
  file->Write(6, 3, "ghi", FileIoOrigin::Start);
  factory_.SimulateCrash();
  EXPECT_EQ(QorTest::ReadWholeFile(Path("a")), "abcdef");
}

// A close syncs as a flush does, and a failed one can drop the writes too.
// What a failed sync dropped stays missing from the disk after the file is
// closed and gone, through the syncs that follow, until a later open of the
// file writes those bytes again or cuts them away.
TEST_F(FaultInjectingFileFactoryTest, DroppedWritesStayLostAfterTheFileIsClosed) {
  struct Case {
    const char* name;
    FileFault failing;
    // After the failure and the close: what a later open does, if anything.
    void (*later)(FaultInjectingFileFactory& files, const std::string& path);
    const char* afterCrash;
  };
  const Case cases[] = {
      {"a failed close, then the destructor's", FileFault::Close, nullptr, "durable."},
      {"a failed flush, then a flush and a close", FileFault::Flush, nullptr, "durable."},
      {"then a later open writes one of the bytes again", FileFault::Flush,
       [](FaultInjectingFileFactory& files, const std::string& path) {
         auto again = files.OpenOrCreateFile(path, OpenMode::ReadWrite, CreateMode::OpenExisting, NoInjectedSession);
         again->Write(3, 1, "!", FileIoOrigin::Start);
         again->Flush();
       },
       "dur!ble."},
      {"then a later open cuts the file", FileFault::Flush,
       [](FaultInjectingFileFactory& files, const std::string& path) {
         auto again = files.OpenOrCreateFile(path, OpenMode::ReadWrite, CreateMode::CreateAlways, NoInjectedSession);
         again->Write(0, 3, "new", FileIoOrigin::Start);
         again->Flush();
       },
       "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("f") + std::to_string(&c - cases));
    {
      auto file = factory_.OpenOrCreateFile(path, OpenMode::ReadWrite, CreateMode::CreateNew, NoInjectedSession);
      file->Write(0, 8, "durable.", FileIoOrigin::Start);
      file->Flush();
      file->Write(2, 3, "XYZ", FileIoOrigin::Start);
      factory_.InjectFault({.operation = c.failing, .dropsWrites = true});
      if (c.failing == FileFault::Close) {
        EXPECT_THROW(file->Close(), QorMisc::FilesystemException);
      } else {
        EXPECT_THROW(file->Flush(), QorMisc::FilesystemException);
        file->Flush();
        file->Close();
      }
    }
    EXPECT_EQ(QorTest::ReadWholeFile(path), "duXYZle.") << "the process still reads what it wrote";
    if (c.later != nullptr) c.later(factory_, path);
    factory_.SimulateCrash();
    EXPECT_EQ(QorTest::ReadWholeFile(path), c.afterCrash);
  }
}

// As Linux after a failed fsync: the writes it could not make durable read
// back, but a later flush that succeeds does not bring them to the disk;
// what is written over them again does get there.
TEST_F(FaultInjectingFileFactoryTest, AFlushThatDropsWritesLosesThemEvenAfterALaterFlush) {
  auto file = Open("a");
  file->Write(0, 8, "durable.", FileIoOrigin::Start);
  file->Flush();
  file->Write(2, 3, "XYZ", FileIoOrigin::Start);   // over durable bytes
  file->Write(8, 4, "lost", FileIoOrigin::Start);  // past the durable end
  factory_.InjectFault({.operation = FileFault::Flush, .dropsWrites = true});
  EXPECT_THROW(file->Flush(), QorMisc::FilesystemException);
  char read[12];
  file->Read(0, 12, read, FileIoOrigin::Start);
  EXPECT_EQ(std::string(read, 12), "duXYZle.lost");
  file->Write(3, 1, "!", FileIoOrigin::Start);     // covers one dropped byte again
  file->Write(12, 4, "late", FileIoOrigin::Start);
  file->Flush();
  factory_.SimulateCrash();
  EXPECT_EQ(QorTest::ReadWholeFile(Path("a")), std::string("dur!ble.") + std::string(4, '\0') + "late");
}

// As the local File: a failed sync before a read reaches the next flush (or
// close) once, since that flush's own sync would succeed without the bytes.
TEST_F(FaultInjectingFileFactoryTest, ASyncFailedBeforeAReadFailsTheNextFlushOrCloseOnce) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "flush");
    auto file = Open(close ? "c" : "f");
    file->Write(0, 3, "abc", FileIoOrigin::Start);
    factory_.InjectFault({.operation = FileFault::ImplicitSync, .dropsWrites = true});
    char read[3];
    EXPECT_THROW(file->Read(0, 3, read, FileIoOrigin::Start), QorMisc::FilesystemException);
    const auto durable = [&] { close ? file->Close() : file->Flush(); };
    EXPECT_THROW(durable(), QorMisc::FilesystemException);
    EXPECT_NO_THROW(durable());
  }
}

// FileFault::Any numbers every call in call order, so "fail the n-th call"
// picks one call whatever its kind; the factory names the calls it failed.
TEST_F(FaultInjectingFileFactoryTest, AnyCountsAndFailsEveryCallInOrder) {
  factory_.InjectFault({.operation = FileFault::Any, .skip = 2});
  auto file = Open("a");                                                 // call 0
  file->Write(0, 3, "abc", FileIoOrigin::Start);                         // call 1
  EXPECT_THROW(file->Flush(), QorMisc::FilesystemException);             // call 2 fails
  file->Close();                                                         // call 3
  factory_.Rename(Path("a"), Path("b"), NoInjectedSession);              // call 4
  factory_.SyncDirectory(dir_.Path().string(), NoInjectedSession);       // call 5
  EXPECT_EQ(factory_.CallCount(FileFault::Any), 6u);
  EXPECT_EQ(factory_.CallCount(FileFault::Flush), 1u);
  EXPECT_EQ(factory_.CallCount(FileFault::SyncDirectory), 1u);
  const auto failed = factory_.FailedCalls();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].operation, FileFault::Flush);
  EXPECT_EQ(failed[0].path, Path("a"));

  // A write failed through Any tears like one failed by name.
  factory_.InjectFault({.operation = FileFault::Any, .pathPart = "torn", .skip = 1, .tornBytes = 2});
  auto torn = Open("torn");
  try {
    torn->Write(0, 4, "wxyz", FileIoOrigin::Start);
    FAIL() << "the write was not failed";
  } catch (const QorMisc::FilesystemException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Injected write failure:", 0), 0u) << e.what();
  }
  torn->Close();
  EXPECT_EQ(QorTest::ReadWholeFile(Path("torn")), "wx");
}

TEST_F(FaultInjectingFileFactoryTest, ADirectorySyncCanFail) {
  factory_.InjectFault({.operation = FileFault::SyncDirectory, .pathPart = "sub"});
  factory_.MakeSurePathExist(Path("sub"), NoInjectedSession);
  EXPECT_THROW(factory_.SyncDirectory(Path("sub"), NoInjectedSession), QorMisc::FilesystemException);
  EXPECT_NO_THROW(factory_.SyncDirectory(Path("sub"), NoInjectedSession));
  EXPECT_EQ(factory_.CallCount(FileFault::SyncDirectory), 2u);
}

namespace {

// A factory whose names last only once their directory is synced.
class FaultInjectingDirectoryTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Read(const std::string& name) const { return QorTest::ReadWholeFile(Path(name)); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }
  void Sync(const std::string& directory = "") {
    factory_.SyncDirectory(directory.empty() ? dir_.Path().string() : Path(directory), NoInjectedSession);
  }
  void Write(const std::string& name, const std::string& content) {
    bool created = false;
    auto file = factory_.OpenOrCreateWithParents(Path(name), 0, created, NoInjectedSession);
    file->Write(0, content.size(), content.data(), FileIoOrigin::Start);
    file->Close();
  }

  QorTest::TempDirectory dir_;
  FaultInjectingFileFactory factory_{std::make_shared<FileFactory>(), QorTest::DirectoryEntries::DurableAfterSync};
};

}  // namespace

// Created, renamed and removed names that were not synced are undone, newest
// first, and what they replaced or removed comes back; a synced change stays.
TEST_F(FaultInjectingDirectoryTest, ACrashUndoesTheNamesNotSynced) {
  QorTest::WriteWholeFile(Path("old"), "old content");      // made around the factory: durable
  QorTest::WriteWholeFile(Path("doomed"), "doomed content");
  Write("kept", "synced");
  Sync();
  Write("tmp", "new content");  // durable content, name not synced
  factory_.Rename(Path("tmp"), Path("old"), NoInjectedSession);
  factory_.RemoveFile(Path("doomed"), NoInjectedSession);
  Write("fresh", "never synced");
  EXPECT_EQ(Read("old"), "new content");

  factory_.SimulateCrash();

  EXPECT_EQ(Read("kept"), "synced");
  EXPECT_EQ(Read("old"), "old content");
  EXPECT_FALSE(Exists("tmp"));  // created, then renamed: both undone
  EXPECT_EQ(Read("doomed"), "doomed content");
  EXPECT_FALSE(Exists("fresh"));
}

TEST_F(FaultInjectingDirectoryTest, ASyncMakesTheChangesBeforeItLast) {
  QorTest::WriteWholeFile(Path("old"), "old content");
  Write("tmp", "new content");
  factory_.Rename(Path("tmp"), Path("old"), NoInjectedSession);
  Sync();
  factory_.RemoveFile(Path("old"), NoInjectedSession);  // after the sync: undone
  factory_.SimulateCrash();
  EXPECT_EQ(Read("old"), "new content");
  EXPECT_FALSE(Exists("tmp"));
}

// A name lives in its parent: syncing another directory does not make it
// last, and a rename between two directories needs both synced.
TEST_F(FaultInjectingDirectoryTest, ANameNeedsItsOwnDirectorySynced) {
  Write("sub/a", "a");  // the directory made on the way lasts; the file's name does not
  Sync();
  Write("one/moved", "moved");
  Sync("one");
  factory_.MakeSurePathExist(Path("two"), NoInjectedSession);
  factory_.Rename(Path("one/moved"), Path("two/moved"), NoInjectedSession);
  Sync("two");  // "one" not synced again: the rename does not last
  factory_.SimulateCrash();
  EXPECT_TRUE(std::filesystem::is_directory(Path("sub")));
  EXPECT_FALSE(Exists("sub/a"));
  EXPECT_EQ(Read("one/moved"), "moved");
  EXPECT_FALSE(Exists("two/moved"));
  EXPECT_TRUE(std::filesystem::is_directory(Path("two")));
}

// A removed tree comes back as it last was durably: a file of it that was
// open with writes not yet durable comes back without them.
TEST_F(FaultInjectingDirectoryTest, ARemovedTreeComesBackAsItWasDurably) {
  std::filesystem::create_directories(Path("tree/deep/er"));
  QorTest::WriteWholeFile(Path("tree/a"), "a");
  QorTest::WriteWholeFile(Path("tree/deep/b"), "durable");
  auto open = factory_.OpenOrCreateFile(Path("tree/deep/b"), OpenMode::ReadWrite, CreateMode::OpenExisting,
                                        NoInjectedSession);
  open->Write(0, 3, "XYZ", FileIoOrigin::Start);
  factory_.RemoveAll(Path("tree"), NoInjectedSession);
  EXPECT_FALSE(Exists("tree"));
  factory_.SimulateCrash();
  EXPECT_EQ(Read("tree/a"), "a");
  EXPECT_EQ(Read("tree/deep/b"), "durable");
  EXPECT_TRUE(std::filesystem::is_directory(Path("tree/deep/er")));
}

// Opening with CreateAlways cuts the file; the cut lasts, like a write, once
// the file is durable.
TEST_F(FaultInjectingDirectoryTest, ACutLastsOnlyOnceTheFileIsDurable) {
  QorTest::WriteWholeFile(Path("a"), "previous");
  QorTest::WriteWholeFile(Path("b"), "previous");
  auto cutOnly = factory_.OpenOrCreateFile(Path("a"), OpenMode::ReadWrite, CreateMode::CreateAlways, NoInjectedSession);
  auto rewritten =
      factory_.OpenOrCreateFile(Path("b"), OpenMode::ReadWrite, CreateMode::CreateAlways, NoInjectedSession);
  rewritten->Write(0, 3, "new", FileIoOrigin::Start);
  rewritten->Flush();
  factory_.SimulateCrash();
  EXPECT_EQ(Read("a"), "previous");
  EXPECT_EQ(Read("b"), "new");
}
