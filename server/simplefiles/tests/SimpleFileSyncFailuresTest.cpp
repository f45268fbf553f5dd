// A simple file whose sync failed: a failed fsync may drop the pages it could
// not write, so no later flush of the file may report success in this run,
// whatever way the file is reached again; reads go on, and a new file under
// its name or a restart is trusted again.
#include "server/simplefiles/tests/SimpleFileTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>

namespace SimpleFileSyncFailuresTestNames {

namespace fs = std::filesystem;
using QorCore::SimpleFileService;
using QorMisc::Filesystem::FileIoOrigin;
using QorTest::FaultRule;
using QorTest::FileFault;
using QorTest::SimpleFilesHarness;
using testing::HasSubstr;

// The code and message of what `call` throws; code 0 when it returns.
template <typename Call>
std::pair<uint64_t, std::string> SyncFailureOf(Call&& call) {
  try {
    call();
  } catch (const QorMisc::QorException& e) {
    return {e.GetErrorCode(), e.what()};
  }
  return {0, ""};
}

void SyncFailuresWrite(SimpleFileService& service, const std::string& path, uint64_t offset, const std::string& text) {
  ASSERT_EQ(service.WriteSimpleFile(text.data(), path, offset, static_cast<uint32_t>(text.size()), FileIoOrigin::Start),
            QorDataStructs::QorNoError);
}

// How the file at `path`, whose flush just failed, is reached again; returns
// its path then.
struct SyncFailuresReach {
  const char* name;
  std::function<std::string(SimpleFilesHarness&, const std::string& path)> reach;
};

TEST(SimpleFileSyncFailuresTest, NoFlushAfterAFailedOneReportsSuccessHoweverTheFileIsReachedAgain) {
  const std::vector<SyncFailuresReach> cases = {
      {"through the same open", [](SimpleFilesHarness&, const std::string& path) { return path; }},
      {"after a close and a reopen",
       [](SimpleFilesHarness& harness, const std::string& path) {
         // The close, which promises the file durable, cannot either.
         EXPECT_EQ(SyncFailureOf([&] { harness.Service().CloseSimpleFile(path); }).first,
                   uint64_t{QorDataStructs::QorFilesystemError});
         harness.Service().OpenSimpleFile(path);
         return path;
       }},
      {"renamed while open",
       [](SimpleFilesHarness& harness, const std::string& path) {
         const std::string renamed = harness.PathOf("dir/renamed");
         EXPECT_EQ(harness.Service().RenameSimpleFile(path, renamed), QorDataStructs::QorNoError);
         return renamed;
       }},
      {"its directory renamed around the service while closed",
       [](SimpleFilesHarness& harness, const std::string&) {
         EXPECT_NE(SyncFailureOf([&] { harness.Service().CloseSimpleFile(harness.PathOf("dir/file")); }).first, 0u);
         harness.Files().Rename(harness.PathOf("dir"), harness.PathOf("moved"), {});
         const std::string moved = harness.PathOf("moved/file");
         harness.Service().OpenSimpleFile(moved);
         return moved;
       }},
      {"cut to nothing and written again whole",
       [](SimpleFilesHarness& harness, const std::string& path) {
         harness.Service().SetSimpleFileSize(path, 0);
         SyncFailuresWrite(harness.Service(), path, 0, "durable.acknowledged");
         return path;
       }},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    SimpleFilesHarness harness;
    auto& service = harness.Start();
    const std::string path = harness.PathOf("dir/file");
    service.CreateSimpleFileNamed(path, 0);
    SyncFailuresWrite(service, path, 0, "durable.");
    service.FlushSimpleFile(path);
    SyncFailuresWrite(service, path, 8, "acknowledged");
    // As Linux can: the failed sync drops the pages it could not write.
    harness.Files().InjectFault(FaultRule{.operation = FileFault::Flush, .pathPart = "file", .dropsWrites = true});
    const auto first = SyncFailureOf([&] { service.FlushSimpleFile(path); });
    ASSERT_EQ(first.first, uint64_t{QorDataStructs::QorFilesystemError});
    EXPECT_THAT(first.second, HasSubstr("failed with 5 for " + path));

    const std::string reached = entry.reach(harness, path);
    const auto retried = SyncFailureOf([&] { service.FlushSimpleFile(reached); });
    const bool acknowledged = retried.first == 0;
    EXPECT_EQ(retried.first, uint64_t{QorDataStructs::QorFilesystemError});
    EXPECT_THAT(retried.second, HasSubstr("Simple file " + reached + " cannot be made durable"));
    EXPECT_THAT(retried.second, HasSubstr("failed with 5 for " + path));
    // The file still reads as written.
    std::string read(20, '\0');
    EXPECT_EQ(service.ReadSimpleFile(read.data(), reached, 0, 20, FileIoOrigin::Start), QorDataStructs::QorNoError);
    EXPECT_EQ(read, "durable.acknowledged");

    harness.Files().SimulateCrash();
    if (acknowledged) {
      EXPECT_EQ(QorTest::ReadWholeFile(reached), "durable.acknowledged") << "a flush that returned lost its bytes";
    }
  }
}

TEST(SimpleFileSyncFailuresTest, TheLastCloseOfACreatedFileReportsTheFailedSyncItPromisedDurability) {
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string path = harness.PathOf("dir/file");
  service.CreateSimpleFileNamed(path, 0);
  SyncFailuresWrite(service, path, 0, "acknowledged");
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Flush, .pathPart = "file", .dropsWrites = true});
  const auto closed = SyncFailureOf([&] { service.CloseSimpleFile(path); });
  EXPECT_EQ(closed.first, uint64_t{QorDataStructs::QorFilesystemError});
  EXPECT_THAT(closed.second, HasSubstr("failed with 5 for " + path));
  // Closed all the same.
  EXPECT_EQ(SyncFailureOf([&] { service.GetSimpleFileSize(path); }).first,
            uint64_t{QorDataStructs::QorSimpleFileNotOpen});

  harness.Files().SimulateCrash();
  if (closed.first == 0) {
    EXPECT_EQ(QorTest::ReadWholeFile(path), "acknowledged") << "a close that returned lost its bytes";
  }
}

// A sync that failed before the last close may have dropped the bytes, which
// the close's own sync, succeeding, cannot bring back: the close may not call
// the file durable.
TEST(SimpleFileSyncFailuresTest, TheLastCloseOfACreatedFileReportsASyncThatFailedBeforeIt) {
  const std::vector<std::pair<const char*, std::function<void(SimpleFileService&, const std::string&)>>> cases = {
      {"a flush", [](SimpleFileService& service, const std::string& path) { service.FlushSimpleFile(path); }},
      {"the sync before a size query",
       [](SimpleFileService& service, const std::string& path) { service.GetSimpleFileSize(path); }},
  };
  for (const auto& [name, failing] : cases) {
    SCOPED_TRACE(name);
    SimpleFilesHarness harness;
    auto& service = harness.Start();
    const std::string path = harness.PathOf("dir/file");
    service.CreateSimpleFileNamed(path, 0);
    SyncFailuresWrite(service, path, 0, "acknowledged");
    harness.Files().InjectFault(FaultRule{.operation = FileFault::Flush, .pathPart = "file", .dropsWrites = true});
    EXPECT_NE(SyncFailureOf([&] { failing(service, path); }).first, 0u);
    const auto closed = SyncFailureOf([&] { service.CloseSimpleFile(path); });
    EXPECT_EQ(closed.first, uint64_t{QorDataStructs::QorFilesystemError});
    EXPECT_EQ(SyncFailureOf([&] { service.GetSimpleFileSize(path); }).first,
              uint64_t{QorDataStructs::QorSimpleFileNotOpen});
  }
}

// A copy out of a file keeps its file object through the copy's writes. A
// last close of a created file meanwhile still promises what was written to
// it durable, and may not leave the sync to the copy's end, where a failure
// is only logged.
TEST(SimpleFileSyncFailuresTest, TheLastCloseOfACreatedFileMakesItDurableWhileATransferStillHoldsIt) {
  SimpleFilesHarness harness;
  auto files = std::make_shared<QorTest::WriteGatedFiles>();
  harness.Services().SimpleFilesFileFactory = files;
  auto& service = harness.Start();
  const std::string path = service.CreateSimpleFileNamed(harness.PathOf("dir/file"), 0);
  const std::string target = service.CreateSimpleFileNamed(harness.PathOf("held"), 0);
  SyncFailuresWrite(service, path, 0, "............");
  auto& gate = files->TheGate();
  {
    std::lock_guard lock(gate.Mutex);
    gate.Shut = true;
  }
  auto copy = std::async(std::launch::async, [&] {
    try {
      service.CopySimpleFile(path, target);
    } catch (const std::exception&) {
      // The crash below ends it.
    }
  });
  {
    std::unique_lock lock(gate.Mutex);
    gate.Changed.wait(lock, [&] { return gate.Entered; });
  }
  SyncFailuresWrite(service, path, 0, "acknowledged");
  const auto closed = SyncFailureOf([&] { service.CloseSimpleFile(path); });
  files->SimulateCrash();
  {
    std::lock_guard lock(gate.Mutex);
    gate.Shut = false;
    gate.Changed.notify_all();
  }
  copy.get();
  EXPECT_EQ(closed.first, 0u);
  if (closed.first == 0) {
    EXPECT_EQ(QorTest::ReadWholeFile(path), "acknowledged") << "a close that returned lost its bytes";
  }
}

TEST(SimpleFileSyncFailuresTest, OnlyTheFailedFileIsMarkedAndANewFileUnderItsNameOrARestartIsTrustedAgain) {
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string failed = harness.PathOf("failed");
  const std::string kept = harness.PathOf("kept");
  const std::string other = harness.PathOf("other");
  for (const auto& path : {failed, kept, other}) {
    service.CreateSimpleFileNamed(path, 0);
    SyncFailuresWrite(service, path, 0, "written");
  }
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Flush, .pathPart = "/failed", .dropsWrites = true});
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Flush, .pathPart = "/kept", .dropsWrites = true});
  EXPECT_NE(SyncFailureOf([&] { service.FlushSimpleFile(failed); }).first, 0u);
  EXPECT_NE(SyncFailureOf([&] { service.FlushSimpleFile(kept); }).first, 0u);
  // Another file is not concerned.
  service.FlushSimpleFile(other);
  EXPECT_NE(SyncFailureOf([&] { service.FlushSimpleFile(failed); }).first, 0u);

  // Deleted, its name is free for a new file, which is durable as any.
  EXPECT_NE(SyncFailureOf([&] { service.CloseSimpleFile(failed); }).first, 0u);
  service.DeleteSimpleFile(failed);
  service.CreateSimpleFileNamed(failed, 0);
  SyncFailuresWrite(service, failed, 0, "anew");
  service.FlushSimpleFile(failed);
  EXPECT_NE(SyncFailureOf([&] { service.FlushSimpleFile(kept); }).first, 0u);
  service.CloseSimpleFile(failed);
  EXPECT_NE(SyncFailureOf([&] { service.CloseSimpleFile(kept); }).first, 0u);
  service.CloseSimpleFile(other);

  // A restart reads what reached the disk: the file is trusted again.
  harness.Stop(true);
  auto& restarted = harness.Start();
  restarted.OpenSimpleFile(kept);
  SyncFailuresWrite(restarted, kept, 0, "rewritten");
  restarted.FlushSimpleFile(kept);
  restarted.CloseSimpleFile(kept);
  harness.Files().SimulateCrash();
  EXPECT_EQ(QorTest::ReadWholeFile(kept), "rewritten");
  EXPECT_EQ(QorTest::ReadWholeFile(failed), "anew");
}

}  // namespace SimpleFileSyncFailuresTestNames
