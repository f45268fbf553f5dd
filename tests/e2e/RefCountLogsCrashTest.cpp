// Reference increments through ref-count logs survive a crash: a server that
// dies right after writing logs leaves them on disk, and the next start
// applies them before it serves anything.

#include "platform/crash/CrashPoints.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/foundation/files/DataFolderLock.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace RefCountLogsCrashTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

// Written before every log write.
constexpr uint32_t kLogWriteCrashPoint = 31;
constexpr uint32_t kCrashRecordSize = 8192;

const QorRemoteCommon::WriteSession kCrashSession =
    QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{0xC7, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}});

std::vector<QorRecordId> WriteBatch(QorApi::IStorageApi& server, const ProcessedBatch& batch) {
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  const uint64_t code = server.WriteRawRecords(kCrashSession, batch.Data.data(), batch.Metadata.data(), nullptr, ids,
                                               batch.Count(), static_cast<uint32_t>(batch.Data.size()), 1, errors,
                                               kCrashRecordSize);
  if (code != 0) throw std::runtime_error("write failed");
  return ids;
}

// The log files below `directory`; the running server's lock file is none.
size_t RegularFilesBelow(const std::filesystem::path& directory) {
  size_t count = 0;
  if (!std::filesystem::exists(directory)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    count += entry.is_regular_file() && !QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path());
  }
  return count;
}

TEST(RefCountLogsCrashTest, LogsLeftByACrashAreAppliedAtTheNextStart) {
  ServerDirectory directory([](QorMisc::XmlServiceConfiguration& configuration) {
    configuration.SetGeneratingRefCountLogsEnabled(true);
  });
  const ProcessedBatch batch = MakeProcessedRecords(QorServerTest::Variants(1, 20), kCrashRecordSize);
  const auto idsFile = directory.Root() / "ids.bin";
  const std::string configuration = directory.ConfigurationPath().string();

  // The child stores the records, ends its session (their keys become known),
  // writes them again (one more reference each, logged) and dies before it
  // writes the logs of a third time.
  const uint64_t armedHit = GetCrashPointHitCount(kLogWriteCrashPoint) + 2;
  const QorTest::ChildResult child = QorTest::RunInChild(
      [&] {
        ReloadCrashPointsFromEnvironment();
        // Should the point never fire, the child must not hang the test.
        alarm(600);
        QorApi::IStorageApi* server = nullptr;
        if (StartServerWithFilesystemStorageXmlConfig(configuration.c_str(), 0, &server) != 0) _exit(3);
        const auto ids = WriteBatch(*server, batch);
        {
          std::ofstream out(idsFile, std::ios::binary);
          out.write(reinterpret_cast<const char*>(ids.data()),
                    static_cast<std::streamsize>(ids.size() * sizeof(QorRecordId)));
        }
        QorDataStructs::WriteSessionStats statistics;
        if (server->Flush(kCrashSession, statistics, 1) != 0) _exit(4);
        if (WriteBatch(*server, batch) != ids) _exit(5);
        WriteBatch(*server, batch);
        _exit(6);
      },
      {"QOR_CRASH_POINT=" + std::to_string(kLogWriteCrashPoint) + ":" + std::to_string(armedHit)});
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exitCode, QorCrashPointExitCode);

  std::vector<QorRecordId> ids(batch.Count());
  {
    std::ifstream in(idsFile, std::ios::binary);
    in.read(reinterpret_cast<char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(QorRecordId)));
    ASSERT_TRUE(in.good());
  }
  const auto logs = directory.Root() / "ref-count-logs";
  EXPECT_GT(RegularFilesBelow(logs), 0u) << "no ref-count log was left on disk";

  RunningServer restarted(directory);
  ASSERT_TRUE(restarted.Started());
  uint8_t clean = 1;
  EXPECT_EQ(restarted->IsCleanShutdown(clean), 0u);
  EXPECT_EQ(clean, 0);
  // The stored reference and the logged one; the third write never got its
  // logs written.
  std::vector<QorDataStructs::QorRecordRawMetadata> raw;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(restarted->ReadMetadata(ids.data(), raw, ids.size(), kCrashSession, errors), 0u);
  ASSERT_EQ(raw.size(), ids.size());
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(int32_t{raw[i].RefCount}, 2) << "record " << i;
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(ids.size(), QorDataStructs::QorNoError));
  EXPECT_EQ(RegularFilesBelow(logs), 0u);
}

TEST(RefCountLogsCrashTest, WithLogsASessionsIncrementsAreAppliedWhenItEndsAndAtShutdown) {
  ServerDirectory directory([](QorMisc::XmlServiceConfiguration& configuration) {
    configuration.SetGeneratingRefCountLogsEnabled(true);
  });
  const ProcessedBatch batch = MakeProcessedRecords(QorServerTest::Variants(100, 10), kCrashRecordSize);
  const auto logs = directory.Root() / "ref-count-logs";
  std::vector<QorRecordId> ids;
  {
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    ids = WriteBatch(*server.Get(), batch);
    QorDataStructs::WriteSessionStats statistics;
    ASSERT_EQ(server->Flush(kCrashSession, statistics, 1), 0u);
    ASSERT_EQ(WriteBatch(*server.Get(), batch), ids);
    EXPECT_GT(RegularFilesBelow(logs), 0u);
    // The session ends: its logs are applied and its directory goes.
    ASSERT_EQ(server->Flush(kCrashSession, statistics, 1), 0u);
    EXPECT_EQ(RegularFilesBelow(logs), 0u);
    std::vector<QorDataStructs::QorRecordRawMetadata> raw;
    std::vector<QorErrorCodes> errors;
    ASSERT_EQ(server->ReadMetadata(ids.data(), raw, ids.size(), kCrashSession, errors), 0u);
    for (const auto& entry : raw) EXPECT_EQ(int32_t{entry.RefCount}, 2);

    // A session that never ends has its logs applied at shutdown.
    ASSERT_EQ(server->IncrementRefs(ids.data(), nullptr, ids.size(), kCrashSession, errors), 0u);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(ids.size(), QorDataStructs::QorNoError));
    EXPECT_GT(RegularFilesBelow(logs), 0u);
  }
  EXPECT_EQ(RegularFilesBelow(logs), 0u);
  RunningServer restarted(directory);
  ASSERT_TRUE(restarted.Started());
  std::vector<QorDataStructs::QorRecordRawMetadata> raw;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(restarted->ReadMetadata(ids.data(), raw, ids.size(), kCrashSession, errors), 0u);
  for (const auto& entry : raw) EXPECT_EQ(int32_t{entry.RefCount}, 3);
}

}  // namespace RefCountLogsCrashTestNames
