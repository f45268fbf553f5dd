#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/tests/PipelineTestServices.h"
#include "server/pipeline/tests/StoresThenFailsDatastore.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>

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
  {
    QorTest::LogCapture log;
    small.Writer->WriteRawRecords<QorRecordMetadata>(session_, batch.Data.data(), batch.Metadata.data(), ids_, 3, code,
                                                     errors_, false, true, 4096);
    // The client gets only the code: the log says which record, how large it
    // is, and which setting it must fit, once for the call.
    const auto records = log.Find("Record 1 of the batch holds 1000 bytes");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find("a datastore takes only records of less than 1000 bytes, the configured "
                                   "\"datastoreMaxSize\""),
              std::string::npos)
        << records[0].text;
  }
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

// No datastore stores ugly records: the call fails as an invalid operation,
// nothing gets an id.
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
  EXPECT_EQ(code, QorDataStructs::QorInvalidOperation);
  EXPECT_EQ(errors_, std::vector<QorErrorCodes>(2, QorDataStructs::QorInvalidOperation));
}

// A batch whose write fails part way, from the writer down to a datastore
// that stores and then fails: the second pass of the second chunk fails
// (the write throws after storing, or the extra reference of its repeated
// record cannot be added) after that chunk's first pass went through. Every
// id the caller gets with code 0 must hold exactly one reference per
// position that got it and read back its data once the session is flushed
// (a count below its holders lets compaction erase an acknowledged record);
// the failed pass's record, whose id nobody got, holds none.
TEST(DedupeDataWriterFailedPassTest, EveryIdHandedBackHoldsItsReferencesAndReadsBack) {
  enum class Failure { WriteAfterStoring, ExtraReferences };
  for (const Failure failure : {Failure::WriteAfterStoring, Failure::ExtraReferences}) {
    SCOPED_TRACE(failure == Failure::WriteAfterStoring ? "write after storing" : "extra references");
    StoresThenFailsFactory* wrapper = nullptr;
    // One writer: the chunks go in order. Datastores of 1000 bytes are full
    // once a record of 300 bytes takes them to 1000 or beyond.
    PipelineServicesOptions options{1000, 32, 1};
    options.WrapFactory = [&wrapper](std::shared_ptr<QorTest::FakeDatastoreFactory> fake) {
      auto wrapped = std::make_shared<StoresThenFailsFactory>(std::move(fake));
      wrapper = wrapped.get();
      return wrapped;
    };
    PipelineServices services(options);
    const QorRemoteCommon::WriteSession session = SessionNumber(1);
    constexpr uint32_t kSize = 300;

    // An earlier batch leaves the first datastore partly filled, so that the
    // chunks below each need two passes.
    RecordBatch earlier;
    earlier.Add(100, kSize);
    std::vector<QorRecordId> earlierIds;
    std::vector<QorErrorCodes> errors;
    ASSERT_EQ(services.Write(session, earlier, earlierIds, errors), QorDataStructs::QorNoError);

    // Distinct records 1-9; 1 and 8 occur twice. Chunks [1 2 3 4] [5 6 7 8]
    // [9]; passes [1 2 3] [4] | [5 6 7] [8] | [9]: the fourth write fails.
    const std::vector<uint32_t> contents{1, 2, 3, 1, 4, 5, 6, 7, 8, 9, 8};
    RecordBatch batch;
    for (uint32_t content : contents) batch.Add(content, kSize);
    std::atomic<int> writes{0};
    std::atomic<bool> failing{false};
    services.Factory->SetBeforeOperation([&](const std::string& operation, uint64_t) {
      if (operation == "WriteRecords") {
        failing = ++writes == 4;
        if (failure == Failure::WriteAfterStoring) wrapper->FailWrites = failing.load();
      }
      if (operation == "AddRecordReferences" && failure == Failure::ExtraReferences && failing) {
        throw QorMisc::FilesystemException("mirror write failed");
      }
    });
    std::vector<QorRecordId> ids;
    EXPECT_EQ(services.Write(session, batch, ids, errors), QorDataStructs::QorFilesystemError);
    services.Factory->SetBeforeOperation(nullptr);
    wrapper->FailWrites = false;

    ASSERT_EQ(ids.size(), contents.size());
    ASSERT_EQ(errors.size(), contents.size());
    std::map<uint64_t, int> holders{{earlierIds.at(0).Record, 1}};
    std::map<uint64_t, uint32_t> contentOf{{earlierIds.at(0).Record, 100}};
    for (size_t i = 0; i < contents.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "position " << i << " record " << contents[i]);
      if (contents[i] == 8) {
        EXPECT_TRUE(ids[i].IsEmpty());
        EXPECT_EQ(errors[i], QorDataStructs::QorFilesystemError);
        continue;
      }
      ASSERT_FALSE(ids[i].IsEmpty());
      EXPECT_EQ(errors[i], QorDataStructs::QorNoError);
      ++holders[ids[i].Record];
      contentOf[ids[i].Record] = contents[i];
    }

    services.Writing->Flush(session, true);
    size_t stored = 0;
    services.Factory->ForEachDatastore([&](const QorDataStructs::QorDatastoreId& datastore) {
      const uint64_t datastoreId = datastore.ToUInt64();
      const auto metadata = services.Factory->ReadStoredMetadata(datastoreId);
      const auto data = services.Factory->ReadStoredData(datastoreId);
      for (const auto& [index, storedEntry] : metadata->RecordsStored) {
        const auto entry = storedEntry.Get<QorDataStructs::QorRecordRawMetadata>();
        const uint64_t id = QorRecordId::ForDatastore(datastore, index).Record;
        ++stored;
        const auto held = holders.find(id);
        EXPECT_EQ(entry.RefCount, held == holders.end() ? 0 : held->second) << "record " << id;
        if (held == holders.end()) continue;
        ASSERT_LE(uint64_t{entry.DataOffset} + entry.DataSize, data.size());
        EXPECT_EQ(
            std::vector<uint8_t>(data.begin() + entry.DataOffset, data.begin() + entry.DataOffset + entry.DataSize),
            RecordBatch::BytesOf(contentOf[id], kSize))
            << "record " << id;
      }
    });
    // The earlier record, eight of this batch and the failed pass's one.
    EXPECT_EQ(stored, holders.size() + 1);
  }
}

}  // namespace QorPipelineWriterTest
