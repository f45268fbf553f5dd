// The dedupe index after compaction, through the storage API: a compaction
// that erases a record forgets the record's key only while the key still
// names that record. A key that names another, live copy of the same data by
// then keeps finding it, in inline and in deferred compaction.

#include "server/api/tests/ServerTestSupport.h"

#include <gtest/gtest.h>

namespace DedupeIndexTestNames {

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

}  // namespace DedupeIndexTestNames
