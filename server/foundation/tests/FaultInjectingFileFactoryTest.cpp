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
