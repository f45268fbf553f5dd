// Record and cache operations through the storage API of real in-process
// servers on the local-file plug-in and the built-in dedupe cache.

#include "qor/DedupeCacheProperties.h"
#include "qor/ResizeBuiltInDedupeCacheProgressResponse.h"
#include "server/api/tests/ServerTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LargestAllocation.h"

#include <gtest/gtest.h>

#include <functional>

namespace ServerRecordOperationsTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::MakeRecords;
using QorServerTest::RecordBatch;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;
using QorServerTest::Variants;

// Drives real in-process servers through the storage API and checks the call's return code, the
// code given per record and the data itself. A test sets up its own ServerDirectory and
// RunningServer, writes a generated batch, in most cases through WriteAll, and compares what the
// server returns with that batch through ExpectReadsBack. Writes, reads and flushes share this one
// session, so a Flush commits what the same test wrote before it. The refusal tests fill their
// outputs with marker values first, which shows that a refused call overwrites them.
const QorRemoteCommon::WriteSession kRecordsSession =
    QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}});

// Returns one id per record, in batch order. The checks are EXPECT because gtest's ASSERT macros
// work only in functions returning void; a failed write therefore still returns, and a caller that
// indexes the ids has to check their number first.
std::vector<QorRecordId> WriteAll(QorApi::IStorageApi& server, const RecordBatch& batch, uint8_t dedupe = 0) {
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  // A null layout means the data holds the records back to back in metadata order, which is how
  // the batch stores them. A layout, as in the scattered write below, is needed only when
  // positions in the buffer differ from that.
  const uint64_t code = server.WriteRawRecords(kRecordsSession, batch.Data.data(), batch.Metadata.data(), nullptr, ids,
                                               batch.Metadata.size(), static_cast<uint32_t>(batch.Data.size()), dedupe,
                                               errors, batch.RecordSize);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(batch.Metadata.size(), QorDataStructs::QorNoError));
  return ids;
}

// Reads the records back and compares them with the batch, byte for byte.
void ExpectReadsBack(QorApi::IStorageApi& server, const std::vector<QorRecordId>& ids, const RecordBatch& batch) {
  // Room for every record at full size: 40 ids of 16384 bytes give 655360. The byte count reported
  // by the read must equal this, so a short read fails before the contents are compared. The ids
  // must name the whole batch in its order, since both data and keys are compared by position.
  std::vector<uint8_t> data(ids.size() * size_t{batch.RecordSize});
  std::vector<QorDataStructs::QorRecordMetadata> metadata;
  std::vector<QorErrorCodes> errors;
  uint64_t bytes = 0;
  // A failed ASSERT leaves this helper only; the calling test carries on with its next statement.
  ASSERT_EQ(server.ReadRawRecords(kRecordsSession, ids.data(), data.data(), metadata, bytes, ids.size(),
                                  batch.RecordSize, errors),
            0u);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(ids.size(), QorDataStructs::QorNoError));
  ASSERT_EQ(bytes, data.size());
  EXPECT_TRUE(data == batch.Data);
  // Guards the loop below, which indexes the metadata by the position of the id.
  ASSERT_EQ(metadata.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(metadata[i].Key, batch.Keys[i]);
    EXPECT_EQ(static_cast<uint32_t>(metadata[i].DataSize), batch.RecordSize);
  }
}

// Takes the same 40 records through three states: still being written, flushed, and reopened by a
// second server. The ids live outside the inner block because they must outlast the first server,
// which has to be gone before the second one opens the same directory.
TEST(ServerRecordOperationsTest, RecordsReadBackBeforeAndAfterFlushAndAfterARestart) {
  ServerDirectory directory;
  const RecordBatch batch = MakeRecords(Variants(1, 40), 16 * 1024);
  std::vector<QorRecordId> ids;
  {
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    ids = WriteAll(*server.Get(), batch);
    ASSERT_EQ(ids.size(), 40u);
    for (const auto& id : ids) EXPECT_EQ(id.GetRecordType(), QorDataStructs::NormalRecordType);

    // The datastore is still being written: reads reach it live.
    ExpectReadsBack(*server.Get(), ids, batch);
    QorDataStructs::WriteSessionStats statistics;
    ASSERT_EQ(server->Flush(kRecordsSession, statistics, 1), 0u);
    ExpectReadsBack(*server.Get(), ids, batch);

    std::vector<QorDataStructs::QorRecordKey> keys;
    std::vector<QorErrorCodes> errors;
    // Keys and metadata are looked up by id and come back in the order asked, so the keys can be
    // compared with the batch as a whole and entry 5 with the sixth record.
    ASSERT_EQ(server->ReadKeys(ids.data(), keys, ids.size(), kRecordsSession, errors), 0u);
    EXPECT_EQ(keys, batch.Keys);
    std::vector<QorDataStructs::QorRecordRawMetadata> raw;
    ASSERT_EQ(server->ReadMetadata(ids.data(), raw, ids.size(), kRecordsSession, errors), 0u);
    ASSERT_EQ(raw.size(), ids.size());
    EXPECT_EQ(static_cast<uint32_t>(raw[5].DataSize), batch.RecordSize);
    EXPECT_EQ(raw[5].Key, batch.Keys[5]);

    // Committed keys are in the dedupe cache.
    std::vector<QorRecordId> matched;
    ASSERT_EQ(server->MatchKeys(batch.Keys.data(), matched, batch.Keys.size(), kRecordsSession, errors), 0u);
    EXPECT_EQ(matched, ids);

    // An ugly id fails the metadata read as a whole.
    auto mixed = ids;
    // Only the first of the 40 ids is of the wrong type; the other 39 still name stored records.
    mixed[0] = QorRecordId::Make(0, 0, 1, 1, QorDataStructs::UglyRecordType);
    EXPECT_EQ(server->ReadMetadata(mixed.data(), raw, mixed.size(), kRecordsSession, errors),
              QorDataStructs::QorInvalidRecordType);
    // All 40 entries carry the refusal, including those of the 39 valid ids. After a refused call,
    // a record's code therefore does not tell whether that record was at fault.
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(ids.size(), QorDataStructs::QorInvalidRecordType));
  }
  RunningServer restarted(directory);
  ASSERT_TRUE(restarted.Started());
  ExpectReadsBack(*restarted.Get(), ids, batch);
}

// Three records of 4096 bytes make 12288 bytes, but only 8192 are sent: the layout lets records 0
// and 2 draw on the same block. Reading back must yield the full 12288 bytes, as if the batch had
// been sent unshared.
TEST(ServerRecordOperationsTest, AScatteredWriteBufferIsGatheredFirst) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  // Records 0 and 2 hold the same block, sent once.
  const RecordBatch batch = MakeRecords({7, 8, 7}, 4096);
  const std::vector<uint8_t> sent(batch.Data.begin(), batch.Data.begin() + 2 * 4096);
  // A descriptor gives the offset in the data sent, the offset in the gathered batch, and the
  // size. The third one, {0, 8192, 4096}, copies the first block sent to the place of record 2.
  const std::vector<QorDataStructs::RecordDataDescriptor> layout = {{0, 0, 4096}, {4096, 4096, 4096}, {0, 8192, 4096}};
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(server->WriteRawRecords(kRecordsSession, sent.data(), batch.Metadata.data(), layout.data(), ids, 3,
                                    static_cast<uint32_t>(sent.size()), 0, errors, 4096),
            0u);
  ExpectReadsBack(*server.Get(), ids, batch);

  // A descriptor reaching past the data sent is refused before anything is
  // written.
  const std::vector<QorDataStructs::RecordDataDescriptor> bad = {{0, 0, 4096}, {8192, 4096, 4096}, {0, 8192, 4096}};
  // The second descriptor reads from 8192 to 12288, while the data sent ends at 8192. The first
  // and third are valid, yet the whole batch is refused.
  EXPECT_EQ(server->WriteRawRecords(kRecordsSession, sent.data(), batch.Metadata.data(), bad.data(), ids, 3,
                                    static_cast<uint32_t>(sent.size()), 0, errors, 4096),
            QorDataStructs::QorInvalidParameter);
  // The vector still held the three ids of the successful write, so empty ids here show that a
  // refusal clears what the caller passed in.
  EXPECT_EQ(ids, std::vector<QorRecordId>(3));
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorInvalidParameter));
}

TEST(ServerRecordOperationsTest, MatchKeysNoDedupeCopiesTheRecordsFound) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const RecordBatch batch = MakeRecords(Variants(100, 3), 8192);
  const auto ids = WriteAll(*server.Get(), batch);
  QorDataStructs::WriteSessionStats statistics;
  ASSERT_EQ(server->Flush(kRecordsSession, statistics, 1), 0u);

  // Three known keys and one unknown: the call as a whole answers 0, and the miss shows only in
  // the fourth code and its empty id.
  auto keys = batch.Keys;
  keys.push_back(QorServerTest::KeyOfVariant(999));  // never written
  std::vector<QorRecordId> copies;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(server->MatchKeysNoDedupe(keys.data(), copies, keys.size(), 8192, kRecordsSession, errors, 8192), 0u);
  ASSERT_EQ(copies.size(), 4u);
  const auto ok = QorDataStructs::QorNoError;
  EXPECT_EQ(errors, (std::vector<QorErrorCodes>{ok, ok, ok, QorDataStructs::QorNoRecord}));
  EXPECT_TRUE(copies[3].IsEmpty());
  // Drops the empty id of the unknown key, so that the remaining copies line up with the three
  // records of the batch.
  copies.pop_back();
  for (size_t i = 0; i < copies.size(); ++i) EXPECT_NE(copies[i], ids[i]);
  ExpectReadsBack(*server.Get(), copies, batch);

  // The room per record is the client's word: near 4 GiB for three keys it
  // must not make the server allocate anything near that, and the copies
  // are the same.
  keys.pop_back();
  // Commits the first copies before the keys are asked for again: a key still pending in the
  // session is answered with QorRecordInPendingCache and an empty id instead of a copy.
  ASSERT_EQ(server->Flush(kRecordsSession, statistics, 1), 0u);
  const auto before = copies;
  // The watch encloses just the call under test, and the return code is asserted after Stop, so a
  // failing assertion cannot leave the watch running.
  const bool watched = QorTest::LargestAllocation::Start();
  const uint64_t code =
      server->MatchKeysNoDedupe(keys.data(), copies, keys.size(), 0xFFFFFFF0u, kRecordsSession, errors, 8192);
  const size_t largest = QorTest::LargestAllocation::Stop();
  ASSERT_EQ(code, 0u);
  if (watched) {
    // Three records of 0xFFFFFFF0 bytes would take 12884901840 bytes, and a single one 4294967280.
    // Both lie well above this bound of 1073741824, so sizing a buffer by the room given, even for
    // one record, fails the test.
    EXPECT_LT(largest, size_t{1} << 30);
  }
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, ok));
  ASSERT_EQ(copies.size(), 3u);
  for (size_t i = 0; i < copies.size(); ++i) {
    EXPECT_NE(copies[i], ids[i]);
    // A repeated request makes new copies; it does not hand out those of the first round.
    EXPECT_NE(copies[i], before[i]);
  }
  ExpectReadsBack(*server.Get(), copies, batch);
}

TEST(ServerRecordOperationsTest, DedupeCacheOperations) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  QorDataStructs::DedupeCacheProperties properties;
  ASSERT_EQ(server->GetDedupeCacheProperties(properties), 0u);
  EXPECT_EQ(uint64_t{properties.SizeInBytes}, QorHost::DefaultDedupeCacheSize);
  EXPECT_GT(uint64_t{properties.BucketsCount}, 0u);

  // These four records are the entries that must still be counted once the cache has been resized.
  WriteAll(*server.Get(), MakeRecords(Variants(200, 4), 4096));
  QorDataStructs::WriteSessionStats statistics;
  ASSERT_EQ(server->Flush(kRecordsSession, statistics, 1), 0u);
  ASSERT_EQ(server->PersistDedupeCache(), 0u);
  EXPECT_TRUE(std::filesystem::exists(directory.Root() / "dedupe-cache" / "qordedupecache.bin"));

  const uint64_t newSize = 2 * QorHost::DefaultDedupeCacheSize;
  ASSERT_EQ(server->StartResizingBuiltInDedupeCache(newSize), 0u);
  QorApi::IStorageApi::ResizeProgress progress;
  uint64_t asked = 0;
  // The resize runs on after its start has been answered, so its state is polled. A non-zero code
  // also ends the wait, so a failing progress call is reported at once by the assertion after it
  // rather than after a full timeout.
  QorTest::Eventually([&] {
    asked = server->GetResizeDedupeCacheProgress(progress);
    return asked != 0 || progress.State == QorRemoteCommon::OverNetworkStructures::ResizeFinished;
  });
  ASSERT_EQ(asked, 0u);
  EXPECT_EQ(int32_t{progress.State}, QorRemoteCommon::OverNetworkStructures::ResizeFinished);
  EXPECT_EQ(int64_t{progress.ErrorCode}, 0);
  ASSERT_EQ(server->GetDedupeCacheProperties(properties), 0u);
  EXPECT_EQ(uint64_t{properties.SizeInBytes}, newSize);
  // The entries survive the change of size: the four records written before it are still counted
  // in the doubled cache.
  EXPECT_EQ(uint64_t{properties.EntriesCount}, 4u);

  // A Redis migration needs instances to move from and to.
  auto request = std::make_unique<QorDataStructs::DedupeCacheMigrationRequest>();
  EXPECT_EQ(server->MigrateDedupeCache(*request), QorDataStructs::QorNoRedisInstances);
}

TEST(ServerRecordOperationsTest, OperationsOfMissingServicesAnswer7) {
  // A configuration without simple-files locations keeps no simple files.
  ServerDirectory directory([](QorMisc::XmlServiceConfiguration& configuration) {
    configuration.SetSimpleFilesLocation("");
    configuration.SetSimpleFilesTempLocalLocation("");
  });
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  // Starts non-zero so that the 0 expected below shows the refused call wrote its output; the
  // archive name "left" serves the same purpose.
  uint64_t fileId = 5;
  EXPECT_EQ(server->CreateSimpleFile(0, QorDataStructs::CallerInfo::None(), fileId),
            QorDataStructs::QorInvalidOperation);
  EXPECT_EQ(fileId, 0u);
  std::vector<uint8_t> data(8);
  EXPECT_EQ(server->ReadSimpleFile(1, 0, 8, data.data()), QorDataStructs::QorInvalidOperation);
  EXPECT_EQ(server->CreateDirectoryA(kRecordsSession, "backups"), QorDataStructs::QorInvalidOperation);
  std::string archive = "left";
  EXPECT_EQ(server->SaveLogFileToDedupedFile("qor.log", archive), QorDataStructs::QorInvalidOperation);
  EXPECT_EQ(archive, "");
  std::vector<QorDataStructs::DedupedFileSystemEntry> entries;
  uint64_t start = 0;
  EXPECT_EQ(server->ListDedupeFiles(kRecordsSession, "", 1, 1, 1, UINT64_MAX, start, entries),
            QorDataStructs::QorInvalidOperation);
  // Unlike the calls above, this one and the two below succeed with 0 in this configuration.
  EXPECT_EQ(server->HandleConnectionFinished(QorDataStructs::Uuid{{7}}), 0u);

  EXPECT_EQ(server->ForceCompaction(), 0u);
  EXPECT_EQ(server->CleanupRemoteResources(), 0u);
}

TEST(ServerRecordOperationsTest, TheIntegrityCheckReportsOnlyAfterAStart) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  // Distinct markers that add up to 50 (11 + 12 + 13 + 14). If the refused call wrote one of the
  // outputs, that sum would change.
  uint64_t total = 11, done = 12;
  uint8_t finished = 13;
  int32_t result = 14;
  EXPECT_EQ(server->GetIntegrityCheckProgress(total, done, finished, result), QorDataStructs::QorInvalidOperation);
  EXPECT_EQ(total + done + finished + static_cast<uint64_t>(result), 50u);  // untouched

  // Records as a client sends them: processed, so that they validate.
  const auto batch = QorServerTest::MakeProcessedRecords(Variants(1, 10), 4096);
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(server->WriteRawRecords(kRecordsSession, batch.Data.data(), batch.Metadata.data(), nullptr, ids,
                                    batch.Count(), static_cast<uint32_t>(batch.Data.size()), 0, errors, 4096),
            0u);
  QorDataStructs::WriteSessionStats statistics;
  ASSERT_EQ(server->Flush(kRecordsSession, statistics, 1), 0u);
  ASSERT_EQ(server->StartIntegrityCheck(), 0u);
  uint64_t asked = 0;
  // Progress is polled because the check goes on after the start has returned. A successful call
  // must replace the 13 left in finished with 0 while the check runs, or the wait would end on the
  // marker; the exact comparison with 1 below rules that out.
  QorTest::Eventually([&] {
    asked = server->GetIntegrityCheckProgress(total, done, finished, result);
    return asked != 0 || finished != 0;
  });
  ASSERT_EQ(asked, 0u);
  EXPECT_EQ(finished, 1);
  // The total does not count records: the ten written here and committed by one flush amount to 1.
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(result, 0);
}

// An array a batch names by a null pointer holds nothing to read: with a
// non-zero count the call is refused with 8 before anything is read, every
// record carries the code and every output is sized to the batch and empty.
TEST(ServerRecordOperationsTest, ANullArrayWithRecordsToReadIsRefusedWith8) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const RecordBatch batch = MakeRecords(Variants(1, 3), 4096);
  const std::vector<QorRecordId> stored = WriteAll(*server.Get(), batch);
  const uint8_t parameters[32] = {};

  // Five marker entries for a batch of three: codes and ids must come back resized to 3 as well as
  // overwritten. The data buffer is real and large enough, so the null ids are the reason
  // ReadRawRecords refuses.
  struct Outputs {
    std::vector<QorErrorCodes> Errors = std::vector<QorErrorCodes>(5, QorDataStructs::QorGenericError);
    std::vector<QorRecordId> Ids = std::vector<QorRecordId>(5, QorRecordId{7});
    std::vector<QorDataStructs::QorRecordKey> Keys;
    std::vector<QorDataStructs::QorRecordRawMetadata> RawMetadata;
    std::vector<QorDataStructs::QorRecordMetadata> Metadata;
    std::vector<uint8_t> Data = std::vector<uint8_t>(3 * 4096);
    uint64_t DataBytes = 0;
  };
  struct Case {
    const char* Name;
    std::function<uint64_t(QorApi::IStorageApi&, Outputs&)> Call;
    bool HasIds;  // the call hands back record ids
  };
  // Each case passes null for the ids or keys the call has to read and keeps its other arguments
  // usable. The lambdas hold the batch and the parameters by reference, so the table must not
  // outlive this test.
  const std::vector<Case> cases = {
      {"ReadKeys", [&](auto& api, auto& o) { return api.ReadKeys(nullptr, o.Keys, 3, kRecordsSession, o.Errors); },
       false},
      {"ReadMetadata",
       [&](auto& api, auto& o) { return api.ReadMetadata(nullptr, o.RawMetadata, 3, kRecordsSession, o.Errors); },
       false},
      {"ReadRawRecords",
       [&](auto& api, auto& o) {
         return api.ReadRawRecords(kRecordsSession, nullptr, o.Data.data(), o.Metadata, o.DataBytes, 3, 4096, o.Errors);
       },
       false},
      {"MatchKeys", [&](auto& api, auto& o) { return api.MatchKeys(nullptr, o.Ids, 3, kRecordsSession, o.Errors); },
       true},
      {"MatchKeysIncrementRefs",
       [&](auto& api, auto& o) { return api.MatchKeysIncrementRefs(nullptr, o.Ids, 3, kRecordsSession, o.Errors); },
       true},
      {"MatchKeysNoDedupe",
       [&](auto& api, auto& o) { return api.MatchKeysNoDedupe(nullptr, o.Ids, 3, 4096, kRecordsSession, o.Errors, 0); },
       true},
      {"DeleteRecords", [&](auto& api, auto& o) { return api.DeleteRecords(nullptr, 3, kRecordsSession, o.Errors); },
       false},
      {"IncrementRefs",
       [&](auto& api, auto& o) { return api.IncrementRefs(nullptr, batch.Keys.data(), 3, kRecordsSession, o.Errors); },
       false},
      {"ValidateRecords",
       [&](auto& api, auto& o) { return api.ValidateRecords(nullptr, 3, 4096, kRecordsSession, parameters, o.Errors); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Made anew for each case, so one call's results cannot stand in for the next call's.
    Outputs outputs;
    EXPECT_EQ(c.Call(*server.Get(), outputs), QorDataStructs::QorInvalidParameter);
    EXPECT_EQ(outputs.Errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorInvalidParameter));
    if (c.HasIds) {
      EXPECT_EQ(outputs.Ids, std::vector<QorRecordId>(3));
    }
  }
  // The records stored before are as they were.
  ExpectReadsBack(*server.Get(), stored, batch);
}

// A read into a null data buffer has no room for any record: with records
// to read it is refused with 8, every record carrying the code, no byte
// reported read and every metadata entry empty; of no records it succeeds.
TEST(ServerRecordOperationsTest, ANullDataBufferWithRecordsToReadIsRefusedWith8) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const RecordBatch batch = MakeRecords(Variants(1, 3), 4096);
  const std::vector<QorRecordId> stored = WriteAll(*server.Get(), batch);
  // The same records are read in both states, first while their datastore is still being written
  // and then after the commit, and the refusal must be the same in each.
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed" : "being written");
    if (flushed) {
      QorDataStructs::WriteSessionStats statistics;
      ASSERT_EQ(server->Flush(kRecordsSession, statistics, 1), 0u);
    }
    std::vector<QorErrorCodes> errors(5, QorDataStructs::QorGenericError);
    std::vector<QorDataStructs::QorRecordMetadata> metadata(5);
    // A marker in an entry that stays within the batch: the metadata must be emptied as well as
    // cut from five entries to three.
    metadata[0].DataSize = 77;
    uint64_t bytes = 99;
    EXPECT_EQ(server->ReadRawRecords(kRecordsSession, stored.data(), nullptr, metadata, bytes, 3, 4096, errors),
              QorDataStructs::QorInvalidParameter);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorInvalidParameter));
    EXPECT_EQ(bytes, 0u);
    ASSERT_EQ(metadata.size(), 3u);
    for (const auto& entry : metadata) EXPECT_EQ(uint32_t{entry.DataSize}, 0u);

    // With a count of 0, null ids and a null buffer are accepted. The outputs still follow the
    // batch size, so the three codes and entries left by the refused read must be gone.
    EXPECT_EQ(server->ReadRawRecords(kRecordsSession, nullptr, nullptr, metadata, bytes, 0, 4096, errors), 0u);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(metadata.empty());
    EXPECT_EQ(bytes, 0u);
  }
  ExpectReadsBack(*server.Get(), stored, batch);
}

// A write whose record metadata is a null pointer names records of which
// nothing is known, not even their sizes: with a non-zero count it is refused
// with 8 before any data is read, every record carrying the code and an
// empty id, and nothing is stored.
TEST(ServerRecordOperationsTest, ANullMetadataArrayWithRecordsToWriteIsRefusedWith8) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const RecordBatch batch = MakeRecords(Variants(1, 3), 4096);
  // A valid layout that leaves each record where it already is, for instance 8192 to 8192, so in
  // the cases using it the null metadata is the reason for the refusal.
  const std::vector<QorDataStructs::RecordDataDescriptor> layout = {
      {0, 0, 4096}, {4096, 4096, 4096}, {8192, 8192, 4096}};
  const auto dataSize = static_cast<uint32_t>(batch.Data.size());
  struct Case {
    const char* Name;
    std::function<uint64_t(QorApi::IStorageApi&, std::vector<QorRecordId>&, std::vector<QorErrorCodes>&)> Call;
  };
  // Normal and ugly writes, each with and without a layout, since a layout has the data gathered
  // first and the refusal must hold on that way too.
  const std::vector<Case> cases = {
      {"WriteRawRecords",
       [&](auto& api, auto& ids, auto& errors) {
         return api.WriteRawRecords(kRecordsSession, batch.Data.data(), nullptr, nullptr, ids, 3, dataSize, 0, errors,
                                    4096);
       }},
      {"WriteRawRecords with a layout",
       [&](auto& api, auto& ids, auto& errors) {
         return api.WriteRawRecords(kRecordsSession, batch.Data.data(), nullptr, layout.data(), ids, 3, dataSize, 1,
                                    errors, 4096);
       }},
      {"WriteUglyRawRecords",
       [&](auto& api, auto& ids, auto& errors) {
         return api.WriteUglyRawRecords(kRecordsSession, batch.Data.data(), nullptr, nullptr, ids, 3, dataSize, 0,
                                        errors, 4096);
       }},
      {"WriteUglyRawRecords with a layout",
       [&](auto& api, auto& ids, auto& errors) {
         return api.WriteUglyRawRecords(kRecordsSession, batch.Data.data(), nullptr, layout.data(), ids, 3, dataSize, 0,
                                        errors, 4096);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<QorRecordId> ids(5, QorRecordId{7});
    std::vector<QorErrorCodes> errors(5, QorDataStructs::QorGenericError);
    EXPECT_EQ(c.Call(*server.Get(), ids, errors), QorDataStructs::QorInvalidParameter);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorInvalidParameter));
    EXPECT_EQ(ids, std::vector<QorRecordId>(3));
  }
  // Nothing was stored: the batch's keys are unknown, and a batch of no
  // records still writes nothing and succeeds.
  QorDataStructs::WriteSessionStats statistics;
  // Commits whatever the session might hold, so a record stored by one of the refused writes would
  // turn up in the lookup that follows.
  ASSERT_EQ(server->Flush(kRecordsSession, statistics, 1), 0u);
  std::vector<QorRecordId> matched;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(server->MatchKeys(batch.Keys.data(), matched, 3, kRecordsSession, errors), 0u);
  // The lookup answers 0 even when it finds nothing; the empty ids are what show that the keys are
  // unknown.
  EXPECT_EQ(matched, std::vector<QorRecordId>(3));
  std::vector<QorRecordId> none;
  // Null data and metadata are fine for a batch of no records. The codes still held three entries
  // from the lookup, so finding them empty shows that this call resets them.
  EXPECT_EQ(server->WriteRawRecords(kRecordsSession, nullptr, nullptr, nullptr, none, 0, 0, 0, errors, 4096), 0u);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(errors.empty());
}

}  // namespace ServerRecordOperationsTestNames
