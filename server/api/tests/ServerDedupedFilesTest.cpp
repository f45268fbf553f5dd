// Deduped files in a real in-process server started from the exports,
// reached through the server's deduped file service: transactions of key
// matches and writes into a format-1 file, byte-exact reads, reference counts
// that equal the positions holding each record, across a restart.

#include "server/api/server/QorServer.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/dedupedfiles/service/IDedupedFileService.h"
#include "server/api/server/ServiceContext.h"
#include "server/pipeline/reading/IDataReadingService.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace ServerDedupedFilesTestNames {

using QorDataStructs::CallerInfo;
using QorDataStructs::ChunkDescriptor;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorRemoteCommon::WriteSession;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

// 65536 bytes of plain data per record. The stored form differs in size, so the code below takes
// sizes from the metadata instead of this constant.
constexpr uint32_t kServerDedupedRecordSize = 65536;
// Must stay a multiple of kServerDedupedTransaction, since the loops step by whole transactions
// and index up to first + 99. 1000 records give 10 transactions. It must also be even for the
// distinct count checked below.
constexpr uint32_t kServerDedupedRecords = 1000;
constexpr uint32_t kServerDedupedTransaction = 100;
// Room for one stored record: the processed form is a little larger.
constexpr uint32_t kServerDedupedReadSize = kServerDedupedRecordSize + 4096;

// The service context is reached by casting the API object to the concrete server. The cast is to
// a reference, so another implementation throws std::bad_cast instead of giving null.
QorCore::ServiceContext& ServerDedupedServices(RunningServer& server) {
  return dynamic_cast<QorServer::QorServer&>(*server.Get()).GetServices();
}

// Different ids give different caller and session ids, so the writer (1) and the reader (2) open
// the file as separate clients. The session byte is id + 100, hence 101 and 102 here.
CallerInfo ServerDedupedCaller(uint8_t id) {
  QorDataStructs::Uuid uuid;
  uuid.Bytes[0] = id;
  uuid.Bytes[9] = 0x42;
  CallerInfo caller = CallerInfo::Local(uuid);
  caller.SessionId.Bytes[0] = static_cast<uint8_t>(id + 100);
  return caller;
}

WriteSession ServerDedupedSession(const CallerInfo& caller) { return WriteSession::Local(caller.CallerId); }

// Half the records repeat an earlier one, in the same transaction or an
// earlier one.
std::vector<uint32_t> ServerDedupedVariants() {
  std::vector<uint32_t> variants(kServerDedupedRecords);
  for (uint32_t i = 0; i < kServerDedupedRecords; ++i) {
    // Even positions get values of their own, 10000 to 10998, which makes 500 distinct records. An
    // odd i is at least 1, so the remainder has a non-zero divisor and is below i; clearing its
    // low bit lands on an even slot that is already filled.
    variants[i] = i % 2 == 0 ? 10000 + i : variants[((i * 7919u) % i) & ~1u];
  }
  return variants;
}

// Reads every position back and checks its bytes.
void ServerDedupedReadBack(QorCore::IDedupedFileService& files, const DedupedFileHandle& file, const CallerInfo& caller,
                           const QorServerTest::ProcessedBatch& batch) {
  // One transaction's worth of room, 100 * 69632 bytes, reused by each read.
  std::vector<uint8_t> buffer(size_t{kServerDedupedTransaction} * kServerDedupedReadSize);
  for (uint32_t first = 0; first < kServerDedupedRecords; first += kServerDedupedTransaction) {
    const std::vector<ChunkDescriptor> chunks = {{first, kServerDedupedTransaction, 0, 0}};
    const auto read = files.ReadRawData(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileRead>(
        ServerDedupedSession(caller), kServerDedupedReadSize, kServerDedupedTransaction, buffer.data(), file,
        chunks.size(), chunks.data()));
    EXPECT_EQ(read->Errors, std::vector<QorErrorCodes>(kServerDedupedTransaction, QorDataStructs::QorNoError));
    // Records lie back to back in the buffer at their stored sizes, not one per
    // kServerDedupedReadSize, so the offset grows by each DataSize.
    size_t offset = 0;
    for (uint32_t k = 0; k < kServerDedupedTransaction; ++k) {
      const std::vector<uint8_t> expected = batch.StoredRecord(first + k);
      EXPECT_EQ(uint32_t{read->Metadata[k].DataSize}, expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset)))
          << "position " << first + k;
      offset += read->Metadata[k].DataSize;
    }
  }
}

// Each record's stored reference count, by id.
std::map<uint64_t, int32_t> ServerDedupedCounts(QorCore::ServiceContext& services,
                                                const std::vector<QorRecordId>& ids) {
  auto& reading = dynamic_cast<QorCore::IDataReadingServiceInternal&>(*services.DataReadingService);
  // The read needs room for the record data too, although only the reference counts in the
  // metadata are used.
  std::vector<uint8_t> buffer(ids.size() * size_t{kServerDedupedReadSize});
  const auto read = reading.ReadRecordsDataFromDatastore(ids.data(), ids.size(), buffer.data(), kServerDedupedReadSize,
                                                         WriteSession::None());
  std::map<uint64_t, int32_t> counts;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(read->Errors[i], QorDataStructs::QorNoError);
    counts[ids[i].Record] = read->RawMetadata[i].RefCount;
  }
  return counts;
}

TEST(ServerDedupedFilesTest, TransactionsIntoAFormatOneFileReadBackExactlyWithOneReferencePerPosition) {
  ServerDirectory directory;
  const QorServerTest::ProcessedBatch batch =
      QorServerTest::MakeProcessedRecords(ServerDedupedVariants(), kServerDedupedRecordSize);
  const CallerInfo writer = ServerDedupedCaller(1);
  const CallerInfo reader = ServerDedupedCaller(2);
  // The id held by each position, collected from matches and writes. It outlives the first server,
  // so the second check compares the restarted server with what the first one reported.
  std::vector<QorRecordId> positions(kServerDedupedRecords);

  // A failed ASSERT in here leaves only the lambda, not the test.
  auto check = [&](RunningServer& server) {
    auto& services = ServerDedupedServices(server);
    ASSERT_NE(services.DedupedFileService, nullptr);
    auto& files = *services.DedupedFileService;
    const auto info = files.OpenDedupedFile("backups/disk.img", reader, 2);
    EXPECT_EQ(info.BlockCount, kServerDedupedRecords);
    const DedupedFileHandle file{static_cast<uint64_t>(info.Handle), info.Mode};
    ServerDedupedReadBack(files, file, reader, batch);
    // A record repeated at three positions must have a stored count of 3, whether its references
    // came from a match or from a write.
    std::map<uint64_t, int32_t> expected;
    for (const QorRecordId id : positions) ++expected[id.Record];
    std::vector<QorRecordId> distinct;
    for (const auto& [id, count] : expected) distinct.push_back(QorRecordId{id});
    EXPECT_EQ(ServerDedupedCounts(services, distinct), expected);
    // 1000 positions must share 500 ids: a repeated record stored under a second id would raise
    // this number.
    EXPECT_EQ(expected.size(), kServerDedupedRecords / 2);
    files.CloseDedupedFile(file, ServerDedupedSession(reader));
  };

  {
    // The inner scope ends this server's lifetime before another one starts on the same directory.
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    auto& files = *ServerDedupedServices(server).DedupedFileService;
    const DedupedFileHandle file =
        files.CreateDedupedFile("/backups/disk.img",
                                QorDataStructs::DedupedFileInfo::Request(
                                    QorDataStructs::IfJolvBase, kServerDedupedRecordSize, 0, kServerDedupedRecords),
                                writer);
    const WriteSession session = ServerDedupedSession(writer);
    // Position in batch.Data, which holds all records in order. It runs on across transactions and
    // also passes over matched records.
    uint64_t offset = 0;
    for (uint32_t first = 0; first < kServerDedupedRecords; first += kServerDedupedTransaction) {
      const std::vector<ChunkDescriptor> chunks = {{first, kServerDedupedTransaction, 0, 0}};
      // The match and the write of one round carry the same transaction number: 500, 600 and so on
      // up to 1400.
      const uint64_t transaction = 500 + first;
      const auto match =
          files.MatchKeysIncRefs(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>(
              session, batch.Keys.data() + first, 2, kServerDedupedTransaction, transaction, file, chunks.size(),
              chunks.data()));
      // The records not found go to the write.
      std::vector<uint8_t> data;
      std::vector<QorDataStructs::QorRecordMetadata> metadata;
      for (uint32_t k = 0; k < kServerDedupedTransaction; ++k) {
        const uint32_t i = first + k;
        const uint32_t size = batch.Metadata[i].DataSize;
        // An empty id means the key was not found. Keys are matched before the round's write, so a
        // record first seen in this round is sent.
        if (match->RecordIds[k].IsEmpty()) {
          data.insert(data.end(), batch.Data.begin() + static_cast<std::ptrdiff_t>(offset),
                      batch.Data.begin() + static_cast<std::ptrdiff_t>(offset + size));
          metadata.push_back(batch.Metadata[i]);
        } else {
          positions[i] = match->RecordIds[k];
        }
        offset += size;
      }
      if (metadata.empty()) continue;
      const auto written = files.WriteRawData(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileWrite>(
          session, data.data(), metadata.data(), 2, metadata.size(), data.size(), transaction, file, chunks.size(),
          chunks.data(), true, kServerDedupedRecordSize));
      // One id per record sent, which keeps the indexing by next below within bounds.
      ASSERT_EQ(written->RecordIds.size(), metadata.size());
      size_t next = 0;
      for (uint32_t k = 0; k < kServerDedupedTransaction; ++k) {
        // Written ids are numbered by records sent, not by position. If k = 0 and 2 were not found
        // and k = 1 was, they take RecordIds[0] and RecordIds[1].
        if (match->RecordIds[k].IsEmpty()) positions[first + k] = written->RecordIds[next++];
      }
    }
    files.FlushDedupedFile(file, session);
    files.CloseDedupedFile(file, session);
    check(server);
  }
  RunningServer restarted(directory);
  ASSERT_TRUE(restarted.Started());
  // The same ids, bytes and counts must now come from what the first server left in the directory.
  check(restarted);
}

}  // namespace ServerDedupedFilesTestNames
