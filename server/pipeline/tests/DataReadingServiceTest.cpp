#include "server/datastores/cache/DatastoreMetadataCache.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/datastores/records/FillErrorBuffer.h"
#include "server/foundation/files/FileFactory.h"
#include "server/pipeline/tests/ReadingTestSupport.h"
#include "tests/support/LargestAllocation.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace QorPipelineReadingTest {

using namespace QorPipelineTest;
using QorDataStructs::QorRecordRawMetadata;
using RawResult = QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorRecordRawMetadata>;

class DataReadingServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<RawResult> ReadData(const std::vector<QorRecordId>& ids, std::vector<uint8_t>& buffer,
                                      uint32_t recordSize) {
    buffer.assign(ids.size() * recordSize, 0xEE);
    auto item = services_.Services.ExecutionQueueItemsFactory->CreateReadRecordsData(
        ids.data(), ids.size(), buffer.data(), recordSize, session_);
    return services_.Reading->ReadRecordsData(item);
  }

  // Counts the datastores' data reads.
  void CountReads() {
    services_.Factory->SetBeforeOperation([this](const std::string& operation, uint64_t) {
      if (operation == "ReadData") ++reads_;
    });
  }

  struct Entry {
    uint16_t Index;
    uint32_t Offset;
    uint32_t Size;
  };
  // A committed datastore 5 whose entries, taken as they stand (damaged ones
  // too), describe `data`.
  QorDataStructs::QorDatastoreId StoreEntries(const std::vector<Entry>& entries, const std::vector<uint8_t>& data) {
    QorDataStructs::QorDatastoreId id;
    id.StorageLocation = 3;
    id.InstanceId = 1;
    id.DatastoreNumber = 5;
    id.RecordTypeFlags = 1;
    QorDataStructs::DatastoreMetadata metadata;
    metadata.RecordType = 1;
    metadata.DatastoreId = id;
    for (const Entry& entry : entries) {
      QorRecordMetadata api{};
      api.Key = RecordBatch::KeyOf(entry.Index);
      api.DataSize = entry.Size;
      metadata.RecordsStored.Put(QorRecordRawMetadata::FromApi(api, entry.Index, entry.Offset));
    }
    services_.Factory->AddCommittedDatastore(metadata, data);
    return id;
  }

  PipelineServices services_;
  QorRemoteCommon::WriteSession session_ = SessionNumber(1);
  std::atomic<int> reads_{0};
};

// [A, an index its datastore does not hold, A]: A is answered at both of its
// positions (its data twice, read once), the absent one gets 1 with an empty
// entry, and one log record names it. The datastore's metadata is cached.
TEST_F(DataReadingServiceTest, AbsentRecordAndRepeatedRecord) {
  const auto datastore = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 100, 11}, {2, 100, 50, 12}});
  const QorRecordId a = RecordOf(datastore, 1);
  const QorRecordId absent = RecordOf(datastore, 9);
  QorTest::LogCapture capture;
  CountReads();
  std::vector<uint8_t> buffer;
  auto result = ReadData({a, absent, a}, buffer, 200);

  EXPECT_EQ(result->Errors, (std::vector<QorErrorCodes>{QorDataStructs::QorNoError, QorDataStructs::QorNoRecord,
                                                        QorDataStructs::QorNoError}));
  auto expected = RecordBatch::BytesOf(11, 100);
  expected.insert(expected.end(), expected.begin(), expected.end());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  EXPECT_EQ(buffer[200], 0xEE);
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_EQ(static_cast<uint16_t>(result->RawMetadata[0].Index), 1);
  EXPECT_EQ(static_cast<uint32_t>(result->RawMetadata[2].DataSize), 100u);
  EXPECT_TRUE(QorCore::IsAllZeroBytes(result->RawMetadata[1]));
  EXPECT_TRUE(services_.MetadataCache->Has(datastore.ToUInt64()));
  services_.Factory->SetBeforeOperation(nullptr);

  const auto records = capture.Records();
  const auto failures = QorTest::LogCapture::Find(
      records, "Failed to get metadata of records in DS " + std::to_string(datastore.ToUInt64()) + ":");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].text.find("Rec " + std::to_string(absent.Record) + " err QorNoRecord(1)"), std::string::npos);
  EXPECT_EQ(failures[0].text.find(std::to_string(a.Record)), std::string::npos);
  EXPECT_TRUE(NobodyReads(*services_.LockClient, datastore));
}

// A datastore that does not exist gives its records its code (56); the
// records of the other datastores are read, corrupted ones excepted.
TEST_F(DataReadingServiceTest, FailuresStayWithTheirDatastoreOrRecord) {
  const auto stored =
      StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 10, 1}, {2, 10, 10, 2, true}, {3, 20, 10, 3}});
  QorDataStructs::QorDatastoreId missing = stored;
  missing.DatastoreNumber = 99;
  std::vector<uint8_t> buffer;
  auto result =
      ReadData({RecordOf(stored, 1), RecordOf(missing, 1), RecordOf(stored, 2), RecordOf(stored, 3)}, buffer, 10);
  EXPECT_EQ(result->Errors,
            (std::vector<QorErrorCodes>{QorDataStructs::QorNoError, QorDataStructs::QorDatastoreDoesNotExist,
                                        QorDataStructs::QorRecordCorrupted, QorDataStructs::QorNoError}));
  auto expected = RecordBatch::BytesOf(1, 10);
  const auto third = RecordBatch::BytesOf(3, 10);
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  EXPECT_TRUE(NobodyReads(*services_.LockClient, stored));

  // Nothing asked, nothing done.
  auto none = ReadData({}, buffer, 10);
  EXPECT_TRUE(none->Errors.empty());
  EXPECT_TRUE(none->RawMetadata.empty());
}

// The data go straight to their places in the caller's buffer; a datastore
// whose data read fails leaves no gap: the records after its own move up,
// in request order.
TEST_F(DataReadingServiceTest, AFailedDataReadLeavesNoGap) {
  const auto first = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 10, 1}, {2, 10, 10, 2}});
  const auto second = StorePlacedDatastore(*services_.Factory, 6, {{1, 0, 10, 3}});
  services_.Factory->SetBeforeOperation([&](const std::string& operation, uint64_t datastoreId) {
    if (operation == "ReadData" && datastoreId == second.ToUInt64()) {
      throw QorMisc::FilesystemException("ReadFile failed with 5 for the data file");
    }
  });
  std::vector<uint8_t> buffer;
  auto result = ReadData({RecordOf(first, 1), RecordOf(second, 1), RecordOf(first, 2)}, buffer, 10);
  services_.Factory->SetBeforeOperation(nullptr);
  EXPECT_EQ(result->Errors, (std::vector<QorErrorCodes>{QorDataStructs::QorNoError, QorDataStructs::QorFilesystemError,
                                                        QorDataStructs::QorNoError}));
  auto expected = RecordBatch::BytesOf(1, 10);
  const auto last = RecordBatch::BytesOf(2, 10);
  expected.insert(expected.end(), last.begin(), last.end());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  EXPECT_TRUE(NobodyReads(*services_.LockClient, first));
  EXPECT_TRUE(NobodyReads(*services_.LockClient, second));
}

// Touching records asked for in their stored order, with another
// datastore's record between them, are read straight into the caller's
// buffer in one read per run: [A1, B1, A2, A3] reads A1, then A2 and A3
// together, and B1.
TEST_F(DataReadingServiceTest, RunsInStoredOrderAreReadStraightIntoPlace) {
  const auto a = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 10, 1}, {2, 10, 10, 2}, {3, 20, 10, 3}});
  const auto b = StorePlacedDatastore(*services_.Factory, 6, {{1, 0, 10, 4}});
  CountReads();
  std::vector<uint8_t> buffer;
  auto result = ReadData({RecordOf(a, 1), RecordOf(b, 1), RecordOf(a, 2), RecordOf(a, 3)}, buffer, 10);
  services_.Factory->SetBeforeOperation(nullptr);
  EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(4, QorDataStructs::QorNoError));
  std::vector<uint8_t> expected;
  for (uint32_t content : {1u, 4u, 2u, 3u}) {
    const auto bytes = RecordBatch::BytesOf(content, 10);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  EXPECT_EQ(reads_.load(), 3);
}

// A large range asked for out of order, with a record twice, is read
// straight into place record by record (no scratch copy of the range): one
// read per record, the repeated one copied from its first place.
TEST_F(DataReadingServiceTest, LargeRangesOutOfOrderAreReadIntoPlaceRecordByRecord) {
  constexpr uint32_t kSize = 100 * 1024;
  const auto datastore =
      StorePlacedDatastore(*services_.Factory, 5, {{1, 0, kSize, 1}, {2, kSize, kSize, 2}, {3, 2 * kSize, kSize, 3}});
  CountReads();
  std::vector<uint8_t> buffer;
  auto result = ReadData(
      {RecordOf(datastore, 3), RecordOf(datastore, 1), RecordOf(datastore, 2), RecordOf(datastore, 1)}, buffer, kSize);
  services_.Factory->SetBeforeOperation(nullptr);
  EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(4, QorDataStructs::QorNoError));
  std::vector<uint8_t> expected;
  for (uint32_t content : {3u, 1u, 2u, 1u}) {
    const auto bytes = RecordBatch::BytesOf(content, kSize);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  EXPECT_EQ(reads_.load(), 2);  // record 1 and record 2 together, then record 3
}

// Records at offsets 0 and 1000 (100 bytes each): with single large reads
// preferred and supported, one read of 1100 bytes; otherwise one read per
// range, 200 bytes. Touching records share one read either way.
TEST_F(DataReadingServiceTest, SingleReadModeMergesRangesAcrossGaps) {
  const auto datastore =
      StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 100, 1}, {2, 1000, 100, 2}, {3, 1100, 100, 3}});
  services_.MetadataCache->Put(datastore.ToUInt64(), services_.Factory->ReadStoredMetadata(datastore.ToUInt64()));
  const std::vector<QorRecordId> ids = {RecordOf(datastore, 2), RecordOf(datastore, 1)};
  auto expected = RecordBatch::BytesOf(2, 100);
  const auto first = RecordBatch::BytesOf(1, 100);
  expected.insert(expected.end(), first.begin(), first.end());
  CountReads();

  struct Mode {
    bool Supported;
    bool Preferred;
    int Reads;
    uint64_t Bytes;
  };
  for (const Mode mode : {Mode{true, true, 1, 1100}, Mode{true, false, 2, 200}, Mode{false, true, 2, 200}}) {
    services_.ReadingConfiguration->Set(true, mode.Preferred);
    services_.Factory->Storage().SupportsSingleLargeRead = mode.Supported;
    reads_ = 0;
    const uint64_t before = services_.Counter(QorMisc::StatisticsCounter::ReadDataBytes);
    std::vector<uint8_t> buffer;
    auto result = ReadData(ids, buffer, 100);
    EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorNoError));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    EXPECT_EQ(reads_.load(), mode.Reads);
    EXPECT_EQ(services_.Counter(QorMisc::StatisticsCounter::ReadDataBytes) - before, mode.Bytes);
  }

  reads_ = 0;
  std::vector<uint8_t> buffer;
  ReadData({RecordOf(datastore, 3), RecordOf(datastore, 2)}, buffer, 100);
  EXPECT_EQ(reads_.load(), 1);
  services_.Factory->SetBeforeOperation(nullptr);
}

// The caller has room for `recordSize` bytes per record: a larger stored
// record gets 8 and is not copied; the next record's data move up.
TEST_F(DataReadingServiceTest, RecordsLargerThanTheCallersRoomAreNotCopied) {
  const auto datastore = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 300, 1}, {2, 300, 100, 2}});
  std::vector<uint8_t> buffer;
  auto result = ReadData({RecordOf(datastore, 1), RecordOf(datastore, 2)}, buffer, 200);
  EXPECT_EQ(result->Errors,
            (std::vector<QorErrorCodes>{QorDataStructs::QorInvalidParameter, QorDataStructs::QorNoError}));
  const auto second = RecordBatch::BytesOf(2, 100);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), buffer.begin()));
  EXPECT_EQ(buffer[100], 0xEE);
}

// A record without data sits at the offset of the record written after it.
// Asked for with the records around it, each record still gets its own
// bytes: through the scratch copy of a small range, and straight into place
// for a large one.
TEST_F(DataReadingServiceTest, ARecordWithoutDataSharesItsOffsetWithTheNextRecord) {
  for (const uint32_t size : {10u, 300u * 1024}) {
    SCOPED_TRACE(size);
    const auto datastore =
        StorePlacedDatastore(*services_.Factory, size, {{1, 0, size, 1}, {2, size, 0, 2}, {3, size, size, 3}});
    std::vector<uint8_t> buffer;
    auto result = ReadData({RecordOf(datastore, 1), RecordOf(datastore, 2), RecordOf(datastore, 3)}, buffer, size);
    EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoError));
    auto expected = RecordBatch::BytesOf(1, size);
    const auto third = RecordBatch::BytesOf(3, size);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  }
}

// Damaged entries whose sizes add up past 4 GiB must not wrap the range they
// share: the record after the huge one is read at its own offset (and fails
// there, past the end of the data), never copied from a wrapped position,
// and the healthy record beside them is read, also where one read over all
// ranges is preferred.
TEST_F(DataReadingServiceTest, EntriesReachingPast4GiBFailWithoutWrapping) {
  std::vector<uint8_t> data = RecordBatch::BytesOf(3, 0x10);
  data.resize(64, 0x5A);
  const auto id = StoreEntries({{1, 0x10, 0xFFFFFFE0u}, {2, 0xFFFFFFF0u, 0x20}, {3, 0, 0x10}}, data);
  for (const bool singleRead : {false, true}) {
    SCOPED_TRACE(singleRead);
    services_.ReadingConfiguration->Set(true, singleRead);
    services_.Factory->Storage().SupportsSingleLargeRead = singleRead;
    std::vector<uint8_t> buffer;
    auto result = ReadData({RecordOf(id, 1), RecordOf(id, 2), RecordOf(id, 3)}, buffer, 0x20);
    EXPECT_EQ(result->Errors[0], QorDataStructs::QorInvalidParameter);
    EXPECT_NE(result->Errors[1], QorDataStructs::QorNoError);
    EXPECT_EQ(result->Errors[2], QorDataStructs::QorNoError);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 0x10, buffer.begin()));
    EXPECT_TRUE(NobodyReads(*services_.LockClient, id));
  }
}

// Where one read over all ranges is preferred, a damaged offset far past the
// data does not size that read's buffer: the records are read range by range
// instead, and the healthy one is answered.
TEST_F(DataReadingServiceTest, ASingleReadIsNotSizedByAnOffsetPastTheData) {
  if (!QorTest::LargestAllocation::Supported()) GTEST_SKIP() << "allocations are watched in the sanitized build";
  std::vector<uint8_t> data = RecordBatch::BytesOf(1, 0x10);
  data.resize(64, 0x5A);
  const auto id = StoreEntries({{1, 0, 0x10}, {2, 0xF0000000u, 0x10}}, data);
  services_.ReadingConfiguration->Set(true, true);
  services_.Factory->Storage().SupportsSingleLargeRead = true;

  std::vector<uint8_t> buffer;
  ASSERT_TRUE(QorTest::LargestAllocation::Start());
  auto result = ReadData({RecordOf(id, 1), RecordOf(id, 2)}, buffer, 0x10);
  const size_t largest = QorTest::LargestAllocation::Stop();
  EXPECT_LT(largest, size_t{64} << 20);
  EXPECT_EQ(result->Errors[0], QorDataStructs::QorNoError);
  EXPECT_NE(result->Errors[1], QorDataStructs::QorNoError);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 0x10, buffer.begin()));
  EXPECT_TRUE(NobodyReads(*services_.LockClient, id));
}

// Damaged entries may overlap: a record inside another one's bytes ends
// before it. One read over all ranges still covers the longer record, and
// each record gets its own bytes.
TEST_F(DataReadingServiceTest, ASingleReadCoversARecordThatEndsPastTheLastRange) {
  const auto datastore = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 100, 1}, {2, 50, 10, 2}});
  const auto stored = services_.Factory->ReadStoredData(datastore.ToUInt64());
  services_.ReadingConfiguration->Set(true, true);
  services_.Factory->Storage().SupportsSingleLargeRead = true;
  std::vector<uint8_t> buffer;
  auto result = ReadData({RecordOf(datastore, 1), RecordOf(datastore, 2)}, buffer, 100);
  EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorNoError));
  std::vector<uint8_t> expected(stored.begin(), stored.begin() + 100);
  expected.insert(expected.end(), stored.begin() + 50, stored.begin() + 60);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
}

// Partial metadata from the cache's files is used only when every entry sits
// at its own index; otherwise the datastore itself is read.
TEST_F(DataReadingServiceTest, CachedEntriesAtTheWrongIndexAreNotUsed) {
  const auto datastore = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 50, 1}, {2, 50, 50, 2}});
  // A file left from before a compaction: the slot of index 1 holds the
  // entry of index 2.
  auto stale =
      std::make_shared<QorDataStructs::DatastoreMetadata>(*services_.Factory->ReadStoredMetadata(datastore.ToUInt64()));
  stale->RecordsStored.Remove(1);
  services_.MetadataCache->FileAnswer = stale;
  std::vector<uint8_t> buffer;
  auto result = ReadData({RecordOf(datastore, 1)}, buffer, 50);
  EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
  const auto first = RecordBatch::BytesOf(1, 50);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));

  // Entries at their own index that answer every record asked for are used
  // as they are: the datastore's metadata is not read.
  int metadataReads = 0;
  services_.Factory->SetBeforeOperation([&metadataReads](const std::string& operation, uint64_t) {
    if (operation == "ReadFullMetadata") ++metadataReads;
  });
  auto result2 = ReadData({RecordOf(datastore, 2)}, buffer, 50);
  EXPECT_EQ(result2->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
  EXPECT_EQ(metadataReads, 0);

  // A record the file does not answer (record 1 here) may still be stored:
  // the datastore itself is asked, and both records are read.
  auto result3 = ReadData({RecordOf(datastore, 1), RecordOf(datastore, 2)}, buffer, 50);
  EXPECT_EQ(result3->Errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorNoError));
  EXPECT_EQ(metadataReads, 1);
  auto both = RecordBatch::BytesOf(1, 50);
  const auto second = RecordBatch::BytesOf(2, 50);
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_TRUE(std::equal(both.begin(), both.end(), buffer.begin()));
  services_.Factory->SetBeforeOperation(nullptr);
  services_.MetadataCache->FileAnswer = nullptr;
}

// The cache's files answer a partial read in request order and stop at the
// first index past the file's end: an index the datastore never held must
// not make the records asked for after it absent. Here with the real cache,
// whose memory holds one datastore, so that the other one's metadata lives
// in its file only.
TEST_F(DataReadingServiceTest, AnIndexPastACachedFileHidesNoRecordAfterIt) {
  QorTest::TempDirectory storage;
  QorMisc::Filesystem::FileFactory files;
  QorMisc::DatastoreMetadataCacheConfiguration configuration;
  configuration.Capacity = 1;
  configuration.OnDiskMaxSizeBytes = 1 << 20;
  configuration.StoragePath = storage.Path().string();
  QorCore::DatastoreMetadataCache cache(configuration,
                                        QorCore::DatastoreMetadataCacheServices{files, services_.Scheduler});
  QorCore::DataReadingService reading(QorMisc::ExecutionQueueSize{2, QorMisc::DataReadingMain},
                                      QorMisc::ExecutionQueueSize{4, QorMisc::DataReadingDsIo},
                                      QorCore::DataReadingServices{.Configuration = *services_.ReadingConfiguration,
                                                                   .Datastores = *services_.Factory,
                                                                   .Locks = *services_.LockClient,
                                                                   .MetadataCache = &cache,
                                                                   .Statistics = nullptr});

  const auto datastore = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 40, 1}, {2, 40, 30, 2}});
  const auto other = StorePlacedDatastore(*services_.Factory, 6, {{1, 0, 10, 3}});
  // The whole metadata, with the header a pack writes (the file level keeps
  // only such).
  auto whole = [&](const QorDataStructs::QorDatastoreId& id) {
    auto metadata =
        std::make_shared<QorDataStructs::DatastoreMetadata>(*services_.Factory->ReadStoredMetadata(id.ToUInt64()));
    std::vector<uint8_t> packed;
    QorCore::PackDatastoreMetadata(*metadata, packed);
    metadata->Header = QorDataStructs::DatastoreHeader::ReadFrom(packed.data());
    return metadata;
  };
  cache.Put(datastore.ToUInt64(), whole(datastore));
  cache.Put(other.ToUInt64(), whole(other));
  ASSERT_EQ(cache.GetIds(), std::vector<uint64_t>{other.ToUInt64()});

  struct Case {
    const char* Name;
    std::vector<uint16_t> Indexes;
    std::vector<QorErrorCodes> Errors;
    std::vector<uint32_t> Contents;  // of the records read, in request order
  };
  const std::vector<Case> cases = {
      {"past the end first",
       {9, 2, 1},
       {QorDataStructs::QorNoRecord, QorDataStructs::QorNoError, QorDataStructs::QorNoError},
       {2, 1}},
      {"past the end between",
       {1, 9, 2},
       {QorDataStructs::QorNoError, QorDataStructs::QorNoRecord, QorDataStructs::QorNoError},
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(std::filesystem::exists(cache.GetFileCachePath(datastore.ToUInt64())));
    std::vector<QorRecordId> ids;
    for (const uint16_t index : c.Indexes) ids.push_back(RecordOf(datastore, index));
    std::vector<uint8_t> buffer(ids.size() * 40, 0xEE);
    auto result = reading.ReadRecordsData(services_.Services.ExecutionQueueItemsFactory->CreateReadRecordsData(
        ids.data(), ids.size(), buffer.data(), 40, session_));
    EXPECT_EQ(result->Errors, c.Errors);
    std::vector<uint8_t> expected;
    for (const uint32_t content : c.Contents) {
      const auto bytes = RecordBatch::BytesOf(content, content == 1 ? 40 : 30);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    EXPECT_TRUE(NobodyReads(*services_.LockClient, datastore));
    // The next case starts from the file again.
    cache.Put(other.ToUInt64(), whole(other));
    cache.Put(datastore.ToUInt64(), whole(datastore));
    cache.Put(other.ToUInt64(), whole(other));
  }
}

// A metadata read leaves the buffer alone and holds no lock afterwards.
TEST_F(DataReadingServiceTest, MetadataReadsReleaseEveryLock) {
  const auto one = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 10, 1}});
  const auto two = StorePlacedDatastore(*services_.Factory, 6, {{1, 0, 10, 2}, {4, 10, 10, 3}});
  const std::vector<QorRecordId> ids = {RecordOf(two, 4), RecordOf(one, 1), RecordOf(two, 2)};
  CountReads();
  auto item =
      services_.Services.ExecutionQueueItemsFactory->CreateReadRecordsMetadata(ids.data(), ids.size(), session_);
  auto result = services_.Reading->ReadRecordsMetadata(item);
  EXPECT_EQ(result->Errors, (std::vector<QorErrorCodes>{QorDataStructs::QorNoError, QorDataStructs::QorNoError,
                                                        QorDataStructs::QorNoRecord}));
  const QorRecordKey firstKey = result->RawMetadata[0].Key;
  const QorRecordKey secondKey = result->RawMetadata[1].Key;
  EXPECT_EQ(firstKey, RecordBatch::KeyOf(3));
  EXPECT_EQ(secondKey, RecordBatch::KeyOf(1));
  EXPECT_EQ(reads_.load(), 0);
  EXPECT_TRUE(NobodyReads(*services_.LockClient, one));
  EXPECT_TRUE(NobodyReads(*services_.LockClient, two));
  services_.Factory->SetBeforeOperation(nullptr);
}

// Another instance may change a datastore's records after this one cached
// it. A single instance answers metadata reads from its cache; with several
// instances the datastore itself is read, and the cache takes the fresh
// metadata.
TEST_F(DataReadingServiceTest, WithSeveralInstancesMetadataReadsGoToTheDatastore) {
  const auto datastore = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 10, 1}, {2, 10, 10, 2}});
  const std::vector<QorRecordId> ids = {RecordOf(datastore, 1), RecordOf(datastore, 2)};
  auto stale =
      std::make_shared<QorDataStructs::DatastoreMetadata>(*services_.Factory->ReadStoredMetadata(datastore.ToUInt64()));
  stale->RecordsStored.Remove(1);
  const auto readMetadata = [&] {
    auto item =
        services_.Services.ExecutionQueueItemsFactory->CreateReadRecordsMetadata(ids.data(), ids.size(), session_);
    return services_.Reading->ReadRecordsMetadata(item)->Errors;
  };
  const std::vector<QorErrorCodes> staleAnswer = {QorDataStructs::QorNoRecord, QorDataStructs::QorNoError};
  const std::vector<QorErrorCodes> freshAnswer(2, QorDataStructs::QorNoError);

  services_.ReadingConfiguration->Set(true, false);
  services_.MetadataCache->Put(datastore.ToUInt64(), stale);
  EXPECT_EQ(readMetadata(), staleAnswer);

  services_.ReadingConfiguration->Set(false, false);
  EXPECT_EQ(readMetadata(), freshAnswer);
  services_.ReadingConfiguration->Set(true, false);
  EXPECT_EQ(readMetadata(), freshAnswer);
}

// Without a working lock service no datastore is touched and every position
// carries the mapped code (the assertion's own, not a standard error's); the
// public call itself succeeds.
TEST_F(DataReadingServiceTest, FailingLockServiceFailsEveryPosition) {
  PipelineServices unlocked(PipelineServicesOptions{1 << 20, 32, 4, false});
  const auto datastore = StorePlacedDatastore(*unlocked.Factory, 5, {{1, 0, 10, 1}});
  const std::vector<QorRecordId> ids = {RecordOf(datastore, 1), RecordOf(datastore, 1)};
  std::vector<uint8_t> buffer(20, 0xEE);
  auto item =
      unlocked.Services.ExecutionQueueItemsFactory->CreateReadRecordsData(ids.data(), 2, buffer.data(), 10, session_);
  auto result = unlocked.Reading->ReadRecordsData(item);
  EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorAssertionFailed));
  EXPECT_EQ(buffer, std::vector<uint8_t>(20, 0xEE));
}

// Datastores keep normal entries only: an ugly read of a record present in
// its datastore fails the step, and every position gets 10.
TEST_F(DataReadingServiceTest, UglyReadOfAPresentRecordFails) {
  const auto datastore = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 10, 1}}, 2);
  const std::vector<QorRecordId> ids = {RecordOf(datastore, 1)};
  std::vector<uint8_t> buffer(10);
  auto item =
      services_.Services.ExecutionQueueItemsFactory->CreateReadRecordsData(ids.data(), 1, buffer.data(), 10, session_);
  auto result = services_.Reading->ReadUglyRecordsData(item);
  EXPECT_EQ(result->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorStdError});
  EXPECT_TRUE(NobodyReads(*services_.LockClient, datastore));
}

// Only a datastore that does not exist is answered quietly; any other
// failure of its metadata read reaches the caller, and no lock is left.
TEST_F(DataReadingServiceTest, MetadataOfOneDatastore) {
  const auto stored = StorePlacedDatastore(*services_.Factory, 5, {{1, 0, 10, 1}});
  std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata;
  bool isActive = true;
  services_.Reading->ReadMetadataFromDatastore(stored, metadata, isActive, session_);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->RecordsStored.GetCount(), 1u);
  EXPECT_FALSE(isActive);

  QorDataStructs::QorDatastoreId missing = stored;
  missing.DatastoreNumber = 99;
  metadata.reset();
  isActive = true;
  services_.Reading->ReadMetadataFromDatastore(missing, metadata, isActive, session_);
  EXPECT_EQ(metadata, nullptr);
  EXPECT_TRUE(isActive);  // untouched

  const auto broken = StorePlacedDatastore(*services_.Factory, 7, {{1, 0, 10, 1}});
  services_.Factory->SetBeforeOperation([](const std::string& operation, uint64_t) {
    if (operation == "ReadFullMetadata") throw QorMisc::FilesystemException("device not ready");
  });
  metadata.reset();
  try {
    services_.Reading->ReadMetadataFromDatastore(broken, metadata, isActive, session_);
    FAIL() << "the failure did not reach the caller";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorFilesystemError);
  }
  services_.Factory->SetBeforeOperation(nullptr);
  EXPECT_EQ(metadata, nullptr);
  EXPECT_TRUE(NobodyReads(*services_.LockClient, broken));

  // A datastore still being written is read through its session and says so.
  RecordBatch batch;
  batch.Add(1, 10);
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(services_.Write(session_, batch, ids, errors), QorDataStructs::QorNoError);
  services_.Reading->ReadMetadataFromDatastore(ids[0].GetDatastoreId(), metadata, isActive, session_);
  EXPECT_TRUE(isActive);
  EXPECT_EQ(metadata->RecordsStored.GetCount(), 1u);
  EXPECT_FALSE(services_.MetadataCache->Has(ids[0].GetDatastoreId().ToUInt64()));
}

TEST(ReadRequestBuilderTest, RangesFollowTouchingAndRepeatedRecords) {
  struct Case {
    std::string Name;
    std::vector<std::pair<uint32_t, uint32_t>> OffsetAndSize;
    // Per range: offset, size; per record in sorted order: buffer offset.
    std::vector<std::pair<uint32_t, uint32_t>> Ranges;
    std::vector<uint64_t> BufferOffsets;
  };
  const std::vector<Case> cases = {
      {"touching", {{0, 100}, {100, 50}}, {{0, 150}}, {0, 100}},
      {"one-byte gap", {{0, 100}, {101, 10}}, {{0, 100}, {101, 10}}, {0, 0}},
      {"repeated", {{0, 100}, {0, 100}}, {{0, 100}}, {0, 0}},
      {"any order", {{200, 10}, {0, 100}, {100, 100}}, {{0, 210}}, {0, 100, 200}},
      {"overlap", {{0, 100}, {50, 100}}, {{0, 100}, {50, 100}}, {0, 0}},
      {"no data, then data at its offset", {{0, 10}, {10, 20}, {10, 0}}, {{0, 30}}, {0, 10, 10}},
      {"same offset, other size", {{0, 100}, {0, 10}}, {{0, 10}, {0, 100}}, {0, 0}},
      {"past 4 GiB", {{0, 0xFFFFFFF0u}, {0xFFFFFFF0u, 0x20}}, {{0, 0xFFFFFFF0u}, {0xFFFFFFF0u, 0x20}}, {0, 0}},
  };
  const QorCore::ReadRequestBuilder builder;
  for (const auto& c : cases) {
    std::vector<QorRecordRawMetadata> entries(c.OffsetAndSize.size());
    std::vector<QorCore::RecordToRead<QorRecordRawMetadata>> list;
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].DataOffset = c.OffsetAndSize[i].first;
      entries[i].DataSize = c.OffsetAndSize[i].second;
      list.push_back({&entries[i], QorRecordId{i + 1}, i, QorCore::RecordToRead<QorRecordRawMetadata>::NoBufferOffset});
    }
    const auto ranges = builder.BuildRecordsDataReadRequest(list);
    ASSERT_EQ(ranges.size(), c.Ranges.size()) << c.Name;
    std::vector<uint64_t> bufferOffsets;
    for (size_t r = 0; r < ranges.size(); ++r) {
      EXPECT_EQ(ranges[r].Offset, c.Ranges[r].first) << c.Name;
      EXPECT_EQ(ranges[r].Size, c.Ranges[r].second) << c.Name;
      for (const auto& record : ranges[r].Records) bufferOffsets.push_back(record.BufferOffset);
    }
    EXPECT_EQ(bufferOffsets, c.BufferOffsets) << c.Name;
    EXPECT_EQ(list[0].BufferOffset, QorCore::RecordToRead<QorRecordRawMetadata>::NoBufferOffset) << c.Name;
  }
  EXPECT_THROW(builder.BuildRecordsDataReadRequest(std::vector<QorCore::RecordToRead<QorRecordRawMetadata>>{}),
               AssertionFailedException);
}

}  // namespace QorPipelineReadingTest
