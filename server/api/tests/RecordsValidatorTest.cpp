// ValidateRecords through the workflow facade over fakes that answer reads
// and checksum checks per record: refused batches, read failures kept apart
// from damage, repeated ids, ugly records, the bytes the checks walk, and
// marking failures.

#include "server/api/tests/WorkflowTestServices.h"
#include "server/api/workflow/WorkflowExecutionService.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/LogCapture.h"
#include "server/pipeline/processing/IDataProcessingService.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/workitems/DeleteKeys.h"
#include "server/workitems/ReadRecordsData.h"
#include "server/workitems/ValidateChecksums.h"
#include "tests/fakes/FakeDedupeCacheService.h"
#include "server/api/tests/ServiceContextBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace RecordsValidatorTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using testing::HasSubstr;

// A record's key carries its datastore number and index, so that the
// checksum fake can tell the records apart by key.
QorDataStructs::QorRecordKey ValidatorKey(QorRecordId id, uint8_t entry = 0) {
  // The key starts from its default and gets four bytes set; the checksum fake looks up the first
  // three, so those alone tell entries apart.
  QorDataStructs::QorRecordKey key;
  // Datastore number and index are cut to their low eight bits, so datastore 257 would share a key
  // with datastore 1. Ids in these tests have to stay below 256 in both.
  key.Bytes[0] = static_cast<uint8_t>(id.GetDatastoreNumber());
  key.Bytes[1] = static_cast<uint8_t>(id.GetRecordIndex());
  // 0 is the record's own key and 1 to 4 are an ugly record's entries. Entry 3 of record 2 in
  // datastore 1 starts with the bytes 1, 2, 3, which is how Damaged names it.
  key.Bytes[2] = entry;
  key.Bytes[47] = 1;
  return key;
}

// Reads: every id answers its code from ReadFailures, else a record whose
// key is ValidatorKey. Counts the reads.
class ValidatorReading final : public QorCore::IDataReadingService {
 public:
  // Looked up by the id's whole Record value, so an id repeated in a batch fails at each of its
  // positions.
  std::map<uint64_t, QorErrorCodes> ReadFailures;
  // Goes up once per batch in Fill, however many records it asks for and even if they all fail.
  int Reads = 0;
  // Bytes each record read holds, packed into the caller's buffer as the
  // reading service packs them, every byte its record's index.
  uint32_t StoredSize = 0;
  // The size each of an ugly record's four entries claims.
  uint32_t UglyEntryClaims = 0;

  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>) override {
    // Throwing, where an empty result could pass unnoticed, makes an unexpected call show up in
    // the test.
    throw QorMisc::InvalidOperationException("not used");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>) override {
    throw QorMisc::InvalidOperationException("not used");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData> item) override {
    auto result =
        std::make_shared<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>();
    // Normal and ugly reads share Fill and differ in how one record's metadata is made, so that
    // step is handed in as a function.
    Fill(*item, *result, [](QorRecordId id, QorDataStructs::QorRecordRawMetadata& raw) { raw.Key = ValidatorKey(id); });
    return result;
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData> item) override {
    auto result = std::make_shared<
        QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>();
    Fill(*item, *result, [this](QorRecordId id, QorDataStructs::QorUglyRecordRawMetadata& raw) {
      // The record's own key uses entry 0, which keeps it distinct from the keys of its four
      // entries below.
      raw.Key = ValidatorKey(id);
      // Four entries of 61 bytes from offset 69, each starting with its key,
      // its size at byte 57.
      auto* entries = reinterpret_cast<uint8_t*>(&raw) + 69;
      // Entry e starts at byte 69 + 61 * e of the metadata: 69, 130, 191 and 252. Its four-byte
      // size starts 57 bytes further on, at 126, 187, 248 and 309, and ends the entry.
      for (uint8_t e = 0; e < 4; ++e) {
        const auto key = ValidatorKey(id, static_cast<uint8_t>(e + 1));
        // Copied bytewise because the entries are packed: the sizes at 187 and 309, for one, are
        // not aligned for a direct 32-bit store.
        std::memcpy(entries + e * 61, key.Bytes.data(), key.Bytes.size());
        std::memcpy(entries + e * 61 + 57, &UglyEntryClaims, sizeof(UglyEntryClaims));
      }
    });
    return result;
  }

 private:
  // Answers each requested id at its own position in RawMetadata and Errors, while the data of the
  // successful reads is packed without gaps. With StoredSize 40 and the second of three ids
  // failing, the third record's bytes start at offset 40, not 80, though its metadata is still at
  // index 2.
  template <typename Result, typename MakeRaw>
  void Fill(const QorCore::ExecutionQueueItems::ReadRecordsData& item, Result& result, MakeRaw makeRaw) {
    ++Reads;
    result.RawMetadata.resize(item.Count);
    // Each position starts as a success; the loop overwrites those listed in ReadFailures.
    result.Errors.assign(item.Count, QorDataStructs::QorNoError);
    uint64_t filled = 0;
    for (uint64_t i = 0; i < item.Count; ++i) {
      const auto failing = ReadFailures.find(item.RecordIds[i].Record);
      if (failing != ReadFailures.end()) {
        result.Errors[i] = failing->second;
        // Skipping the rest leaves the failed record's metadata at its default and does not
        // advance filled, so the next readable record follows the previous one directly.
        continue;
      }
      makeRaw(item.RecordIds[i], result.RawMetadata[i]);
      // Set here for both kinds of record. For an ugly one this is what was really read, and it
      // may differ from the sizes its entries claim.
      result.RawMetadata[i].DataSize = StoredSize;
      // The caller's buffer must have room for StoredSize bytes per readable record. Filling with
      // the index makes the origin of every byte visible: record 3 leaves a run of 3s.
      std::memset(item.DataBuffer + filled, item.RecordIds[i].GetRecordIndex(), StoredSize);
      filled += StoredSize;
    }
  }
};

// Checksums: an entry whose key is in Damaged answers its code.
class ValidatorChecksums final : public QorCore::IDataProcessingService {
 public:
  // The three bytes are datastore number, record index and entry, as ValidatorKey writes them: {2,
  // 1, 0} is normal record 1 of datastore 2.
  std::map<std::array<uint8_t, 3>, QorErrorCodes> Damaged;
  // Counts calls, while EntriesChecked adds up the entries over all calls; neither is reset
  // between calls within a test.
  int Validations = 0;
  size_t EntriesChecked = 0;
  // The stored bytes the last check walked: the entries' sizes back to back,
  // within room for its count of records, as the record library walks them.
  std::vector<uint8_t> Walked;

  std::shared_ptr<QorCore::ExecutionQueueItems::CalculateDedupeKeysResult> CalculateDedupeKeys(
      std::shared_ptr<QorCore::ExecutionQueueItems::CalculateDedupeKeys>) override {
    throw QorMisc::InvalidOperationException("not used");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::CompressEncryptDataResult> CompressEncryptData(
      std::shared_ptr<QorCore::ExecutionQueueItems::CompressEncryptData>) override {
    throw QorMisc::InvalidOperationException("not used");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DecompressDecryptDataResult> DecompressDecryptData(
      std::shared_ptr<QorCore::ExecutionQueueItems::DecompressDecryptData>) override {
    throw QorMisc::InvalidOperationException("not used");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ValidateChecksumsResult> ValidateChecksums(
      std::shared_ptr<QorCore::ExecutionQueueItems::ValidateChecksums> item) override {
    ++Validations;
    EntriesChecked += item->Metadata.size();
    // Adds up the sizes the entries claim, without asking whether that many bytes were read; that
    // difference is what the ugly record test looks at.
    uint64_t walked = 0;
    for (const auto& entry : item->Metadata) {
      // Stops before the first entry that would run past the buffer the item describes, so the
      // copy below stays inside it. Four entries of 64 bytes need room for 256; were less offered,
      // Walked would come out shorter and the test expecting 256 bytes would fail.
      if (walked + entry.DataSize > item->Count * item->RecordSize) break;
      walked += entry.DataSize;
    }
    // Replaces what an earlier call left, and copies the bytes so that a test can compare them
    // after the validation has returned.
    Walked.assign(item->ProcessedData, item->ProcessedData + walked);
    auto result = std::make_shared<QorCore::ExecutionQueueItems::ValidateChecksumsResult>();
    // Goes over all entries again, including any the walk did not reach, so Errors has one code
    // per entry in the order of Metadata.
    for (const auto& entry : item->Metadata) {
      const auto damaged = Damaged.find({entry.Key.Bytes[0], entry.Key.Bytes[1], entry.Key.Bytes[2]});
      result->Errors.push_back(damaged == Damaged.end() ? QorDataStructs::QorNoError : damaged->second);
    }
    return result;
  }
};

// Marking: records every datastore's list; datastores in Failing throw.
class ValidatorMarking final : public QorCore::IRefCountInlineProcessingServiceInternal {
 public:
  // Read without the lock, so a test has to fill it before it starts a validation.
  std::set<uint32_t> Failing;

  // Returns a copy taken under the lock, so the caller can compare it while holding nothing.
  std::map<uint32_t, std::vector<QorRecordId>> Marked() {
    std::lock_guard lock(mutex_);
    return marked_;
  }

  void MarkCorruptedRecords(const QorDataStructs::QorDatastoreId& datastore, const std::vector<QorRecordId>& ids,
                            const boost::uuids::uuid&) override {
    const uint32_t number = datastore.DatastoreNumber;
    // Thrown before the list is touched, so a failing datastore has no entry at all in Marked().
    if (Failing.count(number) != 0) throw QorMisc::InvalidOperationException("disk gone");
    std::lock_guard lock(mutex_);
    auto& list = marked_[number];
    // Appends without dropping repeats: a record marked twice would be listed twice, which lets a
    // test prove that it was marked once.
    list.insert(list.end(), ids.begin(), ids.end());
  }
  void MakeZombieDatastore(const QorDataStructs::QorDatastoreId&, QorErrorCodes, const boost::uuids::uuid&) override {
    throw QorMisc::InvalidOperationException("not used");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineResult> IncrementRefCountInline(
      const QorRecordId*, uint64_t, const boost::uuids::uuid&) override {
    throw QorMisc::InvalidOperationException("not used");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInlineResult> DecrementRefCountInline(
      const QorRecordId*, uint64_t, const boost::uuids::uuid&) override {
    throw QorMisc::InvalidOperationException("not used");
  }
  std::vector<QorErrorCodes> ChangeRefCountInlineRecorded(const QorRecordId*, uint64_t, bool, const boost::uuids::uuid&,
                                                          const QorCore::RefCountLogApplySteps&) override {
    throw QorMisc::InvalidOperationException("not used");
  }
  void RestoreCounts(const QorDataStructs::QorDatastoreId&, const std::vector<std::pair<uint16_t, int32_t>>&,
                     const boost::uuids::uuid&, const std::function<void()>&) override {
    throw QorMisc::InvalidOperationException("not used");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInlineResult> DoDecrementRefCountInlineWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInline>) override {
    throw QorMisc::InvalidOperationException("not used");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineResult> DoIncrementRefCountInlineWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInline>) override {
    throw QorMisc::InvalidOperationException("not used");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogServiceResult>
  DoIncrementRefCountInlineFromLogServiceWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogService>) override {
    throw QorMisc::InvalidOperationException("not used");
  }

 private:
  // Guards marked_, so that datastores can be marked from different threads.
  std::mutex mutex_;
  std::map<uint32_t, std::vector<QorRecordId>> marked_;
};

// The dedupe cache, keeping the ids whose keys were deleted.
class ValidatorCache final : public QorTest::FakeDedupeCacheService {
 public:
  // Keeps the ids in order and with repeats, over all calls of a test.
  std::vector<QorRecordId> DeletedIds;
  std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeysResult> DoDeleteKeysWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeys> item) override {
    // The ids have to be copied before the item is moved into the base class call, which leaves
    // this pointer null.
    DeletedIds.insert(DeletedIds.end(), item->RecordIds.begin(), item->RecordIds.end());
    return FakeDedupeCacheService::DoDeleteKeysWork(std::move(item));
  }
};

// Puts the workflow facade over the four fakes. A test sets the fakes' fields, calls Validate,
// then looks at the returned codes and at what the fakes recorded. The fixture keeps its own typed
// pointers to the fakes because those fields are not part of the service interfaces.
class RecordsValidatorTest : public testing::Test {
 protected:
  void SetUp() override {
    // Taken before any service is built and given back last in TearDown, so the pool outlives
    // everything that might run work on it.
    QorMisc::Concurrency::AcquireGlobalThreadPool(4);
    QorTest::ServiceContextBuilder build(services_);
    build.JsonConfiguration("{}");
    build.WorkItems();
    // The fakes must be in place before wiring_ reads the services at the end of SetUp; one set
    // later would not be among those the facade was built from.
    services_.DataReadingService = reading_;
    services_.DataProcessingService = checksums_;
    services_.RefCountInlineProcessingService = marking_;
    services_.DedupeCacheService = cache_;
    facade_ = std::make_unique<QorCore::WorkflowExecutionService>(wiring_.From(services_));
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the facade goes before the services it was built from, and the pool
    // after both.
    facade_.reset();
    services_.Reset();
    QorMisc::Concurrency::ReleaseGlobalThreadPool();
  }

  // Returns the code of the batch as a whole; the codes of the single records come back in errors.
  // The two are separate: a batch with damaged or unreadable records still returns QorNoError.
  QorErrorCodes Validate(const std::vector<QorRecordId>& ids, std::vector<QorErrorCodes>& errors) {
    QorErrorCodes code = QorDataStructs::QorNoError;
    const uint8_t parameters[32] = {};
    // 64 is the record size in bytes. The 40 bytes a test stores per record fit within it.
    facade_->ValidateRecords(ids.data(), ids.size(), 64, QorRemoteCommon::WriteSession::None(), parameters, &code,
                             errors);
    return code;
  }

  // Only datastore, index and type vary, so two ids with the same three values are the same
  // record.
  static QorRecordId Id(uint32_t datastore, uint16_t index, uint8_t type = QorDataStructs::NormalRecordType) {
    return QorRecordId::Make(0, 0, datastore, index, type);
  }

  QorCore::ServiceContext services_;
  // Has to outlive facade_, which is built from what it returns; TearDown resets the facade while
  // this member still exists.
  QorApiTest::WorkflowTestServices wiring_;
  // Each test gets a new fixture and with it new fakes, so counters and lists start empty.
  std::shared_ptr<ValidatorReading> reading_ = std::make_shared<ValidatorReading>();
  std::shared_ptr<ValidatorChecksums> checksums_ = std::make_shared<ValidatorChecksums>();
  std::shared_ptr<ValidatorMarking> marking_ = std::make_shared<ValidatorMarking>();
  std::shared_ptr<ValidatorCache> cache_ = std::make_shared<ValidatorCache>();
  std::unique_ptr<QorCore::WorkflowExecutionService> facade_;
};

// One bad id spoils the batch: the expected code stands at every position, also at those of the
// good ids.
TEST_F(RecordsValidatorTest, BatchesRefusedAsAWholeReadNothing) {
  struct Case {
    const char* Name;
    std::vector<QorRecordId> Ids;
    QorErrorCodes Code;
    const char* Message;
  };
  // The empty id is tried at both ends, so looking at just one of them would not pass. The two ids
  // of type 3 agree with each other, which takes them past the mixed-type refusal to the
  // assertion.
  const std::vector<Case> cases = {
      {"empty id first", {QorRecordId{}, Id(1, 1)}, QorDataStructs::QorInvalidParameter, "recordIds"},
      {"empty id last", {Id(1, 1), Id(1, 2), QorRecordId{}}, QorDataStructs::QorInvalidParameter, "recordIds"},
      {"mixed types",
       {Id(1, 1), Id(1, 2, QorDataStructs::UglyRecordType)},
       QorDataStructs::QorInvalidOperation,
       "All records should be of the same type"},
      {"type 3", {Id(1, 1, 3), Id(1, 2, 3)}, QorDataStructs::QorAssertionFailed, "Assertion failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new capture for each case, so a message logged by an earlier one cannot satisfy the check.
    QorTest::LogCapture capture;
    // The cases share one reading fake, so its count starts again for each.
    reading_->Reads = 0;
    std::vector<QorErrorCodes> errors;
    EXPECT_EQ(Validate(c.Ids, errors), c.Code);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(c.Ids.size(), c.Code));
    EXPECT_EQ(checksums_->Validations, 0);
    // For the unknown type only the code, the message and the absence of checksum checks are
    // pinned down, not whether a read was made.
    if (c.Code != QorDataStructs::QorAssertionFailed) {
      EXPECT_EQ(reading_->Reads, 0);
    }
    std::string logged;
    for (const auto& record : capture.Records()) logged += record.text;
    EXPECT_THAT(logged, HasSubstr(c.Message));
  }
  // Checked once after the loop, as both lists add up over all the cases.
  EXPECT_TRUE(cache_->DeletedIds.empty());
  EXPECT_TRUE(marking_->Marked().empty());
}

// A batch of no records has nothing to read or check: it succeeds as it is,
// rather than failing an internal assertion on the record type none of its
// ids gave it.
TEST_F(RecordsValidatorTest, AnEmptyBatchSucceedsWithoutReadingAnything) {
  QorTest::LogCapture capture;
  // Starts with two stale codes, so the check below shows that the call fits the list to the batch
  // and does not leave old content behind.
  std::vector<QorErrorCodes> errors(2, QorDataStructs::QorGenericError);
  EXPECT_EQ(Validate({}, errors), QorDataStructs::QorNoError);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(reading_->Reads, 0);
  EXPECT_EQ(checksums_->Validations, 0);
  std::string logged;
  for (const auto& record : capture.Records()) logged += record.text;
  // Any log text at all fails this, so an error that was caught, logged and turned into success
  // would be noticed.
  EXPECT_EQ(logged, "");
}

TEST_F(RecordsValidatorTest, ReadFailuresAreReportedAndNeverTakenForDamage) {
  const QorRecordId good = Id(1, 1), unreadable = Id(1, 2), damaged = Id(2, 1), other = Id(3, 1);
  reading_->ReadFailures[unreadable.Record] = QorDataStructs::QorNoRecord;
  // Normal records are checked under entry 0. The damage is set up already for the first call,
  // whose batch does not contain this record.
  checksums_->Damaged[{2, 1, 0}] = QorDataStructs::QorRecordCorrupted;

  // Nothing could be read: the read codes, nothing validated or deleted.
  reading_->ReadFailures[other.Record] = QorDataStructs::QorDatastoreDoesNotExist;
  std::vector<QorErrorCodes> errors;
  // The repeated id stands on both sides of another failure, so its code has to reach positions 0
  // and 2 without disturbing position 1.
  EXPECT_EQ(Validate({unreadable, other, unreadable}, errors), QorDataStructs::QorNoError);
  EXPECT_EQ(errors, (std::vector<QorErrorCodes>{QorDataStructs::QorNoRecord, QorDataStructs::QorDatastoreDoesNotExist,
                                                QorDataStructs::QorNoRecord}));
  EXPECT_EQ(checksums_->Validations, 0);

  // A damaged record twice: both positions carry its code, its key goes and
  // it is marked once; the unreadable one keeps its key.
  EXPECT_EQ(Validate({good, unreadable, damaged, damaged}, errors), QorDataStructs::QorNoError);
  EXPECT_EQ(errors,
            (std::vector<QorErrorCodes>{QorDataStructs::QorNoError, QorDataStructs::QorNoRecord,
                                        QorDataStructs::QorRecordCorrupted, QorDataStructs::QorRecordCorrupted}));
  // The comparison is exact: one deletion over both calls, although the damaged id was passed
  // twice, and none for the unreadable record.
  EXPECT_EQ(cache_->DeletedIds, std::vector<QorRecordId>{damaged});
  EXPECT_EQ(marking_->Marked(), (std::map<uint32_t, std::vector<QorRecordId>>{{2, {damaged}}}));
}

// Entries 1 and 2 of the damaged record pass while 3 and 4 fail with different codes, so the
// result shows which one was taken: that of entry 3.
TEST_F(RecordsValidatorTest, AnUglyRecordTakesItsFirstFailingEntry) {
  const QorRecordId clean = Id(1, 1, QorDataStructs::UglyRecordType);
  const QorRecordId damaged = Id(1, 2, QorDataStructs::UglyRecordType);
  checksums_->Damaged[{1, 2, 3}] = QorDataStructs::QorPipelineChecksumMismatch;
  checksums_->Damaged[{1, 2, 4}] = QorDataStructs::QorRecordCorrupted;
  std::vector<QorErrorCodes> errors;
  EXPECT_EQ(Validate({clean, damaged}, errors), QorDataStructs::QorNoError);
  EXPECT_EQ(errors,
            (std::vector<QorErrorCodes>{QorDataStructs::QorNoError, QorDataStructs::QorPipelineChecksumMismatch}));
  // Two records of four entries each: the check goes on to every entry of both.
  EXPECT_EQ(checksums_->EntriesChecked, 8u);
  // The record's code here is a checksum mismatch and not QorRecordCorrupted, and its key is
  // deleted all the same.
  EXPECT_EQ(cache_->DeletedIds, std::vector<QorRecordId>{damaged});
}

TEST_F(RecordsValidatorTest, TheChecksumsWalkTheBytesReadAndZerosWhereEntriesClaimMore) {
  // Normal records: each entry is what was read, so the check walks exactly
  // the bytes read, back to back, past an unreadable record.
  reading_->StoredSize = 40;
  // The unreadable record sits between two readable ones, where a gap left for it in the buffer
  // would show.
  reading_->ReadFailures[Id(1, 2).Record] = QorDataStructs::QorNoRecord;
  std::vector<QorErrorCodes> errors;
  EXPECT_EQ(Validate({Id(1, 1), Id(1, 2), Id(1, 3)}, errors), QorDataStructs::QorNoError);
  // Forty 1s from record 1 followed directly by forty 3s from record 3, 80 bytes in all.
  std::vector<uint8_t> expected(40, 1);
  expected.insert(expected.end(), 40, 3);
  EXPECT_EQ(checksums_->Walked, expected);

  // An ugly record whose four entries claim 64 bytes each, of which 40 were
  // read into room for one 64-byte record: the check walks the bytes read,
  // then zeros, inside the buffer, and never what the memory held before.
  reading_->UglyEntryClaims = 64;
  EXPECT_EQ(Validate({Id(2, 5, QorDataStructs::UglyRecordType)}, errors), QorDataStructs::QorNoError);
  // StoredSize is still 40, so the record's index 5 fills 40 bytes; the claims come to 4 * 64 =
  // 256, which leaves 216 bytes that must be zero.
  expected.assign(40, 5);
  expected.resize(4 * 64, 0);
  EXPECT_EQ(checksums_->Walked, expected);
}

TEST_F(RecordsValidatorTest, AFailedMarkingIsLoggedAndTheOtherDatastoresAreMarked) {
  QorTest::LogCapture capture;
  checksums_->Damaged[{1, 1, 0}] = QorDataStructs::QorRecordCorrupted;
  checksums_->Damaged[{2, 1, 0}] = QorDataStructs::QorRecordCorrupted;
  // Datastore 1 throws while datastore 2 works, so the test fails if the first error ends the
  // marking.
  marking_->Failing.insert(1);
  std::vector<QorErrorCodes> errors;
  EXPECT_EQ(Validate({Id(1, 1), Id(2, 1)}, errors), QorDataStructs::QorNoError);
  // The failed marking changes neither the batch's code nor the record's: both records are still
  // reported as corrupted.
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorRecordCorrupted));
  EXPECT_EQ(marking_->Marked(), (std::map<uint32_t, std::vector<QorRecordId>>{{2, {Id(2, 1)}}}));
  // The message carries the whole datastore id as one number, so the expected text is built from
  // the id and not from the datastore number 1.
  const std::string datastore = std::to_string(Id(1, 1).GetDatastoreId().ToUInt64());
  bool logged = false;
  for (const auto& record : capture.Records()) {
    // Both texts must be in the same log record; finding them in two separate ones does not count.
    logged |= record.text.find("Failed to mark corrupted errors in DS " + datastore) != std::string::npos &&
              record.text.find("disk gone") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace RecordsValidatorTestNames
