/*
 * Runs DataProcessingService end to end: a factory packs raw pointers, counts and flags into a
 * queue item, and the matching service call takes that item and hands back a result or throws. One
 * fixture service serves key calculation, compression with encryption, restoring and checksum
 * validation, so the output of a write feeds the later calls of a test. Damage to one record shows
 * up in that record's error slot, while a refused batch arrives as a QorException.
 */
#include "server/pipeline/processing/DataProcessingService.h"

#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "server/pipeline/tests/RecordBatches.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace QorPipelineProcessingTest {

using namespace QorCore;
using namespace QorPipelineTest;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordMetadata;

namespace {

using Errors = std::vector<QorErrorCodes>;

class DataProcessingServiceTest : public ::testing::Test {
 protected:
  ExecutionQueueItemsFactory factory;
  DataProcessingService service{QorMisc::ExecutionQueueSize{1, QorMisc::DataProcessing},
                                Compression::AlgorithmDescription{Compression::caLzo, 0}};

  // The record count comes from the division: 8192 bytes at 2048 each make 4 records. recordSize
  // must not be zero, and a trailing partial record would be left out of the count.
  std::shared_ptr<ExecutionQueueItems::CompressEncryptDataResult> Write(const Bytes& plain, uint32_t recordSize,
                                                                        uint32_t flags,
                                                                        const std::array<uint8_t, 32>& key) {
    return service.CompressEncryptData(
        factory.CreateCompressEncryptData(plain.data(), plain.size() / recordSize, recordSize, flags, key.data()));
  }
};

TEST_F(DataProcessingServiceTest, WritesAndReadsBackThroughTheQueue) {
  const Bytes plain = TextRecords(4, 2048);
  auto written = Write(plain, 2048, 0x8, Key(3));
  // Round brackets matter here: they build four copies of the code, one per record, whereas braces
  // list the elements themselves.
  EXPECT_EQ(written->Errors, Errors(4, QorDataStructs::QorNoError));
  EXPECT_LT(written->ProcessedData.size(), plain.size());

  auto keys = service.CalculateDedupeKeys(factory.CreateCalculateDedupeKeys(plain.data(), 4, 2048, 0x8, NoKey.data()));
  ASSERT_EQ(keys->RecordKeys.size(), 4u);
  // Only record 1 is compared, and only from byte 32 of its key on. The write ran with Key(3) and
  // this calculation with NoKey; the first 32 bytes are left unchecked.
  EXPECT_TRUE(std::equal(keys->RecordKeys[1].Bytes.begin() + 32, keys->RecordKeys[1].Bytes.end(),
                         written->Metadata[1].Key.Bytes.begin() + 32));

  // The factory takes the metadata by move, so a copy is given away and the write result stays
  // whole.
  auto metadata = written->Metadata;
  auto restored = service.DecompressDecryptData(
      factory.CreateDecompressDecryptData(written->ProcessedData.data(), std::move(metadata), 4, 2048, Key(3).data()));
  EXPECT_EQ(restored->Errors, Errors(4, QorDataStructs::QorNoError));
  EXPECT_EQ(restored->RestoredData, plain);
}

TEST_F(DataProcessingServiceTest, FailedChecksumsComeBackAsPerRecordErrors) {
  const Bytes plain = RandomRecords(3, 1024, 9);
  auto written = Write(plain, 1024, 0x2, NoKey);
  // Byte 1034 falls in record 1, which spans 1024 to 2047, so records 0 and 2 must still pass.
  written->ProcessedData[1024 + 10] ^= 1;  // random records are stored raw: record 1

  auto metadata = written->Metadata;
  auto result = service.ValidateChecksums(
      factory.CreateValidateChecksums(written->ProcessedData.data(), std::move(metadata), 3, 1024, NoKey.data()));
  EXPECT_EQ(result->Errors, (Errors{QorDataStructs::QorNoError, QorDataStructs::QorPipelineChecksumMismatch,
                                    QorDataStructs::QorNoError}));

  // The first call moved the vector's contents away, so it has to be filled again before the
  // second one.
  metadata = written->Metadata;
  auto restored = service.DecompressDecryptData(
      factory.CreateDecompressDecryptData(written->ProcessedData.data(), std::move(metadata), 3, 1024, NoKey.data()));
  EXPECT_EQ(restored->Errors[1], QorDataStructs::QorPipelineChecksumMismatch);
}

TEST_F(DataProcessingServiceTest, RefusedBatchesBecomeProcessingErrorsAndAreLoggedOnce) {
  struct Case {
    std::string name;
    std::function<void()> call;
    QorErrorCodes code;
    std::string worker;
  };
  const Bytes plain = TextRecords(1, 512);
  // Three cases provoke the refusal with a record size of 0; the write case keeps 512 and passes a
  // null data pointer instead. Only the keys case expects a code of its own, the other three share
  // one.
  std::vector<Case> cases = {
      {"keys", [&] { service.CalculateDedupeKeys(factory.CreateCalculateDedupeKeys(plain.data(), 1, 0, 0, NoKey.data())); },
       QorDataStructs::QorCalculateDedupeKeysFailed, "QorCore::DataProcessingService::CalculateDedupeKeysInternal"},
      {"write", [&] { service.CompressEncryptData(factory.CreateCompressEncryptData(nullptr, 1, 512, 0, NoKey.data())); },
       QorDataStructs::QorCompressEncryptDataFailed, "QorCore::DataProcessingService::CompressEncryptDataInternal"},
      {"read",
       [&] {
         service.DecompressDecryptData(
             factory.CreateDecompressDecryptData(plain.data(), std::vector<QorRecordMetadata>(1), 1, 0, NoKey.data()));
       },
       QorDataStructs::QorCompressEncryptDataFailed, "QorCore::DataProcessingService::DecompressDecryptDataInternal"},
      {"validate",
       [&] {
         service.ValidateChecksums(
             factory.CreateValidateChecksums(plain.data(), std::vector<QorRecordMetadata>(1), 1, 0, NoKey.data()));
       },
       QorDataStructs::QorCompressEncryptDataFailed, "QorCore::DataProcessingService::ValidateChecksumsInternal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, in place before the call, keeps the log records of one case out
    // of the next one's count.
    QorTest::LogCapture log;
    try {
      c.call();
      // Unlike FAIL, this does not leave the test, so the log checks below and the remaining cases
      // still run.
      ADD_FAILURE() << "expected a failure";
    } catch (const QorMisc::QorException& e) {
      EXPECT_EQ(e.GetErrorCode(), c.code);
    }
    const auto records = log.Records();
    int fromWorker = 0;
    for (const auto& record : records) {
      // Records logged by other functions are skipped, so the count covers the worker alone.
      if (record.functionName != c.worker) continue;
      ++fromWorker;
      EXPECT_EQ(record.service, QorLogger::LogService::DataProcessingService);
      EXPECT_EQ(record.severity, QorLogger::LogSeverity::Error);
      EXPECT_NE(record.text.find("PipelineException"), std::string::npos) << record.text;
    }
    // Catches a missing record as well as a doubled one; with no match at all, the checks inside
    // the loop would never have run.
    EXPECT_EQ(fromWorker, 1);
  }

  // The service goes on working.
  auto keys = service.CalculateDedupeKeys(factory.CreateCalculateDedupeKeys(plain.data(), 1, 512, 0, NoKey.data()));
  EXPECT_EQ(keys->Errors, Errors{QorDataStructs::QorNoError});
}

TEST_F(DataProcessingServiceTest, ArgumentErrorsArriveWithTheirCode) {
  // Metadata shorter than the count: refused before the library reads it.
  const Bytes plain = TextRecords(2, 512);
  try {
    service.ValidateChecksums(
        factory.CreateValidateChecksums(plain.data(), std::vector<QorRecordMetadata>(1), 2, 512, NoKey.data()));
    FAIL() << "expected a failure";
  } catch (const QorMisc::QorException& e) {
    // The specific code comes through here, not the general QorCompressEncryptDataFailed that the
    // refused validate batch above gets.
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidParameter);
  }
}

TEST_F(DataProcessingServiceTest, ConcurrentCallersEachGetTheirOwnResult) {
  const Bytes first = TextRecords(8, 4096);
  const Bytes second = RandomRecords(8, 4096, 2);
  std::shared_ptr<ExecutionQueueItems::CompressEncryptDataResult> a;
  std::shared_ptr<ExecutionQueueItems::CompressEncryptDataResult> b;
  // The two writes differ in data, flags and key, so a mixed-up result could not restore to its
  // own input. Each thread assigns only its own pointer, and b is read only after the join.
  std::thread other([&] { b = Write(second, 4096, 0x2, Key(8)); });
  a = Write(first, 4096, 0x8, NoKey);
  other.join();

  // The tuples hold pointers to the plain data, which avoids copying the batches. The braced list
  // lives for the whole loop, so the key bytes stay valid during each call.
  for (const auto& [result, plain, key] :
       {std::tuple{a, &first, NoKey}, std::tuple{b, &second, Key(8)}}) {
    auto metadata = result->Metadata;
    auto restored = service.DecompressDecryptData(
        factory.CreateDecompressDecryptData(result->ProcessedData.data(), std::move(metadata), 8, 4096, key.data()));
    EXPECT_EQ(restored->RestoredData, *plain);
  }
}

}  // namespace

}  // namespace QorPipelineProcessingTest
