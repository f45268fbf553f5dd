#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/tests/PipelineTestServices.h"

#include <gtest/gtest.h>

#include <limits>

namespace QorPipelineWriterTest {

using namespace QorPipelineTest;

class DedupeDataWriterTest : public ::testing::Test {
 protected:
  PipelineServices services_;
  QorRemoteCommon::WriteSession session_ = SessionNumber(1);
  std::vector<QorRecordId> ids_;
  std::vector<QorErrorCodes> errors_;
};

// A record repeated three times is stored once; every position gets its id
// and the stored copy has one reference per position.
TEST_F(DedupeDataWriterTest, RepeatedRecordIsStoredOnceWithAReferencePerPosition) {
  RecordBatch batch;
  batch.Add(1, 100);
  batch.Add(2, 100);
  batch.Add(1, 100);
  batch.Add(1, 100);
  ASSERT_EQ(services_.Write(session_, batch, ids_, errors_), QorDataStructs::QorNoError);
  EXPECT_EQ(errors_, std::vector<QorErrorCodes>(4, QorDataStructs::QorNoError));
  EXPECT_EQ(ids_[0], ids_[2]);
  EXPECT_EQ(ids_[0], ids_[3]);
  EXPECT_NE(ids_[0], ids_[1]);
  EXPECT_EQ(services_.StoredEntry(ids_[0]).RefCount, 3u);
  EXPECT_EQ(services_.StoredEntry(ids_[1]).RefCount, 1u);
  // Two records stored: the second copy's bytes were deduplicated.
  EXPECT_EQ(services_.Counter(QorMisc::StatisticsCounter::DeduplicatedBytes), 200u);
  EXPECT_EQ(services_.Counter(QorMisc::StatisticsCounter::ReceivedDataBytes), 400u);
  EXPECT_EQ(services_.Statistics.GetWriteSessionStatService()
                ->GetWriteSessionStats(QorMisc::ToBoostUuid(session_.Id))
                .DeduplicatedBytes,
            200u);
}

// Keys the dedupe cache knows are not written again: each position gets the
// cached id and one reference, inline with the keys or through ref-count
// logs.
TEST_F(DedupeDataWriterTest, StoredKeysAreReferencedNotWritten) {
  RecordBatch batch;
  batch.Add(1, 100);
  batch.Add(2, 100);
  batch.Add(1, 100);
  const QorRecordId a = QorRecordId::Make(3, 1, 77, 1, 1);
  const QorRecordId b = QorRecordId::Make(3, 1, 77, 2, 1);
  services_.DedupeCache->Know(batch.Metadata[0].Key, a);
  services_.DedupeCache->Know(batch.Metadata[1].Key, b);

  ASSERT_EQ(services_.Write(session_, batch, ids_, errors_), QorDataStructs::QorNoError);
  EXPECT_EQ(ids_, (std::vector<QorRecordId>{a, b, a}));
  EXPECT_EQ(errors_, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoError));
  EXPECT_EQ(services_.Factory->GetCurrentDatastoreNumber(), 0u);
  auto inlineCalls = services_.RefCountInline->Increments();
  ASSERT_EQ(inlineCalls.size(), 1u);
  EXPECT_EQ(inlineCalls[0].Ids, (std::vector<QorRecordId>{a, b, a}));
  EXPECT_TRUE(inlineCalls[0].WithKeys);
  EXPECT_FALSE(inlineCalls[0].NoKeys);

  ASSERT_EQ(services_.Write(session_, batch, ids_, errors_, true, true), QorDataStructs::QorNoError);
  auto logCalls = services_.RefCountLogs->Batches();
  ASSERT_EQ(logCalls.size(), 1u);
  EXPECT_EQ(logCalls[0].Ids, (std::vector<QorRecordId>{a, b, a}));
  EXPECT_EQ(services_.RefCountInline->Increments().size(), 1u);

  // Without deduplication nothing is asked and everything is written.
  const int asks = services_.DedupeCache->Asks();
  ASSERT_EQ(services_.Write(session_, batch, ids_, errors_, false), QorDataStructs::QorNoError);
  EXPECT_EQ(services_.DedupeCache->Asks(), asks);
  EXPECT_NE(ids_[0], a);
  EXPECT_EQ(ids_[0], ids_[2]);
}

// A key this session wrote into a datastore still open comes back with 5
// and its id; the rest of the batch is written and the call succeeds.
TEST_F(DedupeDataWriterTest, PendingRecordsAnswerWithCodeFive) {
  RecordBatch first;
  first.Add(1, 100);
  ASSERT_EQ(services_.Write(session_, first, ids_, errors_), QorDataStructs::QorNoError);
  const QorRecordId pendingId = ids_[0];

  RecordBatch second;
  second.Add(2, 100);
  second.Add(1, 100);
  ASSERT_EQ(services_.Write(session_, second, ids_, errors_), QorDataStructs::QorNoError);
  EXPECT_EQ(errors_, (std::vector<QorErrorCodes>{QorDataStructs::QorNoError, QorDataStructs::QorRecordInPendingCache}));
  EXPECT_EQ(ids_[1], pendingId);
  EXPECT_FALSE(ids_[0].IsEmpty());
  EXPECT_NE(ids_[0], pendingId);
  // Another session does not see this session's pending records.
  ASSERT_EQ(services_.Write(SessionNumber(2), first, ids_, errors_), QorDataStructs::QorNoError);
  EXPECT_NE(ids_[0], pendingId);
}

// A found record whose reference cannot be added (gone, or in a zombie
// datastore, inline or through ref-count logs) is written again and gets a
// new id with code 0.
TEST_F(DedupeDataWriterTest, FailedReferenceMakesTheRecordNew) {
  struct Case {
    bool refCountLogs;
    QorErrorCodes refusal;
  };
  const Case cases[] = {{false, QorDataStructs::QorNoRecord},
                        {false, QorDataStructs::QorDatastoreZombie},
                        {true, QorDataStructs::QorDatastoreZombie}};
  uint8_t sessionNumber = 10;
  for (const Case& c : cases) {
    // A session of its own: the copy an earlier case wrote is no pending
    // record of this one.
    const QorRemoteCommon::WriteSession session = SessionNumber(sessionNumber++);
    SCOPED_TRACE(testing::Message() << "logs " << c.refCountLogs << " refusal " << c.refusal);
    RecordBatch batch;
    batch.Add(1, 100);
    batch.Add(2, 100);
    const QorRecordId stale = QorRecordId::Make(3, 1, 77, 1, 1);
    const QorRecordId good = QorRecordId::Make(3, 1, 77, 2, 1);
    services_.DedupeCache->Know(batch.Metadata[0].Key, stale);
    services_.DedupeCache->Know(batch.Metadata[1].Key, good);
    services_.RefCountInline->Failing[stale.Record] = c.refusal;
    services_.RefCountLogs->Failing[stale.Record] = c.refusal;

    ASSERT_EQ(services_.Write(session, batch, ids_, errors_, true, c.refCountLogs), QorDataStructs::QorNoError);
    EXPECT_EQ(errors_, std::vector<QorErrorCodes>(2, QorDataStructs::QorNoError));
    EXPECT_EQ(ids_[1], good);
    EXPECT_NE(ids_[0], stale);
    EXPECT_FALSE(ids_[0].IsEmpty());
    EXPECT_NE(ids_[0].GetDatastoreNumber(), stale.GetDatastoreNumber());
  }
}

TEST_F(DedupeDataWriterTest, FoundIdsOfTwoRecordTypesFailTheBatch) {
  RecordBatch batch;
  batch.Add(1, 100);
  batch.Add(2, 100);
  services_.DedupeCache->Know(batch.Metadata[0].Key, QorRecordId::Make(3, 1, 77, 1, 1));
  services_.DedupeCache->Know(batch.Metadata[1].Key, QorRecordId::Make(3, 1, 78, 1, 2));
  EXPECT_EQ(services_.Write(session_, batch, ids_, errors_), QorDataStructs::QorInvalidOperation);
  EXPECT_EQ(errors_, std::vector<QorErrorCodes>(2, QorDataStructs::QorInvalidOperation));
  EXPECT_EQ(ids_, std::vector<QorRecordId>(2, QorDataStructs::gEmptyRecordId));
}

// The dedupe cache adds a reference to every record it finds among the
// session's pending ones while it answers the ask (the fake here only
// answers). When the batch then fails (found ids of two record types, or
// references that cannot be added at all), those records keep their ids
// and 5: the references are the caller's, like those of records written
// before a failure, and would otherwise never be released.
TEST_F(DedupeDataWriterTest, PendingRecordsOfAFailedBatchKeepTheirReferencedIds) {
  struct Case {
    const char* name;
    QorRecordId found;  // the id the cache knows for the second key
    bool incrementsFail;
    QorErrorCodes code;
  };
  const Case cases[] = {
      {"ids of two record types", QorRecordId::Make(3, 1, 78, 1, 2), false, QorDataStructs::QorInvalidOperation},
      {"references cannot be added", QorRecordId::Make(3, 1, 78, 1, 1), true, QorDataStructs::QorFilesystemError},
  };
  uint8_t sessionNumber = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QorRemoteCommon::WriteSession session = SessionNumber(sessionNumber++);
    RecordBatch first;
    first.Add(sessionNumber, 100);
    ASSERT_EQ(services_.Write(session, first, ids_, errors_), QorDataStructs::QorNoError);
    const QorRecordId pendingId = ids_[0];

    RecordBatch second;
    second.Add(sessionNumber, 100);
    second.Add(100 + sessionNumber, 100);
    services_.DedupeCache->Know(second.Metadata[1].Key, c.found);
    if (c.incrementsFail) {
      services_.RefCountInline->OnIncrement =
          [](const QorCore::ExecutionQueueItems::IncrementRefCountInline&) -> std::vector<QorErrorCodes> {
        throw QorMisc::FilesystemException("disk gone");
      };
    }
    EXPECT_EQ(services_.Write(session, second, ids_, errors_), c.code);
    ASSERT_EQ(ids_.size(), 2u);
    EXPECT_EQ(ids_[0], pendingId);
    EXPECT_EQ(errors_[0], QorDataStructs::QorRecordInPendingCache);
    EXPECT_TRUE(ids_[1].IsEmpty());
    EXPECT_EQ(errors_[1], c.code);

    // A key match of the deduped files fails alike: the answer comes out
    // with the failure, so that the pending record's reference can go back.
    std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> asked;
    uint32_t recordType = 0;
    QorErrorCodes thrown = QorDataStructs::QorNoError;
    const std::vector<QorRecordKey> keys{second.Metadata[0].Key, second.Metadata[1].Key};
    QorCore::IDedupeDataWriter& writer = *services_.Writer;
    try {
      writer.AskRecordIdsIncrementRefs(2, keys.data(), session, QorCore::IDedupeDataWriter::InlineWithKeys, recordType,
                                       asked);
    } catch (const QorMisc::QorException& e) {
      thrown = static_cast<QorErrorCodes>(e.GetErrorCode());
    }
    services_.RefCountInline->OnIncrement = nullptr;
    EXPECT_EQ(thrown, c.code);
    ASSERT_NE(asked, nullptr);
    ASSERT_EQ(asked->Errors.size(), 2u);
    EXPECT_EQ(asked->RecordIds[0], pendingId);
    EXPECT_EQ(asked->Errors[0], QorDataStructs::QorRecordInPendingCache);
    EXPECT_NE(asked->Errors[1], QorDataStructs::QorRecordInPendingCache);
  }
}

// When one chunk fails, the records the other chunks wrote keep their ids
// and code 0 (their references are the caller's); only the failed chunk's
// records get the failure, a file system's with its own code (14). Records
// found in the cache keep theirs too.
TEST_F(DedupeDataWriterTest, OneFailingChunkFailsOnlyItsOwnRecords) {
  // One writer thread: the chunks are written in order.
  PipelineServices small(PipelineServicesOptions{1000, 32, 1});
  RecordBatch batch;
  for (uint32_t i = 1; i <= 6; ++i) batch.Add(i, 400);
  const QorRecordId cached = QorRecordId::Make(3, 1, 77, 1, 1);
  small.DedupeCache->Know(batch.Metadata[5].Key, cached);
  // Five new records: chunks of records 1-3 and 4-5; the second one fails.
  std::atomic<int> writes{0};
  small.Factory->SetBeforeOperation([&writes](const std::string& operation, uint64_t) {
    if (operation == "WriteRecords" && writes.fetch_add(1) == 1) throw QorMisc::FilesystemException("disk gone");
  });
  QorErrorCodes code = QorDataStructs::QorNoError;
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  small.Writer->WriteRawRecords<QorRecordMetadata>(session_, batch.Data.data(), batch.Metadata.data(), ids,
                                                   batch.Metadata.size(), code, errors, false, true, 4096);
  small.Factory->SetBeforeOperation(nullptr);

  // The disk's code, not an internal error's.
  EXPECT_EQ(code, QorDataStructs::QorFilesystemError);
  size_t failed = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i == 5) {
      EXPECT_EQ(ids[i], cached);
      EXPECT_EQ(errors[i], QorDataStructs::QorNoError);
      continue;
    }
    if (ids[i].IsEmpty()) {
      EXPECT_EQ(errors[i], QorDataStructs::QorFilesystemError) << i;
      ++failed;
      EXPECT_GE(i, 3u);
    } else {
      EXPECT_EQ(errors[i], QorDataStructs::QorNoError) << i;
      EXPECT_EQ(small.StoredEntry(ids[i]).RefCount, 1u);
    }
  }
  EXPECT_EQ(failed, 2u);
}

// Batches that cannot be written are refused whole with 8 before anything
// is looked up or written: a record too large for a datastore anywhere in
// the batch, or a count that cannot be held.
TEST_F(DedupeDataWriterTest, UnwritableBatchesAreRefusedWithInvalidParameter) {
  PipelineServices small(PipelineServicesOptions{1000});
  RecordBatch batch;
  batch.Add(1, 100);
  batch.Add(2, 1000);  // not the first record
  batch.Add(3, 100);
  QorErrorCodes code = QorDataStructs::QorNoError;
  small.Writer->WriteRawRecords<QorRecordMetadata>(session_, batch.Data.data(), batch.Metadata.data(), ids_, 3, code,
                                                   errors_, false, true, 4096);
  EXPECT_EQ(code, QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(errors_, std::vector<QorErrorCodes>(3, QorDataStructs::QorInvalidParameter));
  EXPECT_EQ(ids_, std::vector<QorRecordId>(3, QorDataStructs::gEmptyRecordId));
  EXPECT_EQ(small.DedupeCache->Asks(), 0);
  EXPECT_EQ(small.Factory->GetCurrentDatastoreNumber(), 0u);

  small.Writer->WriteRawRecords<QorRecordMetadata>(session_, batch.Data.data(), batch.Metadata.data(), ids_,
                                                   std::numeric_limits<uint64_t>::max() / 2, code, errors_, false,
                                                   true, 4096);
  EXPECT_EQ(code, QorDataStructs::QorInvalidParameter);
  EXPECT_TRUE(ids_.empty());

  // No records: nothing to do, and no failure.
  small.Writer->WriteRawRecords<QorRecordMetadata>(session_, nullptr, nullptr, ids_, 0, code, errors_, false, true,
                                                   4096);
  EXPECT_EQ(code, QorDataStructs::QorNoError);
  EXPECT_TRUE(errors_.empty());
}

// Ugly records are refused by the datastores: the call fails, nothing gets
// an id.
TEST_F(DedupeDataWriterTest, UglyRecordsFailAtTheDatastore) {
  std::vector<QorDataStructs::QorUglyRecordMetadata> metadata(2);
  metadata[0].Key = RecordBatch::KeyOf(1);
  metadata[0].DataSize = 10;
  metadata[1].Key = RecordBatch::KeyOf(2);
  metadata[1].DataSize = 10;
  const std::vector<uint8_t> data(20, 7);
  QorErrorCodes code = QorDataStructs::QorNoError;
  services_.Writer->WriteRawRecords<QorDataStructs::QorUglyRecordMetadata>(session_, data.data(), metadata.data(),
                                                                           ids_, 2, code, errors_, false, false, 10);
  EXPECT_EQ(code, QorDataStructs::QorStdError);
  EXPECT_EQ(errors_, std::vector<QorErrorCodes>(2, QorDataStructs::QorStdError));
}

}  // namespace QorPipelineWriterTest
