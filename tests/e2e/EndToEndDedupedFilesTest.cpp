// Deduped files over TCP, through qor_remote_client, against the qor_server
// host: a thousand 64 KiB records written into a file in a directory, read
// back byte-exact from a read-only open, listed and renamed; and a client
// that drops its connection releases the simple and deduped files it left
// open, so that another client can take them.

#include "qor/RemoteClientExports.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/HostProcess.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace EndToEndDedupedFilesTestNames {

using QorDataStructs::CallerInfo;
using QorDataStructs::ChunkDescriptor;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::DedupedFileInfo;
using QorDataStructs::DedupedFileSystemEntry;
using QorDataStructs::QorErrorCodes;
using QorRemoteCommon::WriteSession;

constexpr uint32_t kDfRecordSize = 64 * 1024;
// Room for one stored record: its processed form is a little larger.
constexpr uint32_t kDfReadSize = kDfRecordSize + 4096;
// The loops below rely on these figures dividing evenly: 1000 records make 10 writes of 100 and 4
// reads of 250, and a read batch must also be even because it is split into two halves of 125.
constexpr uint64_t kDfRecords = 1000;
constexpr uint64_t kDfDistinct = 500;
constexpr uint64_t kDfWriteBatch = 100;
constexpr uint64_t kDfReadBatch = 250;

// The id goes into both the second and the last byte, so different arguments give different
// callers. The tests build the CallerInfo and the WriteSession of one client from the same id.
QorDataStructs::Uuid DfId(uint8_t id) {
  return QorDataStructs::Uuid{{0xDF, id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, id}};
}

// A qor_server host listening on a free loopback port.
class DfHost {
 public:
  // The port is picked before the host starts because it is passed on the command line. The
  // initialisers run in the order the members are declared, and host_ reads both of the others.
  DfHost()
      : port_(RemotingTest::FreePort()),
        host_(QOR_SERVER_EXECUTABLE, {"--listen", "127.0.0.1:" + std::to_string(port_)}, directory_.Path()) {}

  // Blocks until the host prints its start message, for at most 120 seconds. Both tests assert
  // this before they connect.
  bool Started() { return host_.WaitForOutput("Storage server started", std::chrono::seconds(120)); }
  std::string Output() const { return host_.Output() + host_.Errors(); }

  // A remote session of `sockets` connections; null when it failed.
  QorApi::IStorageApi* Connect(int32_t sockets) {
    // Starts as null so that a failed connect is visible to the caller, which has to check for it:
    // the EXPECT below records the failure but does not stop the test. The leading :: is needed
    // because a plain Connect would name this member function.
    QorApi::IStorageApi* client = nullptr;
    EXPECT_EQ(::Connect("127.0.0.1", port_, sockets, &client), 0u);
    return client;
  }

 private:
  // Keep this order: host_ is built from the directory and the port, and being declared last it is
  // destroyed first, while the directory still exists.
  QorTest::TempDirectory directory_;
  int port_;
  QorEndToEnd::HostProcess host_;
};

// Ends the remote session when its owner goes away; unique_ptr skips the call for a null client.
// The tests declare their clients after the host, so the clients disconnect while the host object
// is still alive.
struct DfDisconnect {
  void operator()(QorApi::IStorageApi* client) const { EXPECT_EQ(Disconnect(client), 0u); }
};
using DfClient = std::unique_ptr<QorApi::IStorageApi, DfDisconnect>;

// Each of the last 500 positions repeats one of the first 500 records, in
// another order: two positions then name one stored record.
std::vector<uint32_t> DfVariants() {
  std::vector<uint32_t> variants(kDfRecords);
  for (uint64_t i = 0; i < kDfRecords; ++i) {
    // 419 shares no factor with 500, so positions 500 to 999 hit each of the 500 variants exactly
    // once. Position 500 gives variant 0, and position 501 gives 501 * 419 = 209919, which modulo
    // 500 is 419.
    variants[i] = static_cast<uint32_t>(9000 + (i < kDfDistinct ? i : (i * 419) % kDfDistinct));
  }
  return variants;
}

TEST(EndToEndDedupedFilesTest, OverTcpAThousandRecordsAreWrittenReadBackReadOnlyListedAndRenamed) {
  DfHost host;
  ASSERT_TRUE(host.Started()) << host.Output();
  const DfClient client(host.Connect(2));
  ASSERT_NE(client, nullptr);
  const CallerInfo caller = CallerInfo::Local(DfId(1));
  const WriteSession session = WriteSession::Local(caller.CallerId);
  const QorServerTest::ProcessedBatch batch = QorServerTest::MakeProcessedRecords(DfVariants(), kDfRecordSize);
  // Processed records differ in length, so a running sum gives the byte where each one starts in
  // batch.Data. The extra last entry holds the total, which lets the batch that ends at record
  // 1000 compute its length too.
  std::vector<size_t> offsets(kDfRecords + 1, 0);
  for (size_t i = 0; i < kDfRecords; ++i) offsets[i + 1] = offsets[i] + batch.Metadata[i].DataSize;

  ASSERT_EQ(client->CreateDirectoryA(session, "backups"), 0u);
  DedupedFileHandle file{};
  ASSERT_EQ(client->CreateDedupedFile("backups/run",
                                      DedupedFileInfo::Request(QorDataStructs::IfJolvBase, kDfRecordSize,
                                                               kDfRecords * kDfRecordSize, kDfRecords),
                                      caller, file),
            0u);
  // The last positions first: each write names where its records go.
  for (uint64_t first = kDfRecords; first > 0;) {
    // Stepping down before use makes the batches start at 900, 800 and so on to 0. The counter is
    // unsigned, so a batch size that does not divide the record count would wrap it below zero
    // instead of ending the loop.
    first -= kDfWriteBatch;
    const ChunkDescriptor chunk{first, kDfWriteBatch, 0, 0};
    std::vector<QorErrorCodes> errors;
    // Data and metadata both start at record `first`, and the byte count is the distance between
    // two offsets. Only the chunk says where in the file the records belong.
    ASSERT_EQ(client->WriteRawDataInDedupedFile(
                  session, batch.Data.data() + offsets[first], nullptr, batch.Metadata.data() + first, kDfWriteBatch,
                  0, file, 1, &chunk, static_cast<uint32_t>(offsets[first + kDfWriteBatch] - offsets[first]), 1,
                  errors, kDfRecordSize, nullptr),
              0u)
        << first << host.Output();
    // A stored record not flushed yet answers 5: stored all the same.
    ASSERT_EQ(errors.size(), kDfWriteBatch);
    for (const QorErrorCodes code : errors) {
      ASSERT_TRUE(code == QorDataStructs::QorNoError || code == QorDataStructs::QorRecordInPendingCache)
          << first << ": " << code;
    }
  }
  ASSERT_EQ(client->CloseDedupedFile(file, session), 0u);

  DedupedFileInfo info;
  ASSERT_EQ(client->OpenDedupedFile("backups/run", caller, info, 2), 0u);
  EXPECT_EQ(info.IndexFileFormat, uint32_t{QorDataStructs::IfJolvBase});
  EXPECT_EQ(info.Mode, 2u);
  EXPECT_EQ(info.BlockSize, kDfRecordSize);
  EXPECT_EQ(info.FileSize, kDfRecords * kDfRecordSize);
  ASSERT_EQ(info.BlockCount, kDfRecords);
  // Opening fills in an info and not a handle, so the handle for the reads and the close is put
  // together from its Handle and Mode.
  const DedupedFileHandle readOnly{static_cast<uint64_t>(info.Handle), info.Mode};
  // Two chunks per read, so that each read's records come from two runs.
  std::vector<uint8_t> stored(kDfReadBatch * kDfReadSize);
  for (uint64_t first = 0; first < kDfRecords; first += kDfReadBatch) {
    // The later half is asked for first. With first = 250 the chunks cover positions 375 to 499
    // and then 250 to 374, so a reply in plain file order would fail the comparison below.
    const ChunkDescriptor chunks[2] = {{first + kDfReadBatch / 2, kDfReadBatch / 2, 0, 0},
                                       {first, kDfReadBatch / 2, 0, 0}};
    std::vector<QorDataStructs::QorRecordMetadata> metadata;
    std::vector<QorErrorCodes> errors;
    uint64_t bytes = 0;
    ASSERT_EQ(client->ReadRawDataInDedupedFile(session, kDfReadSize, kDfReadBatch, metadata, stored.data(), bytes,
                                               readOnly, 2, chunks, errors),
              0u)
        << first;
    ASSERT_EQ(errors, std::vector<QorErrorCodes>(kDfReadBatch, QorDataStructs::QorNoError)) << first;
    ASSERT_EQ(metadata.size(), kDfReadBatch);
    // The read returns records in their processed form; they are restored to full 64 KiB records
    // before comparing. The size check that follows keeps the ranges in the loop inside `plain`.
    const std::vector<uint8_t> plain = QorServerTest::RestorePlain(stored.data(), metadata, kDfRecordSize, errors);
    ASSERT_EQ(errors, std::vector<QorErrorCodes>(kDfReadBatch, QorDataStructs::QorNoError)) << first;
    ASSERT_EQ(plain.size(), kDfReadBatch * kDfRecordSize);
    for (uint64_t r = 0; r < kDfReadBatch; ++r) {
      // Undoes the swap of the halves: with first = 250, r = 0 is position 375, r = 124 is 499, r
      // = 125 is 250 and r = 249 is 374.
      const uint64_t position = r < kDfReadBatch / 2 ? first + kDfReadBatch / 2 + r : first + r - kDfReadBatch / 2;
      EXPECT_TRUE(std::equal(plain.begin() + static_cast<std::ptrdiff_t>(r * kDfRecordSize),
                             plain.begin() + static_cast<std::ptrdiff_t>((r + 1) * kDfRecordSize),
                             batch.Plain.begin() + static_cast<std::ptrdiff_t>(position * kDfRecordSize)))
          << "position " << position;
    }
  }
  ASSERT_EQ(client->CloseDedupedFile(readOnly, session), 0u);

  // The directory lists the file by its name in it; a rename moves it.
  const auto list = [&](const char* directory) {
    uint64_t start = 0;
    std::vector<DedupedFileSystemEntry> entries;
    EXPECT_EQ(client->ListDedupeFiles(session, directory, 1, 1, 0, ~uint64_t{0}, start, entries), 0u);
    std::vector<std::pair<std::string, int32_t>> names;
    // The type is widened to int32_t so that the pairs compare directly with the expected Listed
    // values.
    for (const auto& entry : entries) names.emplace_back(entry.Name, int32_t{entry.EntryType});
    return names;
  };
  using Listed = std::vector<std::pair<std::string, int32_t>>;
  EXPECT_EQ(list("backups"), (Listed{{"run", QorDataStructs::DfsetFile}}));
  ASSERT_EQ(client->Rename(DedupedFileSystemEntry::Named("backups/run", QorDataStructs::DfsetFile),
                           DedupedFileSystemEntry::Named("backups/kept", QorDataStructs::DfsetFile), session),
            0u);
  EXPECT_EQ(list("backups"), (Listed{{"kept", QorDataStructs::DfsetFile}}));
  DedupedFileInfo renamed;
  // The old name must stop working, not merely be joined by the new one. This open fails, so there
  // is no handle to close, and `renamed` is used again for the next open.
  EXPECT_EQ(client->OpenDedupedFile("backups/run", caller, renamed, 2),
            uint64_t{QorDataStructs::QorSimpleFileDoesNotExist});
  ASSERT_EQ(client->OpenDedupedFile("backups/kept", caller, renamed, 2), 0u);
  EXPECT_EQ(renamed.BlockCount, kDfRecords);
  EXPECT_EQ(renamed.FileSize, kDfRecords * kDfRecordSize);
  EXPECT_EQ(client->CloseDedupedFile({static_cast<uint64_t>(renamed.Handle), renamed.Mode}, session), 0u);
}

TEST(EndToEndDedupedFilesTest, OverTcpAClientThatDropsItsConnectionReleasesWhatItLeftOpen) {
  DfHost host;
  ASSERT_TRUE(host.Started()) << host.Output();
  // Not const, unlike the other client, because the test resets it midway to drop the connection.
  DfClient leaving(host.Connect(2));
  const DfClient staying(host.Connect(1));
  ASSERT_NE(leaving, nullptr);
  ASSERT_NE(staying, nullptr);
  const CallerInfo leaver = CallerInfo::Local(DfId(2));
  const CallerInfo stayer = CallerInfo::Local(DfId(3));

  // The leaving client holds a simple file and a deduped file open for
  // writing.
  uint64_t simpleFile = 0;
  ASSERT_EQ(leaving->CreateSimpleFile(0, leaver, simpleFile), 0u);
  ASSERT_NE(simpleFile, 0u);
  DedupedFileHandle held{};
  ASSERT_EQ(leaving->CreateDedupedFile(
                "held", DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, 4096, 0, 4), leaver, held),
            0u);
  DedupedFileInfo info;
  // Both refusals show that the files really are held while the first client is connected; without
  // them, success after the drop would prove nothing.
  EXPECT_EQ(staying->DeleteSimpleFile(simpleFile), uint64_t{QorDataStructs::QorSimpleFileCurrentlyOpen});
  EXPECT_EQ(staying->OpenDedupedFile("held", stayer, info, 1), uint64_t{QorDataStructs::QorDedupedFileOpenedForWrite});

  // The server learns of the drop on its own time.
  leaving.reset();
  // Both results start as the refusals just seen, so the loop below makes at least one attempt at
  // each call.
  uint64_t deleted = QorDataStructs::QorSimpleFileCurrentlyOpen;
  uint64_t opened = QorDataStructs::QorDedupedFileOpenedForWrite;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each call is repeated only until it returns 0. Deleting again would ask for a file already
  // gone and overwrite the success, and opening again could leave an extra handle that nothing
  // closes. If 20 seconds pass first, the last error code remains for the checks below to report.
  while ((deleted != 0 || opened != 0) && std::chrono::steady_clock::now() < deadline) {
    if (deleted != 0) deleted = staying->DeleteSimpleFile(simpleFile);
    if (opened != 0) opened = staying->OpenDedupedFile("held", stayer, info, 1);
    if (deleted != 0 || opened != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(deleted, 0u);
  // Fatal, unlike the check before it, because the lines after it use the info that only a
  // successful open fills in.
  ASSERT_EQ(opened, 0u);
  EXPECT_EQ(info.Mode, 1u);
  EXPECT_EQ(staying->CloseDedupedFile({static_cast<uint64_t>(info.Handle), info.Mode},
                                      WriteSession::Local(stayer.CallerId)),
            0u);
}

}  // namespace EndToEndDedupedFilesTestNames
