// Simple files and the integrity check through the exports of
// qor_local_server: a file written in chunks reads back byte-exact before and
// after a restart, and the integrity check finds every datastore intact until
// a stored record's bytes are flipped on disk. And a simple file's life over
// TCP, through qor_remote_client, against the qor_server host.

#include "server/foundation/files/DataFolderLock.h"
#include "qor/RemoteClientExports.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/HostProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace EndToEndSimpleFilesTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

// One MiB in bytes, the size of each chunk in both tests.
constexpr uint32_t kSimpleFileMiB = 1024 * 1024;

// Used for the record calls only; the simple file calls identify themselves with a CallerInfo.
const QorRemoteCommon::WriteSession kSimpleFilesSession =
    QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{0x5F, 0x11, 0xE5}});

struct IntegrityProgress {
  uint64_t Total = 0;
  uint64_t Checked = 0;
  uint8_t Finished = 0;
  // Starts at -1, so a value that was not filled in passes neither for the 0 of an intact store
  // nor for the 2 expected after the flip.
  int32_t Flags = -1;
};

// Starts a check and waits until it has finished.
IntegrityProgress RunIntegrityCheck(QorApi::IStorageApi& server) {
  // The check goes on after this call returns, so its end has to be polled for.
  EXPECT_EQ(server.StartIntegrityCheck(), 0u);
  IntegrityProgress progress;
  // Each poll overwrites all four values, and those of the last poll are returned. Should the wait
  // end early, Finished is still 0, and the callers check it.
  QorTest::Eventually([&] {
    EXPECT_EQ(server.GetIntegrityCheckProgress(progress.Total, progress.Checked, progress.Finished, progress.Flags),
              0u);
    return progress.Finished != 0;
  });
  return progress;
}

// Flips one byte of a stored record in the only data file below `dataRoot`.
void FlipStoredByte(const std::filesystem::path& dataRoot, uint64_t offset) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dataRoot)) {
    if (entry.is_regular_file() && !QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path()))
      files.push_back(entry.path());
  }
  // With more than one data file the offset could belong to another file than the record, so the
  // helper insists on exactly one.
  ASSERT_EQ(files.size(), 1u);
  std::fstream file(files[0], std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  file.read(&byte, 1);
  // XOR with a nonzero value changes any byte: 0x00 becomes 0x5A and 0x5A becomes 0x00.
  byte = static_cast<char>(byte ^ 0x5A);
  // Reading moved the position on by one, and a file stream needs a seek between a read and a
  // write.
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(&byte, 1);
  // A failure in opening, seeking, reading or writing sticks in the stream state, so one check at
  // the end covers them all. The stream closes on return, before the next integrity check starts.
  ASSERT_TRUE(file.good());
}

TEST(EndToEndSimpleFilesTest, AFileWrittenInChunksReadsBackAfterARestartAndTheIntegrityCheckFindsAFlippedRecord) {
  ServerDirectory directory;
  std::vector<uint8_t> content(3 * kSimpleFileMiB);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>((i * 131) ^ (i >> 11));
  const QorDataStructs::CallerInfo caller = QorDataStructs::CallerInfo::Local(QorDataStructs::Uuid{{0xC1}});
  // The file id and the record ids are declared outside the block because the second server is
  // asked for the same file and records.
  uint64_t fileId = 0;
  std::vector<QorRecordId> ids;
  {
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server->CreateSimpleFile(0, caller, fileId), 0u);
    // The id started at 0, so this also catches a call that succeeds without setting it.
    ASSERT_NE(fileId, 0u);
    // The data of chunk k follows that of chunks 0..k-1 in the buffer.
    std::vector<uint8_t> shuffled;
    // The third MiB comes first, so the first chunk lies beyond the end of a file that is still
    // empty. In the buffer, bytes 0 to 1,048,575 come from file offset 2,097,152, the next MiB
    // from offset 0 and the last from 1,048,576.
    const std::vector<QorCore::SimpleFileChunk> chunks = {
        {2 * kSimpleFileMiB, kSimpleFileMiB}, {0, kSimpleFileMiB}, {kSimpleFileMiB, kSimpleFileMiB}};
    for (const auto& chunk : chunks) {
      shuffled.insert(shuffled.end(), content.begin() + static_cast<std::ptrdiff_t>(chunk.Offset),
                      content.begin() + static_cast<std::ptrdiff_t>(chunk.Offset + chunk.Size));
    }
    ASSERT_EQ(server->WriteSimpleFileChunked(fileId, chunks, shuffled.data()), 0u);
    std::vector<uint8_t> back(content.size());
    // One unchunked read over the full 3 MiB, so the chunks must have been put together in file
    // order.
    ASSERT_EQ(server->ReadSimpleFile(fileId, 0, static_cast<uint32_t>(back.size()), back.data()), 0u);
    EXPECT_TRUE(back == content);
    ASSERT_EQ(server->CloseSimpleFile(fileId, caller), 0u);

    // Twenty records give the integrity check a datastore to look at.
    const auto batch = QorServerTest::MakeProcessedRecords(QorServerTest::Variants(1, 20), 8192);
    std::vector<QorErrorCodes> errors;
    ASSERT_EQ(server->WriteRawRecords(kSimpleFilesSession, batch.Data.data(), batch.Metadata.data(), nullptr, ids,
                                      batch.Count(), static_cast<uint32_t>(batch.Data.size()), 0, errors, 8192),
              0u);
    QorDataStructs::WriteSessionStats statistics;
    // The final flush completes the session's writes before this server goes away.
    ASSERT_EQ(server->Flush(kSimpleFilesSession, statistics, 1), 0u);
  }

  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  // The file was closed before the restart, so it is opened again by its id alone.
  ASSERT_EQ(server->OpenSimpleFile(fileId, caller), 0u);
  uint64_t size = 0;
  ASSERT_EQ(server->GetSimpleFileSize(fileId, size), 0u);
  EXPECT_EQ(size, content.size());
  std::vector<uint8_t> back(content.size());
  ASSERT_EQ(server->ReadSimpleFile(fileId, 0, static_cast<uint32_t>(back.size()), back.data()), 0u);
  EXPECT_TRUE(back == content);
  ASSERT_EQ(server->CloseSimpleFile(fileId, caller), 0u);

  const IntegrityProgress intact = RunIntegrityCheck(*server.Get());
  EXPECT_EQ(intact.Finished, 1);
  // The 20 records are expected in a single datastore, and the simple file adds nothing to the
  // total. FlipStoredByte depends on that single file too.
  EXPECT_EQ(intact.Total, 1u);
  EXPECT_EQ(intact.Checked, intact.Total);
  EXPECT_EQ(intact.Flags, 0);

  std::vector<QorDataStructs::QorRecordRawMetadata> stored;
  std::vector<QorErrorCodes> errors;
  // The metadata of the first record tells where its bytes lie in the data file.
  ASSERT_EQ(server->ReadMetadata(ids.data(), stored, 1, kSimpleFilesSession, errors), 0u);
  ASSERT_EQ(stored.size(), 1u);
  // 100 bytes past the start of the record's data, so that the flip hits stored content. The
  // server keeps running, and the next check has to notice the change on disk.
  FlipStoredByte(directory.Root() / "datastores" / "data", uint64_t{stored[0].DataOffset} + 100);
  const IntegrityProgress flipped = RunIntegrityCheck(*server.Get());
  EXPECT_EQ(flipped.Finished, 1);
  // The damaged datastore still counts as checked: the check runs to its end and reports the
  // damage through Flags.
  EXPECT_EQ(flipped.Checked, 1u);
  EXPECT_EQ(flipped.Flags, 2);
}

TEST(EndToEndSimpleFilesTest, OverTcpAFileIsCreatedWrittenInChunksReadBackAndDeleted) {
  QorTest::TempDirectory workingDirectory;
  const int port = RemotingTest::FreePort();
  // Declared after the directory, so it is destroyed first: the host is killed and reaped before
  // its working directory is removed. This test sends no stop and relies on that.
  QorEndToEnd::HostProcess host(QOR_SERVER_EXECUTABLE, {"--listen", "127.0.0.1:" + std::to_string(port)},
                                workingDirectory.Path());
  ASSERT_TRUE(host.WaitForOutput("Storage server started", std::chrono::seconds(120)))
      << host.Output() << host.Errors();
  QorApi::IStorageApi* client = nullptr;
  ASSERT_EQ(Connect("127.0.0.1", port, 2, &client), 0u);
  const QorDataStructs::CallerInfo caller = QorDataStructs::CallerInfo::Local(QorDataStructs::Uuid{{0xE2}});

  uint64_t fileId = 0;
  ASSERT_EQ(client->CreateSimpleFile(0, caller, fileId), 0u);
  ASSERT_NE(fileId, 0u);
  std::vector<uint8_t> content(2 * kSimpleFileMiB);
  // i >> 13 runs from 0 to 127 in the first MiB and from 128 to 255 in the second, so bytes at the
  // same place in the two halves differ and exchanged chunks would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>((i * 29) ^ (i >> 13));
  // The second MiB first: chunk k's data follows that of the chunks before it.
  const std::vector<QorCore::SimpleFileChunk> chunks = {{kSimpleFileMiB, kSimpleFileMiB}, {0, kSimpleFileMiB}};
  // Holds file bytes from 1,048,576 on first and those from 0 after them, in the order of
  // `chunks`.
  std::vector<uint8_t> sent(content.begin() + kSimpleFileMiB, content.end());
  sent.insert(sent.end(), content.begin(), content.begin() + kSimpleFileMiB);
  ASSERT_EQ(client->WriteSimpleFileChunked(fileId, chunks, sent.data()), 0u);
  ASSERT_EQ(client->FlushSimpleFile(fileId), 0u);
  uint64_t size = 0;
  ASSERT_EQ(client->GetSimpleFileSize(fileId, size), 0u);
  EXPECT_EQ(size, content.size());
  std::vector<uint8_t> back(content.size());
  // Asks for the chunks in file order, the reverse of the write, so the buffer can be compared
  // with the content directly.
  ASSERT_EQ(client->ReadSimpleFileChunked(fileId, {{0, kSimpleFileMiB}, {kSimpleFileMiB, kSimpleFileMiB}}, back.data()),
            0u);
  EXPECT_TRUE(back == content);
  ASSERT_EQ(client->CloseSimpleFile(fileId, caller), 0u);
  ASSERT_EQ(client->DeleteSimpleFile(fileId), 0u);
  // The exact code is expected, so that a failure for another reason, such as a lost connection,
  // does not pass for a deleted file.
  EXPECT_EQ(client->OpenSimpleFile(fileId, caller), uint64_t{QorDataStructs::QorSimpleFileDoesNotExist});
  EXPECT_EQ(Disconnect(client), 0u);
}

}  // namespace EndToEndSimpleFilesTestNames
