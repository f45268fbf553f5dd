#include "server/rawrecords/RawRecordsReader.h"
#include "server/datastores/records/FillErrorBuffer.h"
#include "server/pipeline/tests/ReadingTestSupport.h"

#include <gtest/gtest.h>

namespace QorPipelineRawReadTest {

using namespace QorPipelineTest;

class RawRecordsReaderTest : public ::testing::Test {
 protected:
  QorErrorCodes Read(const std::vector<QorRecordId>& ids, uint32_t recordSize) {
    buffer_.assign(ids.size() * recordSize, 0xEE);
    QorErrorCodes code = QorDataStructs::QorNoError;
    QorCore::ReadRawRecordsInternal<QorRecordMetadata>(session_, ids.data(), buffer_.data(), metadata_, ids.size(),
                                                       recordSize, dataSize_, code, errors_,
                                                       *services_.Services.ExecutionQueueItemsFactory,
                                                       *services_.Reading);
    return code;
  }

  PipelineServices services_;
  QorRemoteCommon::WriteSession session_ = SessionNumber(1);
  std::vector<uint8_t> buffer_;
  std::vector<QorRecordMetadata> metadata_;
  std::vector<QorErrorCodes> errors_;
  uint64_t dataSize_ = 0;
};

// An index its datastore does not hold gets 1 and an empty entry; the
// others come back with their data and their API metadata, and the call
// succeeds. A record larger than the caller's room per record gets 8.
TEST_F(RawRecordsReaderTest, ReadsDataAndMetadataPerRecord) {
  const auto datastore = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 100, 1}, {2, 100, 60, 2}, {3, 160, 500, 3}});
  ASSERT_EQ(Read({RecordOf(datastore, 2), RecordOf(datastore, 7), RecordOf(datastore, 1), RecordOf(datastore, 3)}, 200),
            QorDataStructs::QorNoError);
  EXPECT_EQ(errors_, (std::vector<QorErrorCodes>{QorDataStructs::QorNoError, QorDataStructs::QorNoRecord,
                                                 QorDataStructs::QorNoError, QorDataStructs::QorInvalidParameter}));
  EXPECT_EQ(dataSize_, 160u);
  auto expected = RecordBatch::BytesOf(2, 60);
  const auto first = RecordBatch::BytesOf(1, 100);
  expected.insert(expected.end(), first.begin(), first.end());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer_.begin()));
  EXPECT_EQ(buffer_[160], 0xEE);

  const QorRecordKey key = metadata_[0].Key;
  EXPECT_EQ(key, RecordBatch::KeyOf(2));
  EXPECT_EQ(static_cast<uint32_t>(metadata_[0].ProcessingInfo), 0xAB000002u);
  EXPECT_EQ(static_cast<uint32_t>(metadata_[0].ProcessingWord), 2u);
  EXPECT_EQ(static_cast<uint32_t>(metadata_[0].DataSize), 60u);
  EXPECT_TRUE(QorCore::IsAllZeroBytes(metadata_[1]));
  EXPECT_TRUE(QorCore::IsAllZeroBytes(metadata_[3]));
}

// Ids of the other record kind, or empty ids, fail the whole call with 3 and
// read nothing.
TEST_F(RawRecordsReaderTest, WrongRecordTypeFailsEveryRecord) {
  const auto datastore = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 100, 1}});
  for (const QorRecordId other : {QorRecordId::Make(3, 1, 5, 1, 2), QorDataStructs::gEmptyRecordId}) {
    EXPECT_EQ(Read({RecordOf(datastore, 1), other}, 100), QorDataStructs::QorInvalidRecordType);
    EXPECT_EQ(errors_, std::vector<QorErrorCodes>(2, QorDataStructs::QorInvalidRecordType));
    EXPECT_EQ(dataSize_, 0u);
    EXPECT_EQ(buffer_, std::vector<uint8_t>(200, 0xEE));
  }
}

// Records found by key are copied as new records: new ids, code 0, and the
// records read keep their reference counts. A record that cannot be read
// keeps its read error and gets no copy; the others are still copied.
TEST_F(RawRecordsReaderTest, RewriteWithoutDedupeMakesFreshCopies) {
  RecordBatch batch;
  for (uint32_t i = 1; i <= 3; ++i) batch.Add(i, 100);
  std::vector<QorRecordId> found;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(services_.Write(session_, batch, found, errors), QorDataStructs::QorNoError);
  services_.Writing->Flush(session_, false);
  QorRecordId missing = found[2];
  missing.Record = (missing.Record & ~(0xFFFFull << 40)) | (9ull << 40);

  QorCore::NoDedupeKeyContexts contexts;
  QorCore::NoDedupeFoundIds foundIds;
  std::vector<QorRecordId> toCopy = {found[0], found[1], found[2], missing};
  for (uint32_t i = 0; i < 3; ++i) foundIds[found[i]] = RecordBatch::KeyOf(i + 1);
  foundIds[missing] = RecordBatch::KeyOf(9);
  for (const auto& [id, key] : foundIds) contexts[key] = {};

  QorCore::ReadAndWriteDataWithNoDedupe<QorRecordMetadata>(100, session_, contexts, foundIds, toCopy,
                                                           *services_.Services.ExecutionQueueItemsFactory,
                                                           *services_.Reading, *services_.Writer, 4096);
  std::set<uint64_t> copies;
  for (uint32_t i = 0; i < 3; ++i) {
    const auto& context = contexts[RecordBatch::KeyOf(i + 1)];
    EXPECT_EQ(context.Error, QorDataStructs::QorNoError);
    EXPECT_FALSE(context.WrittenRecordId.IsEmpty());
    EXPECT_NE(context.WrittenRecordId, found[i]);
    copies.insert(context.WrittenRecordId.Record);
    EXPECT_EQ(services_.StoredEntry(found[i]).RefCount, 1u);
    EXPECT_EQ(services_.StoredEntry(context.WrittenRecordId).RefCount, 1u);
  }
  EXPECT_EQ(copies.size(), 3u);
  EXPECT_EQ(contexts[RecordBatch::KeyOf(9)].Error, QorDataStructs::QorNoRecord);
  EXPECT_TRUE(contexts[RecordBatch::KeyOf(9)].WrittenRecordId.IsEmpty());
  // The copies carry the records' data.
  ASSERT_EQ(Read({contexts[RecordBatch::KeyOf(2)].WrittenRecordId}, 100), QorDataStructs::QorNoError);
  EXPECT_EQ(buffer_, RecordBatch::BytesOf(2, 100));
}

}  // namespace QorPipelineRawReadTest
