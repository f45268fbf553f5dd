#include "server/rawrecords/RawRecordsReader.h"
#include "server/datastores/records/FillErrorBuffer.h"
#include "server/pipeline/tests/ReadingTestSupport.h"
#include "tests/support/LargestAllocation.h"

#include <gtest/gtest.h>

#include <new>

namespace QorPipelineRawReadTest {

using namespace QorPipelineTest;

// Passes reads on to the real service until the `failAt`-th data read (from
// 1), which runs out of memory.
class FailingDataReads : public QorCore::IDataReadingService {
 public:
  FailingDataReads(QorCore::IDataReadingService& inner, int failAt) : inner_(inner), failAt_(failAt) {}

  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata> item) override {
    return inner_.ReadRecordsMetadata(std::move(item));
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata> item) override {
    return inner_.ReadUglyRecordsMetadata(std::move(item));
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData> item) override {
    if (++reads_ == failAt_) throw std::bad_alloc();
    return inner_.ReadRecordsData(std::move(item));
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData> item) override {
    return inner_.ReadUglyRecordsData(std::move(item));
  }

 private:
  QorCore::IDataReadingService& inner_;
  int failAt_;
  int reads_ = 0;
};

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

  // Nine records written and flushed, with a key for each in `contexts_`
  // and `foundIds_`; `found_` their ids.
  void WriteNineFound() {
    RecordBatch batch;
    for (uint32_t i = 1; i <= 9; ++i) batch.Add(i, 50 + i);
    std::vector<QorErrorCodes> errors;
    ASSERT_EQ(services_.Write(session_, batch, found_, errors), QorDataStructs::QorNoError);
    services_.Writing->Flush(session_, false);
    for (uint32_t i = 0; i < found_.size(); ++i) foundIds_[found_[i]] = RecordBatch::KeyOf(i + 1);
    for (const auto& [id, key] : foundIds_) contexts_[key] = {};
  }

  // With a 16 MiB datastore, slices of four records.
  static constexpr uint32_t kLargestRecord = 16 << 20;

  PipelineServices services_;
  std::vector<QorRecordId> found_;
  QorCore::NoDedupeKeyContexts contexts_;
  QorCore::NoDedupeFoundIds foundIds_;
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

  QorCore::ReadAndWriteDataWithNoDedupe<QorRecordMetadata>(100, 1 << 20, session_, contexts, foundIds, toCopy,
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

// The caller's room per record comes from the request: near 4 GiB it must
// not size the scratch buffer. The records go through in slices and every
// key still gets its own copy, or its own read error, in request order
// across the slices.
TEST_F(RawRecordsReaderTest, RewriteWithoutDedupeBoundsItsBufferWhateverTheRoomPerRecord) {
  ASSERT_EQ(QorCore::NoDedupeSliceBytes / kLargestRecord, 4u);
  WriteNineFound();
  QorRecordId missing = found_[0];
  missing.Record = (missing.Record & ~(0xFFFFull << 40)) | (99ull << 40);
  foundIds_[missing] = RecordBatch::KeyOf(99);
  contexts_[RecordBatch::KeyOf(99)] = {};
  // Slices {1,2,3,4}, {5,missing,6,7}, {8,9}.
  std::vector<QorRecordId> toCopy(found_.begin(), found_.end());
  toCopy.insert(toCopy.begin() + 5, missing);

  const bool watched = QorTest::LargestAllocation::Start();
  QorCore::ReadAndWriteDataWithNoDedupe<QorRecordMetadata>(0xFFFFFFF0u, kLargestRecord, session_, contexts_, foundIds_,
                                                           toCopy, *services_.Services.ExecutionQueueItemsFactory,
                                                           *services_.Reading, *services_.Writer, 4096);
  const size_t largest = QorTest::LargestAllocation::Stop();
  if (watched) {
    EXPECT_LE(largest, QorCore::NoDedupeSliceBytes);
  }

  EXPECT_EQ(contexts_[RecordBatch::KeyOf(99)].Error, QorDataStructs::QorNoRecord);
  EXPECT_TRUE(contexts_[RecordBatch::KeyOf(99)].WrittenRecordId.IsEmpty());
  std::set<uint64_t> copies;
  for (uint32_t i = 1; i <= 9; ++i) {
    SCOPED_TRACE(i);
    const auto& context = contexts_[RecordBatch::KeyOf(i)];
    ASSERT_EQ(context.Error, QorDataStructs::QorNoError);
    ASSERT_FALSE(context.WrittenRecordId.IsEmpty());
    EXPECT_NE(context.WrittenRecordId, found_[i - 1]);
    copies.insert(context.WrittenRecordId.Record);
    ASSERT_EQ(Read({context.WrittenRecordId}, 100), QorDataStructs::QorNoError);
    buffer_.resize(dataSize_);
    EXPECT_EQ(buffer_, RecordBatch::BytesOf(i, 50 + i));
  }
  EXPECT_EQ(copies.size(), 9u);
}

// A read that fails before anything was copied fails the call as a whole.
// One that fails after a slice was copied leaves those copies to their keys
// (id and code 0: they are the caller's records now) and gives the keys not
// copied the failure's code.
TEST_F(RawRecordsReaderTest, RewriteWithoutDedupeKeepsTheCopiesOfSlicesBeforeAFailedRead) {
  WriteNineFound();
  FailingDataReads failFirst(*services_.Reading, 1);
  EXPECT_THROW(QorCore::ReadAndWriteDataWithNoDedupe<QorRecordMetadata>(
                   4096, kLargestRecord, session_, contexts_, foundIds_, found_,
                   *services_.Services.ExecutionQueueItemsFactory, failFirst, *services_.Writer, 4096),
               std::bad_alloc);

  FailingDataReads failSecond(*services_.Reading, 2);
  QorCore::ReadAndWriteDataWithNoDedupe<QorRecordMetadata>(0xFFFFFFF0u, kLargestRecord, session_, contexts_, foundIds_,
                                                           found_, *services_.Services.ExecutionQueueItemsFactory,
                                                           failSecond, *services_.Writer, 4096);
  for (uint32_t i = 1; i <= 9; ++i) {
    SCOPED_TRACE(i);
    const auto& context = contexts_[RecordBatch::KeyOf(i)];
    if (i <= 4) {
      EXPECT_EQ(context.Error, QorDataStructs::QorNoError);
      ASSERT_FALSE(context.WrittenRecordId.IsEmpty());
      EXPECT_EQ(services_.StoredEntry(context.WrittenRecordId).RefCount, 1u);
    } else {
      EXPECT_EQ(context.Error, QorDataStructs::QorNoMemory);
      EXPECT_TRUE(context.WrittenRecordId.IsEmpty());
    }
  }
}

// The dedupe cache answers by the 16-byte dedupe key alone, and an answer
// may be stale: the record it names may carry another key. A copy is only
// made of a record whose stored key is the one asked for (as a reference
// added by key checks it); any other answers 4 and makes no copy, so that
// the caller stores its own data rather than receiving another's under its
// key. A key without digests matches on the dedupe key alone. The records
// refused lie first, so the copies after them show whose data they carry.
TEST_F(RawRecordsReaderTest, RewriteWithoutDedupeCopiesOnlyARecordOfTheKeyAsked) {
  WriteNineFound();
  QorRecordKey otherDigests = RecordBatch::KeyOf(1);
  otherDigests.Bytes[0] ^= 0xFF;
  QorRecordKey noDigests = RecordBatch::KeyOf(3);
  std::fill(noDigests.Bytes.begin(), noDigests.Bytes.begin() + 32, 0);
  struct Case {
    const char* name;
    uint32_t record;
    QorRecordKey asked;
    QorErrorCodes error;
  };
  const Case cases[] = {
      {"same dedupe key, other digests", 1, otherDigests, QorDataStructs::QorBadKey},
      {"another record's key", 2, RecordBatch::KeyOf(7), QorDataStructs::QorBadKey},
      {"same dedupe key, no digests asked", 3, noDigests, QorDataStructs::QorNoError},
      {"the record's own key", 4, RecordBatch::KeyOf(4), QorDataStructs::QorNoError},
  };
  QorCore::NoDedupeKeyContexts contexts;
  QorCore::NoDedupeFoundIds foundIds;
  std::vector<QorRecordId> toCopy;
  for (const Case& c : cases) {
    foundIds[found_[c.record - 1]] = c.asked;
    contexts[c.asked] = {};
    toCopy.push_back(found_[c.record - 1]);
  }
  QorCore::ReadAndWriteDataWithNoDedupe<QorRecordMetadata>(100, 1 << 20, session_, contexts, foundIds, toCopy,
                                                           *services_.Services.ExecutionQueueItemsFactory,
                                                           *services_.Reading, *services_.Writer, 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& context = contexts[c.asked];
    EXPECT_EQ(context.Error, c.error);
    EXPECT_EQ(context.WrittenRecordId.IsEmpty(), c.error != QorDataStructs::QorNoError);
    EXPECT_EQ(services_.StoredEntry(found_[c.record - 1]).RefCount, 1u);
    if (context.WrittenRecordId.IsEmpty()) continue;
    // A copy after a refused record still carries its own record's data.
    ASSERT_EQ(Read({context.WrittenRecordId}, 100), QorDataStructs::QorNoError);
    buffer_.resize(dataSize_);
    EXPECT_EQ(buffer_, RecordBatch::BytesOf(c.record, 50 + c.record));
  }
}

// Refused records leave the read buffer wherever they lie: first, between
// kept ones, several in a row, last; a key asked twice keeps both positions
// in one copy. Every copy carries its own record's data (the records differ
// in size, so a wrong shift shows), and every record read keeps its count.
TEST_F(RawRecordsReaderTest, RewriteWithoutDedupeKeepsEachCopysDataWhateverIsRefusedAroundIt) {
  WriteNineFound();
  // Per record 1..9: copied ('c'), copied for two positions ('2') or asked
  // with other digests ('r').
  const char* const patterns[] = {"rcrrc2crr", "c2rcrcrrc", "rrrrrrrrc", "crrrrrrrr", "2c2c2c2c2"};
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    QorCore::NoDedupeKeyContexts contexts;
    QorCore::NoDedupeFoundIds foundIds;
    std::vector<QorRecordId> toCopy;
    std::vector<QorRecordKey> asked;
    for (uint32_t i = 0; i < 9; ++i) {
      QorRecordKey key = RecordBatch::KeyOf(i + 1);
      if (pattern[i] == 'r') key.Bytes[0] ^= 0xFF;
      asked.push_back(key);
      foundIds[found_[i]] = key;
      contexts[key] = {};
      toCopy.push_back(found_[i]);
      if (pattern[i] == '2') toCopy.push_back(found_[i]);
    }
    QorCore::ReadAndWriteDataWithNoDedupe<QorRecordMetadata>(100, 1 << 20, session_, contexts, foundIds, toCopy,
                                                             *services_.Services.ExecutionQueueItemsFactory,
                                                             *services_.Reading, *services_.Writer, 4096);
    for (uint32_t i = 0; i < 9; ++i) {
      SCOPED_TRACE(i + 1);
      const auto& context = contexts[asked[i]];
      EXPECT_EQ(services_.StoredEntry(found_[i]).RefCount, 1u);
      if (pattern[i] == 'r') {
        EXPECT_EQ(context.Error, QorDataStructs::QorBadKey);
        EXPECT_TRUE(context.WrittenRecordId.IsEmpty());
        continue;
      }
      EXPECT_EQ(context.Error, QorDataStructs::QorNoError);
      ASSERT_FALSE(context.WrittenRecordId.IsEmpty());
      EXPECT_EQ(services_.StoredEntry(context.WrittenRecordId).RefCount, pattern[i] == '2' ? 2u : 1u);
      ASSERT_EQ(Read({context.WrittenRecordId}, 100), QorDataStructs::QorNoError);
      buffer_.resize(dataSize_);
      EXPECT_EQ(buffer_, RecordBatch::BytesOf(i + 1, 50 + i + 1));
    }
  }
}

}  // namespace QorPipelineRawReadTest
