#include "server/datastores/DatastoreCorruptedException.h"
#include "server/compaction/tests/CompactionTestSupport.h"
#include "server/datastores/validation/ValidateDatastore.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/pipeline/processing/DataProcessingException.h"
#include "tests/support/LargestAllocation.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

using QorCore::DatastoreCorruptedException;
using QorCore::ValidateDatastore;
using LogRecord = QorTest::LogCapture::Record;
using QorTest::FakeDatastoreFactory;
using QorTest::LogCapture;
using QorTest::NormalDatastoreId;
using QorTest::StoreDatastore;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const Compression::AlgorithmDescription ValidationZstd{Compression::caZStd, 0};


class ValidateDatastoreTest : public testing::Test {
 protected:
  // Validates datastore `number`; returns the exception's code (0 when it
  // passed) and the log records of the run.
  uint64_t Validate(uint32_t number, std::vector<LogRecord>& records) {
    LogCapture log;
    uint64_t code = 0;
    try {
      auto datastore = factory_.OpenProtectedDatastore(NormalDatastoreId(number), QorRemoteCommon::WriteSession::None());
      ValidateDatastore(*datastore, QorRemoteCommon::WriteSession::None(), compressor_);
    } catch (const DatastoreCorruptedException& e) {
      code = e.GetErrorCode();
      message_ = e.what();
    }
    records = log.Records();
    return code;
  }

  // Flips one stored byte of record `index` of datastore `number`.
  void Corrupt(uint32_t number, uint16_t index) {
    const uint64_t id = NormalDatastoreId(number);
    auto metadata = factory_.ReadStoredMetadata(id);
    const auto& entry = metadata->RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>();
    const uint32_t offset = entry.DataOffset;
    std::lock_guard<std::mutex> lock(factory_.Storage().Mutex);
    factory_.Storage().Datastores[id].Data[offset + 1] ^= 0x40;
  }

  static std::vector<LogRecord> Errors(const std::vector<LogRecord>& records) {
    std::vector<LogRecord> errors;
    for (const auto& record : records) {
      if (record.severity == QorLogger::LogSeverity::Error) errors.push_back(record);
    }
    return errors;
  }

  FakeDatastoreFactory factory_;
  QorCore::DataCompressor compressor_{&ValidationZstd};
  std::string message_;
};

}  // namespace

TEST_F(ValidateDatastoreTest, AnEmptyDatastoreReadsNoData) {
  StoreDatastore(factory_, compressor_, 1, {});
  std::vector<std::string> operations;
  factory_.SetBeforeOperation([&](const std::string& operation, uint64_t) { operations.push_back(operation); });
  std::vector<LogRecord> records;
  EXPECT_EQ(Validate(1, records), 0u);
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "ReadData"), 0);
}

TEST_F(ValidateDatastoreTest, IntactRecordsPass) {
  StoreDatastore(factory_, compressor_, 1, {1, 1, 1, 1});
  StoreDatastore(factory_, compressor_, 2, {1, 1}, {.withoutChecksum = true});
  std::vector<LogRecord> records;
  EXPECT_EQ(Validate(1, records), 0u);
  EXPECT_TRUE(Errors(records).empty());
  EXPECT_EQ(Validate(2, records), 0u);
  EXPECT_TRUE(Errors(records).empty());
}

TEST_F(ValidateDatastoreTest, EveryBadRecordIsLoggedThenOneExceptionIsThrown) {
  for (bool withoutChecksum : {false, true}) {
    const uint32_t number = withoutChecksum ? 20 : 10;
    StoreDatastore(factory_, compressor_, number, {1, 1, 1, 1}, {.withoutChecksum = withoutChecksum});
    Corrupt(number, 2);
    std::vector<LogRecord> records;
    EXPECT_EQ(Validate(number, records), QorDataStructs::QorDatastoreCorrupted);
    auto errors = Errors(records);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0].text, StartsWith("Validation of record id 2 offset "));
    EXPECT_THAT(errors[0].text, HasSubstr(" in datastore " + std::to_string(NormalDatastoreId(number))));
    EXPECT_EQ(errors[0].functionName, "QorCore::ValidateDatastore");
    EXPECT_EQ(errors[0].service, QorLogger::LogService::Unspecified);
    EXPECT_THAT(message_, StartsWith("Failed to validate checksums in datastore DS ID " +
                                     std::to_string(NormalDatastoreId(number)) + " Code \n"));

    Corrupt(number, 4);
    EXPECT_EQ(Validate(number, records), QorDataStructs::QorDatastoreCorrupted);
    errors = Errors(records);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[1].text, StartsWith("Validation of record id 4 offset "));
  }
}

TEST_F(ValidateDatastoreTest, EncryptedRecordsWithoutChecksumAreSkipped) {
  StoreDatastore(factory_, compressor_, 1, {1, 1}, {.withoutChecksum = true, .encrypted = true});
  Corrupt(1, 1);
  std::vector<LogRecord> records;
  EXPECT_EQ(Validate(1, records), 0u);
  const auto skipped = LogCapture::Find(records, "Data validation has been skipped for record id");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].text, "Data validation has been skipped for record id 1 in datastore " +
                                 std::to_string(NormalDatastoreId(1)) +
                                 " since it's encrypted and no SHA256 checksums were calculated during transfer");
  EXPECT_EQ(skipped[0].severity, QorLogger::LogSeverity::Warning);

  // With a checksum, an encrypted record is checked like any other.
  StoreDatastore(factory_, compressor_, 2, {1, 1}, {.encrypted = true});
  Corrupt(2, 1);
  EXPECT_EQ(Validate(2, records), QorDataStructs::QorDatastoreCorrupted);
}

TEST_F(ValidateDatastoreTest, ARecordOutsideTheDataIsCorruptAndNotRead) {
  auto metadata = StoreDatastore(factory_, compressor_, 1, {1, 1, 1});
  // Record 2 claims bytes beyond the data region; the sizes still sum to the
  // data's length, so the region is read whole.
  auto& entry = metadata->RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>();
  entry.DataOffset = 0xFFFFFF00u;
  std::vector<uint8_t> data = factory_.ReadStoredData(NormalDatastoreId(1));
  factory_.AddCommittedDatastore(*metadata, data);

  std::vector<LogRecord> records;
  EXPECT_EQ(Validate(1, records), QorDataStructs::QorDatastoreCorrupted);
  const auto errors = Errors(records);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].text, StartsWith("Validation of record id 2 offset 4294967040 size "));
  EXPECT_THAT(errors[0].text, HasSubstr("with error 66 in datastore"));
}

TEST_F(ValidateDatastoreTest, RecordsThatClaimNoBytesAreCorruptEvenWhenNoneClaimsAny) {
  // Every stored record has bytes, so a stored size of 0 is damage. When all
  // sizes are 0 the datastore holds records and must not pass as an empty
  // one.
  struct Case {
    const char* name;
    std::vector<uint16_t> zeroed;
  };
  const Case cases[] = {
      {"one of two records", {2}},
      {"every record", {1, 2}},
  };
  uint32_t number = 0;
  for (const Case& test : cases) {
    for (bool withoutChecksum : {false, true}) {
      ++number;
      auto metadata = StoreDatastore(factory_, compressor_, number, {1, 1}, {.withoutChecksum = withoutChecksum});
      for (uint16_t index : test.zeroed) {
        metadata->RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>().DataSize = 0;
      }
      factory_.AddCommittedDatastore(*metadata, factory_.ReadStoredData(NormalDatastoreId(number)));

      std::vector<LogRecord> records;
      EXPECT_EQ(Validate(number, records), QorDataStructs::QorDatastoreCorrupted)
          << test.name << (withoutChecksum ? " without checksums" : "");
      const auto errors = Errors(records);
      ASSERT_EQ(errors.size(), test.zeroed.size()) << test.name;
      EXPECT_THAT(errors.back().text,
                  StartsWith("Validation of record id " + std::to_string(test.zeroed.back()) + " offset "));
      EXPECT_THAT(message_, StartsWith("Failed to validate checksums in datastore DS ID "));
    }
  }
}

TEST_F(ValidateDatastoreTest, ARecordClaimingNoUnprocessedBytesIsCorruptAndTheOthersAreStillChecked) {
  // Every record restores to at least one byte, so an entry claiming 0 is
  // damage. The processing library refuses such a record size for the whole
  // call, which must neither hide the verdict nor the records after it.
  // Encrypted records without a checksum are otherwise skipped: the damaged
  // entry still fails.
  struct Case {
    const char* name;
    bool withoutChecksum;
    bool encrypted;
  };
  const Case cases[] = {
      {"with checksums", false, false},
      {"restored to be checked", true, false},
      {"encrypted without checksums", true, true},
  };
  uint32_t number = 0;
  for (const Case& test : cases) {
    ++number;
    auto metadata = StoreDatastore(factory_, compressor_, number, {1, 1, 1},
                                   {.withoutChecksum = test.withoutChecksum, .encrypted = test.encrypted});
    auto& entry = metadata->RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>();
    entry.ProcessingInfoLow = 0;
    factory_.AddCommittedDatastore(*metadata, factory_.ReadStoredData(NormalDatastoreId(number)));
    if (!test.encrypted) Corrupt(number, 3);

    std::vector<LogRecord> records;
    uint64_t code = 0;
    ASSERT_NO_THROW(code = Validate(number, records)) << test.name;
    EXPECT_EQ(code, QorDataStructs::QorDatastoreCorrupted) << test.name;
    const auto errors = Errors(records);
    ASSERT_EQ(errors.size(), test.encrypted ? 1u : 2u) << test.name;
    EXPECT_THAT(errors[0].text, StartsWith("Validation of record id 2 offset ")) << test.name;
    EXPECT_THAT(errors[0].text, HasSubstr("with error 66 in datastore")) << test.name;
    if (!test.encrypted) {
      EXPECT_THAT(errors[1].text, StartsWith("Validation of record id 3 offset ")) << test.name;
    }
    EXPECT_THAT(message_, StartsWith("Failed to validate checksums in datastore DS ID ")) << test.name;
  }
}

TEST_F(ValidateDatastoreTest, SizesThatOverflowThirtyTwoBitsAreNotReadIntoAShortBuffer) {
  // Summed in 32 bits these sizes would give 0x100: a tiny buffer for
  // records that claim 4 GiB.
  auto metadata = StoreDatastore(factory_, compressor_, 1, {1, 1});
  metadata->RecordsStored.At(1).Get<QorDataStructs::QorRecordRawMetadata>().DataSize = 0xFFFFFF80u;
  metadata->RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>().DataSize = 0x180u;
  factory_.AddCommittedDatastore(*metadata, factory_.ReadStoredData(NormalDatastoreId(1)));

  std::vector<LogRecord> records;
  EXPECT_EQ(Validate(1, records), QorDataStructs::QorDatastoreCorrupted);
  EXPECT_THAT(message_, StartsWith("Failed to read data from datastore DS ID "));
}

TEST_F(ValidateDatastoreTest, SizesPastTheDataFailBeforeSizingABufferByThem) {
  if (!QorTest::LargestAllocation::Supported()) GTEST_SKIP() << "allocations are watched in the sanitized build";
  // A damaged entry claims 3.75 GiB of a data region of a few hundred
  // bytes: the validation fails as corrupted without allocating anything
  // near that size first.
  auto metadata = StoreDatastore(factory_, compressor_, 1, {1, 1});
  metadata->RecordsStored.At(2).Get<QorDataStructs::QorRecordRawMetadata>().DataSize = 0xF0000000u;
  factory_.AddCommittedDatastore(*metadata, factory_.ReadStoredData(NormalDatastoreId(1)));

  std::vector<LogRecord> records;
  ASSERT_TRUE(QorTest::LargestAllocation::Start());
  const uint64_t code = Validate(1, records);
  const size_t largest = QorTest::LargestAllocation::Stop();
  EXPECT_EQ(code, QorDataStructs::QorDatastoreCorrupted);
  EXPECT_THAT(message_, StartsWith("Failed to read data from datastore DS ID "));
  EXPECT_LT(largest, size_t{64} << 20);
}

TEST_F(ValidateDatastoreTest, ReadFailuresMakeTheDatastoreCorrupt) {
  StoreDatastore(factory_, compressor_, 1, {1, 1});
  for (const std::string failing : {"ReadFullMetadata", "ReadData"}) {
    factory_.SetBeforeOperation([&](const std::string& operation, uint64_t) {
      if (operation == failing) throw QorMisc::InvalidOperationException("storage unreachable");
    });
    std::vector<LogRecord> records;
    EXPECT_EQ(Validate(1, records), QorDataStructs::QorDatastoreCorrupted) << failing;
    const std::string what = failing == "ReadData" ? "data" : "metadata";
    EXPECT_THAT(message_, StartsWith("Failed to read " + what + " from datastore DS ID ")) << failing;
    const auto logged =
        LogCapture::Find(records, "Failed to read " + what + " from datastore " + std::to_string(NormalDatastoreId(1)));
    ASSERT_EQ(logged.size(), 1u) << failing;
    EXPECT_THAT(logged[0].text, HasSubstr("storage unreachable"));
  }
}

TEST(DatastoreExceptionsTest, CorruptedDatastoreCarriesCode57AndNoExtraText) {
  const DatastoreCorruptedException e("Failed to validate checksums in datastore", 42);
  EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorDatastoreCorrupted);
  EXPECT_EQ(e.GetExtraText(), "");
  EXPECT_THAT(e.what(), StartsWith("Failed to validate checksums in datastore DS ID 42 Code \n"));
  const auto copy = QorMisc::ToQorException(std::make_exception_ptr(e));
  EXPECT_NE(dynamic_cast<DatastoreCorruptedException*>(copy.get()), nullptr);
  EXPECT_STREQ(copy->what(), e.what());
}

TEST(DatastoreExceptionsTest, DataProcessingExceptionSharesItsInnerException) {
  std::weak_ptr<const Exceptions::PipelineException> inner;
  {
    const QorCore::DataProcessingException e(QorDataStructs::QorCompressEncryptDataFailed,
                                             Exceptions::PipelineException("bad record size"));
    inner = e.GetInnerException();
    ASSERT_NE(e.GetInnerException(), nullptr);
    EXPECT_STREQ(e.GetInnerException()->what(), "bad record size");
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorCompressEncryptDataFailed);

    const auto copy = QorMisc::ToQorException(std::make_exception_ptr(e));
    const auto* captured = dynamic_cast<QorCore::DataProcessingException*>(copy.get());
    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(captured->GetInnerException(), e.GetInnerException());
    EXPECT_EQ(inner.use_count(), 2);
  }
  EXPECT_TRUE(inner.expired());

  const QorCore::DataProcessingException plain(QorDataStructs::QorCalculateDedupeKeysFailed);
  EXPECT_EQ(plain.GetInnerException(), nullptr);
}
