// A server that dies while a write session is open leaves that session's
// active datastore on disk: a data file and an empty metadata file. The next
// start removes them, so no orphan stays for good and the records of that
// session, never acknowledged by a session end, read as absent instead of
// corrupted. Datastores committed before the crash are untouched.

#include "server/api/tests/ServerTestSupport.h"
#include "server/foundation/files/DataFolderLock.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace OrphanedActiveDatastoreTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

constexpr uint32_t kOrphanRecordSize = 8192;

QorRemoteCommon::WriteSession OrphanSession(uint8_t seed) {
  return QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{0x0A, 0xD5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, seed}});
}

std::vector<QorRecordId> OrphanWrite(QorApi::IStorageApi& server, const QorRemoteCommon::WriteSession& session,
                                     const ProcessedBatch& batch) {
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  const uint64_t code = server.WriteRawRecords(session, batch.Data.data(), batch.Metadata.data(), nullptr, ids,
                                               batch.Count(), static_cast<uint32_t>(batch.Data.size()), 1, errors,
                                               kOrphanRecordSize);
  if (code != 0) throw std::runtime_error("write failed");
  return ids;
}

size_t OrphanFilesBelow(const std::filesystem::path& directory) {
  size_t count = 0;
  if (!std::filesystem::exists(directory)) return 0;
  // The running server's lock file is no datastore file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    count += entry.is_regular_file() && !QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path());
  }
  return count;
}

void SaveIds(const std::filesystem::path& path, const std::vector<QorRecordId>& ids) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(QorRecordId)));
}

std::vector<QorRecordId> LoadIds(const std::filesystem::path& path, size_t count) {
  std::vector<QorRecordId> ids(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(ids.data()), static_cast<std::streamsize>(count * sizeof(QorRecordId)));
  if (!in.good()) throw std::runtime_error("ids not saved");
  return ids;
}

TEST(OrphanedActiveDatastoreTest, ACrashInAnOpenSessionLeavesNoActiveDatastoreAfterTheNextStart) {
  ServerDirectory directory;
  const ProcessedBatch kept = MakeProcessedRecords(QorServerTest::Variants(1, 12), kOrphanRecordSize);
  const ProcessedBatch lost = MakeProcessedRecords(QorServerTest::Variants(500, 12), kOrphanRecordSize);
  const auto keptIds = directory.Root() / "kept.bin";
  const auto lostIds = directory.Root() / "lost.bin";
  const std::string configuration = directory.ConfigurationPath().string();

  // The child ends one session (its datastore commits), leaves another one
  // open with records in its active datastore, and dies.
  const QorTest::ChildResult child = QorTest::RunInChild([&] {
    alarm(600);
    QorApi::IStorageApi* server = nullptr;
    if (StartServerWithFilesystemStorageXmlConfig(configuration.c_str(), 0, &server) != 0) _exit(3);
    SaveIds(keptIds, OrphanWrite(*server, OrphanSession(1), kept));
    QorDataStructs::WriteSessionStats statistics;
    if (server->Flush(OrphanSession(1), statistics, 1) != 0) _exit(4);
    SaveIds(lostIds, OrphanWrite(*server, OrphanSession(2), lost));
    _exit(7);
  });
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exitCode, 7);

  const auto data = directory.Root() / "datastores" / "data";
  const auto metadata = directory.Root() / "datastores" / "metadata";
  // The committed datastore and the orphan.
  ASSERT_EQ(OrphanFilesBelow(data), 2u);
  ASSERT_EQ(OrphanFilesBelow(metadata), 2u);

  const std::vector<QorRecordId> kIds = LoadIds(keptIds, kept.Count());
  const std::vector<QorRecordId> lIds = LoadIds(lostIds, lost.Count());
  ASSERT_NE(kIds[0].GetDatastoreId(), lIds[0].GetDatastoreId());

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start after the crash" : "a second start");
    RunningServer restarted(directory);
    ASSERT_TRUE(restarted.Started());
    EXPECT_EQ(OrphanFilesBelow(data), 1u);
    EXPECT_EQ(OrphanFilesBelow(metadata), 1u);

    std::vector<QorDataStructs::QorRecordRawMetadata> raw;
    std::vector<QorErrorCodes> errors;
    restarted->ReadMetadata(kIds.data(), raw, kIds.size(), OrphanSession(3), errors);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(kIds.size(), QorDataStructs::QorNoError));

    raw.clear();
    errors.clear();
    restarted->ReadMetadata(lIds.data(), raw, lIds.size(), OrphanSession(3), errors);
    ASSERT_EQ(errors.size(), lIds.size());
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_NE(errors[i], QorDataStructs::QorNoError) << "record " << i;
      EXPECT_NE(errors[i], QorDataStructs::QorDatastoreCorrupted) << "record " << i;
    }
  }
}

}  // namespace OrphanedActiveDatastoreTestNames
