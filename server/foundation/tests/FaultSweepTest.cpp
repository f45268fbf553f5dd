#include "server/foundation/errors/QorException.h"
#include "server/foundation/tests/support/FaultSweep.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

using namespace QorMisc::Filesystem;
using QorTest::FaultSweep;
using QorTest::FileFault;
using QorTest::SweepStep;

namespace {

const WriteSessionId NoSweepSession{};

// The usual way to replace a file whole: a temporary file, flushed, renamed
// over the old one, and (unless told not to) the directory synced.
void FaultSweepReplace(IFileFactory& files, const std::filesystem::path& directory, const std::string& content,
                       bool syncDirectory) {
  const std::string temporary = (directory / "value.tmp").string();
  auto file = files.OpenOrCreateFile(temporary, OpenMode::ReadWrite, CreateMode::CreateAlways, NoSweepSession);
  file->Write(0, content.size(), content.data(), FileIoOrigin::Start);
  file->Flush();
  file->Close();
  files.Rename(temporary, (directory / "value").string(), NoSweepSession);
  if (syncDirectory) files.SyncDirectory(directory.string(), NoSweepSession);
}

FaultSweep FaultSweepOfReplace(bool syncDirectory, std::set<std::string>& seen, bool& lostACleanReplace) {
  FaultSweep sweep;
  sweep.Operations = {FileFault::Any, FileFault::Write};
  sweep.Prepare = [](const std::filesystem::path& directory) {
    QorTest::WriteWholeFile(directory / "value", "old value");
  };
  sweep.Run = [syncDirectory](const auto& files, const std::filesystem::path& directory, const SweepStep&) {
    FaultSweepReplace(*files, directory, "new value", syncDirectory);
  };
  sweep.Check = [&seen, &lostACleanReplace](const std::filesystem::path& directory, const SweepStep& step,
                                             bool threw) {
    const std::string value = QorTest::ReadWholeFile(directory / "value");
    seen.insert(value);
    EXPECT_TRUE(value == "old value" || value == "new value") << value;
    if (!step.Fired) {
      EXPECT_FALSE(threw);
      if (value != "new value") lostACleanReplace = true;
    }
  };
  return sweep;
}

}  // namespace

// Every call of the replacement fails once in its own round, writes also
// torn; after the crash the value is the old or the new one, and the new one
// once the replacement returned.
TEST(FaultSweepTest, SweepsEveryCallOfAWriterAndChecksAfterTheCrash) {
  std::set<std::string> seen;
  bool lostACleanReplace = false;
  const uint64_t rounds = QorTest::SweepFaults(FaultSweepOfReplace(true, seen, lostACleanReplace));
  // Any: open, write (and torn), flush, close, rename, sync; Write: the one
  // write (and torn).
  EXPECT_EQ(rounds, 7u + 2u);
  EXPECT_FALSE(lostACleanReplace);
  EXPECT_EQ(seen, (std::set<std::string>{"old value", "new value"}));
}

// Without the directory sync the rename does not last: the crash after a
// replacement that returned brings the old value back, and the sweep's last
// round shows it.
TEST(FaultSweepTest, AMissingDirectorySyncShowsInTheCleanRound) {
  std::set<std::string> seen;
  bool lostACleanReplace = false;
  QorTest::SweepFaults(FaultSweepOfReplace(false, seen, lostACleanReplace));
  EXPECT_TRUE(lostACleanReplace);
}

// Linux reports a failed write-back to one sync and may drop the pages it
// could not write, so a second sync succeeds without them. A writer that
// shrugs off a failed sync and goes on to report success loses its value for
// real; the sweep must see that too, not only a sync that is missing.
TEST(FaultSweepTest, AWriterThatTrustsASyncAfterAFailedOneShowsInTheRoundOfThatFailure) {
  struct Careless {
    const char* name;
    void (*write)(IFileFactory& files, const std::string& temporary);
  };
  const Careless writers[] = {
      {"flushes again after a failed flush",
       [](IFileFactory& files, const std::string& temporary) {
         auto file = files.OpenOrCreateFile(temporary, OpenMode::ReadWrite, CreateMode::CreateAlways, NoSweepSession);
         file->Write(0, 9, "new value", FileIoOrigin::Start);
         try {
           file->Flush();
         } catch (const QorMisc::FilesystemException&) {
           file->Flush();
         }
         file->Close();
       }},
      {"lets the destructor close again after a failed close",
       [](IFileFactory& files, const std::string& temporary) {
         auto file = files.OpenOrCreateFile(temporary, OpenMode::ReadWrite, CreateMode::CreateAlways, NoSweepSession);
         file->Write(0, 9, "new value", FileIoOrigin::Start);
         try {
           file->Close();
         } catch (const QorMisc::FilesystemException&) {
           // The destructor closes it.
         }
       }},
  };
  for (const Careless& writer : writers) {
    SCOPED_TRACE(writer.name);
    bool lostAReportedValue = false;
    FaultSweep sweep;
    sweep.DropWritesOfFailedSyncs = true;
    sweep.Prepare = [](const std::filesystem::path& directory) {
      QorTest::WriteWholeFile(directory / "value", "old value");
    };
    sweep.Run = [&writer](const auto& files, const std::filesystem::path& directory, const SweepStep&) {
      writer.write(*files, (directory / "value.tmp").string());
      files->Rename((directory / "value.tmp").string(), (directory / "value").string(), NoSweepSession);
      files->SyncDirectory(directory.string(), NoSweepSession);
    };
    sweep.Check = [&lostAReportedValue](const std::filesystem::path& directory, const SweepStep&, bool threw) {
      if (!threw && QorTest::ReadWholeFile(directory / "value") != "new value") lostAReportedValue = true;
    };
    QorTest::SweepFaults(sweep);
    EXPECT_TRUE(lostAReportedValue) << "the sweep kept what a failed sync could not write";
  }
}

TEST(FaultSweepTest, RoundsAreDescribed) {
  EXPECT_EQ(QorTest::Describe({FileFault::Any, 3, 0, true}), "fault sweep round: Any call 3");
  EXPECT_EQ(QorTest::Describe({FileFault::Write, 0, 1, true}), "fault sweep round: Write call 0 torn after 1 bytes");
  EXPECT_EQ(QorTest::Describe({FileFault::Rename, 1, 0, false}),
            "fault sweep round: Rename call 1 (did not fire: the run was clean)");
}
