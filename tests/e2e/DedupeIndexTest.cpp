// The dedupe index after compaction, through the storage API: a compaction
// that erases a record forgets the record's key only while the key still
// names that record. A key that names another, live copy of the same data by
// then keeps finding it, in inline and in deferred compaction. A kill that
// brings back keys of erased records makes no call take them for stored
// records.

#include "server/api/tests/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace DedupeIndexTestNames {

using QorDataStructs::CallerInfo;
using QorDataStructs::ChunkDescriptor;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::DedupedFileInfo;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

constexpr uint32_t kIndexRecordSize = 4096;
const QorRemoteCommon::WriteSession kIndexSession =
    QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{0xDE, 0xD0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});

// Writes the batch in one session and ends it, so its datastore commits.
std::vector<QorRecordId> IndexWriteAndFlush(QorApi::IStorageApi& server, const ProcessedBatch& batch, bool dedupe) {
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  EXPECT_EQ(server.WriteRawRecords(kIndexSession, batch.Data.data(), batch.Metadata.data(), nullptr, ids,
                                   batch.Count(), static_cast<uint32_t>(batch.Data.size()), dedupe ? 1 : 0, errors,
                                   kIndexRecordSize),
            0u);
  QorDataStructs::WriteSessionStats statistics;
  EXPECT_EQ(server.Flush(kIndexSession, statistics, 1), 0u);
  return ids;
}

std::vector<QorRecordId> IndexMatch(QorApi::IStorageApi& server, const ProcessedBatch& batch) {
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  server.MatchKeys(batch.Keys.data(), ids, batch.Count(), kIndexSession, errors);
  return ids;
}

TEST(DedupeIndexTest, ACompactionForgetsAKeyOnlyWhileItNamesTheErasedRecord) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred compaction" : "inline compaction");
    ServerDirectory directory([deferred](QorMisc::XmlServiceConfiguration& configuration) {
      configuration.SetDeferredDatastoreCompactionEnabled(deferred);
    });
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    const ProcessedBatch copied = MakeProcessedRecords(QorServerTest::Variants(10, 6), kIndexRecordSize);
    const ProcessedBatch single = MakeProcessedRecords(QorServerTest::Variants(90, 6), kIndexRecordSize);

    // The same data twice: the second copy, stored without dedupe, owns the
    // keys once its datastore commits.
    const auto dead = IndexWriteAndFlush(*server.Get(), copied, true);
    const auto live = IndexWriteAndFlush(*server.Get(), copied, false);
    ASSERT_NE(dead, live);
    ASSERT_EQ(IndexMatch(*server.Get(), copied), live);
    const auto gone = IndexWriteAndFlush(*server.Get(), single, true);
    ASSERT_EQ(IndexMatch(*server.Get(), single), gone);

    // The first copy and the single records lose their only reference and
    // are compacted away.
    std::vector<QorErrorCodes> errors;
    ASSERT_EQ(server->DeleteRecords(dead.data(), dead.size(), kIndexSession, errors), 0u);
    ASSERT_EQ(server->DeleteRecords(gone.data(), gone.size(), kIndexSession, errors), 0u);
    ASSERT_EQ(server->ForceCompaction(), 0u);
    std::vector<QorDataStructs::QorRecordRawMetadata> raw;
    server->ReadMetadata(dead.data(), raw, dead.size(), kIndexSession, errors);
    for (const auto error : errors) EXPECT_NE(error, QorDataStructs::QorNoError) << "the dead copy was not erased";

    EXPECT_EQ(IndexMatch(*server.Get(), copied), live) << "the live copy's keys were lost";
    EXPECT_EQ(IndexMatch(*server.Get(), single), std::vector<QorRecordId>(single.Count(), QorDataStructs::gEmptyRecordId))
        << "the erased records' keys were kept";
  }
}

// The dedupe cache's file holds its keys as of its last persist, and the
// learned-datastores journal names only datastores learned since: a kill
// brings back the keys of records compaction erased after that persist. The
// lookup alone (MatchKeys) may hand such a key's dead id out; every call that
// would take it for a stored record must find the record gone instead: no
// reference added to it, no data read from it, and a write of the same data,
// also into a deduped file, stores it anew so that it reads back whole.
TEST(DedupeIndexTest, KeysOfErasedRecordsBroughtBackByAKillAreNeverTakenForStoredRecords) {
  constexpr uint32_t kReadRoom = kIndexRecordSize + 4096;
  const auto other = QorRemoteCommon::WriteSession::Local(
      QorDataStructs::Uuid{{0xDE, 0xD0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}});
  for (const bool logs : {false, true}) {
    SCOPED_TRACE(logs ? "references through ref-count logs" : "references inline");
    ServerDirectory directory([logs](QorMisc::XmlServiceConfiguration& configuration) {
      configuration.SetBuiltInDedupeCacheSize(uint64_t{100} << 20);
      configuration.SetGeneratingRefCountLogsEnabled(logs);
    });
    // Record 1 of `kept` goes while its datastore stays; `whole` is erased
    // with its datastore.
    const ProcessedBatch kept = MakeProcessedRecords({10, 11, 12}, kIndexRecordSize);
    const ProcessedBatch whole = MakeProcessedRecords({20, 21}, kIndexRecordSize);
    const ProcessedBatch erased = MakeProcessedRecords({11, 20, 21}, kIndexRecordSize);
    const std::string configuration = directory.ConfigurationPath().string();
    const std::filesystem::path idsPath = directory.Root() / "ids.bin";

    const QorTest::ChildResult child = QorTest::RunInChild([&] {
      alarm(120);
      QorApi::IStorageApi* server = nullptr;
      if (StartServerWithFilesystemStorageXmlConfig(configuration.c_str(), 0, &server) != 0) _exit(3);
      std::vector<QorRecordId> ids;
      for (const auto& [batch, session] : {std::pair{&kept, kIndexSession}, std::pair{&whole, other}}) {
        std::vector<QorRecordId> written;
        std::vector<QorErrorCodes> errors;
        QorDataStructs::WriteSessionStats statistics;
        if (server->WriteRawRecords(session, batch->Data.data(), batch->Metadata.data(), nullptr, written,
                                    batch->Count(), static_cast<uint32_t>(batch->Data.size()), 1, errors,
                                    kIndexRecordSize) != 0 ||
            server->Flush(session, statistics, 1) != 0) {
          _exit(4);
        }
        ids.insert(ids.end(), written.begin(), written.end());
      }
      if (server->PersistDedupeCache() != 0) _exit(5);
      const std::vector<QorRecordId> dead = {ids[1], ids[3], ids[4]};
      std::vector<QorErrorCodes> errors;
      if (server->DeleteRecords(dead.data(), dead.size(), kIndexSession, errors) != 0) _exit(6);
      if (server->ForceCompaction() != 0) _exit(7);
      std::vector<QorDataStructs::QorRecordRawMetadata> raw;
      server->ReadMetadata(dead.data(), raw, dead.size(), kIndexSession, errors);
      if (std::count(errors.begin(), errors.end(), QorDataStructs::QorNoError) != 0) _exit(8);
      std::ofstream(idsPath, std::ios::binary)
          .write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(ids[0])));
      // A kill: the cache is not persisted again.
      _exit(0);
    });
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.exitCode, 0);
    std::vector<QorRecordId> ids(5);
    std::ifstream(idsPath, std::ios::binary)
        .read(reinterpret_cast<char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(ids[0])));
    const std::vector<QorRecordId> dead = {ids[1], ids[3], ids[4]};

    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    // The case at hand: the file still holds the erased records' keys.
    QorDataStructs::DedupeCacheProperties properties;
    ASSERT_EQ(server->GetDedupeCacheProperties(properties), 0u);
    ASSERT_EQ(properties.EntriesCount, 5u);

    const auto allFailed = [](const std::vector<QorErrorCodes>& errors) {
      return errors.size() == 3 && std::count(errors.begin(), errors.end(), QorDataStructs::QorNoError) == 0;
    };
    const auto noneFound = [](const std::vector<QorRecordId>& found) {
      return found.size() == 3 &&
             std::all_of(found.begin(), found.end(), [](const QorRecordId& id) { return id.IsEmpty(); });
    };
    std::vector<QorErrorCodes> errors;
    std::vector<QorRecordId> found;
    {
      SCOPED_TRACE("the dead ids");
      server->IncrementRefs(dead.data(), erased.Keys.data(), 3, kIndexSession, errors);
      EXPECT_TRUE(allFailed(errors)) << "a reference added to an erased record, with its key";
      server->IncrementRefs(dead.data(), nullptr, 3, kIndexSession, errors);
      EXPECT_TRUE(allFailed(errors)) << "a reference added to an erased record";
      std::vector<uint8_t> data(3 * size_t{kReadRoom});
      std::vector<QorDataStructs::QorRecordMetadata> metadata;
      uint64_t bytes = 0;
      server->ReadRawRecords(kIndexSession, dead.data(), data.data(), metadata, bytes, 3, kReadRoom, errors);
      EXPECT_TRUE(allFailed(errors)) << "an erased record read";
      EXPECT_EQ(bytes, 0u);
    }
    {
      SCOPED_TRACE("their keys");
      ASSERT_EQ(server->MatchKeysIncrementRefs(erased.Keys.data(), found, 3, kIndexSession, errors), 0u);
      EXPECT_TRUE(noneFound(found)) << "a match took an erased record";
      ASSERT_EQ(server->MatchKeysNoDedupe(erased.Keys.data(), found, 3, kIndexRecordSize, kIndexSession, errors, 0),
                0u);
      EXPECT_TRUE(noneFound(found)) << "an erased record copied";
      // The live records are still found: the file was loaded.
      const std::vector<QorDataStructs::QorRecordKey> live = {kept.Keys[0], kept.Keys[2]};
      ASSERT_EQ(server->MatchKeysIncrementRefs(live.data(), found, 2, kIndexSession, errors), 0u);
      EXPECT_EQ(found, (std::vector<QorRecordId>{ids[0], ids[2]}));
    }
    {
      SCOPED_TRACE("a write of the same data");
      std::vector<QorRecordId> written;
      ASSERT_EQ(server->WriteRawRecords(kIndexSession, erased.Data.data(), erased.Metadata.data(), nullptr, written, 3,
                                        static_cast<uint32_t>(erased.Data.size()), 1, errors, kIndexRecordSize),
                0u);
      ASSERT_EQ(written.size(), 3u);
      std::vector<uint8_t> data(3 * size_t{kReadRoom});
      std::vector<QorDataStructs::QorRecordMetadata> metadata;
      uint64_t bytes = 0;
      ASSERT_EQ(
          server->ReadRawRecords(kIndexSession, written.data(), data.data(), metadata, bytes, 3, kReadRoom, errors),
          0u);
      ASSERT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoError));
      std::vector<uint8_t> expected;
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::count(dead.begin(), dead.end(), written[i]), 0) << "record " << i;
        const auto record = erased.StoredRecord(i);
        expected.insert(expected.end(), record.begin(), record.end());
      }
      ASSERT_EQ(bytes, expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
    }
    {
      SCOPED_TRACE("a deduped file");
      const CallerInfo caller = CallerInfo::Local(other.Id);
      DedupedFileHandle file{};
      ASSERT_EQ(server->CreateDedupedFile(
                    "f", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, kIndexRecordSize, 0, 3), caller, file),
                0u);
      const ChunkDescriptor all{0, 3, 0, 0};
      ASSERT_EQ(server->MatchKeysIncRefsInDedupedFile(erased.Keys.data(), 3, 1, kIndexRecordSize, file, 1, &all, other,
                                                      errors),
                0u);
      EXPECT_TRUE(allFailed(errors)) << "a position of the file took an erased record";
      ASSERT_EQ(server->WriteRawDataInDedupedFile(other, erased.Data.data(), nullptr, erased.Metadata.data(), 3, 1,
                                                  file, 1, &all, static_cast<uint32_t>(erased.Data.size()), 1, errors,
                                                  kIndexRecordSize, nullptr),
                0u);
      EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoError));
      ASSERT_EQ(server->CloseDedupedFile(file, other), 0u);
      DedupedFileInfo info;
      ASSERT_EQ(server->OpenDedupedFile("f", caller, info, 2), 0u);
      const DedupedFileHandle readOnly{static_cast<uint64_t>(info.Handle), info.Mode};
      std::vector<uint8_t> data(3 * size_t{kReadRoom});
      std::vector<QorDataStructs::QorRecordMetadata> metadata;
      uint64_t bytes = 0;
      ASSERT_EQ(server->ReadRawDataInDedupedFile(other, kReadRoom, 3, metadata, data.data(), bytes, readOnly, 1, &all,
                                                 errors),
                0u);
      ASSERT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoError));
      size_t offset = 0;
      for (size_t i = 0; i < 3; ++i) {
        const auto record = erased.StoredRecord(i);
        ASSERT_LE(offset + record.size(), bytes);
        EXPECT_TRUE(std::equal(record.begin(), record.end(), data.begin() + static_cast<std::ptrdiff_t>(offset)))
            << "position " << i;
        offset += record.size();
      }
      ASSERT_EQ(server->CloseDedupedFile(readOnly, other), 0u);
    }
  }
}

}  // namespace DedupeIndexTestNames
