// The work on one datastore: where the metadata comes from, zombies, key
// checks, missing records and datastores, count limits, the write-back and
// the metadata cache.

#include "tests/support/LogCapture.h"
#include "server/refcount/tests/RefCountTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace RefCountInDatastoreTest {

using namespace QorRefCountTest;
using QorDataStructs::QorBadKey;
using QorDataStructs::QorDatastoreDoesNotExist;
using QorDataStructs::QorDatastoreZombie;
using QorDataStructs::QorInvalidOperation;
using QorDataStructs::QorNoError;
using QorDataStructs::QorNoRecord;
using QorMisc::StatisticsCounter;

// Ref counts are int32_t, so this is the highest count a record can hold; a record stored with it
// has no room for one more reference.
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// One batch mixes two datastores, and the codes come back in the order of the records passed in,
// not grouped by datastore. Record 1 of each datastore starts at 1 and drops to 0, so both would
// qualify for compaction by count alone; being the session's active datastore is what keeps the
// second one out of the queue.
TEST(RefCountInDatastoreTest, ZeroCountListsCommittedDatastoreForCompactionButNeverTheSessionsActiveOne) {
  RefCountEnvironment env({.DeferredCompaction = true});
  const auto session = RefCountSessionId(1);
  const QorDatastoreId committed = env.Store(10, {1, 3});
  auto active = env.AddActiveDatastore(session, {1, 2});
  const QorRecordId activeRecord = QorRecordId::ForDatastore(active->GetDatastoreId(), 1);

  EXPECT_EQ(env.Decrement({RecordOf(10, 1), activeRecord, RecordOf(10, 2)}, session),
            (std::vector<QorErrorCodes>{QorNoError, QorNoError, QorNoError}));

  // Record numbers start at 1, so record 1 is the first count given to Store: 1 - 1 = 0 here, and
  // 3 - 1 = 2 for record 2.
  EXPECT_EQ(env.StoredCount(RecordOf(10, 1)), 0);
  EXPECT_EQ(env.StoredCount(RecordOf(10, 2)), 2);
  EXPECT_EQ(RefCountEnvironment::ActiveCount(*active, 1), 0);
  // Only the committed datastore goes to compaction.
  EXPECT_EQ(env.compaction.queue->GetQueuedIds(), std::vector<uint64_t>{committed.ToUInt64()});
}

// The same record three times in one batch is three separate releases applied in order: 2 to 1, 1
// to 0, and the third finds 0 and is refused. The first two stand, so a refusal does not roll back
// the rest of the batch.
TEST(RefCountInDatastoreTest, ReleasesBeyondTheLastReferenceAreRefusedAndTheCountStaysZero) {
  RefCountEnvironment env({.DeferredCompaction = true});
  const QorDatastoreId datastore = env.Store(11, {2});
  const QorRecordId record = RecordOf(11, 1);
  QorTest::LogCapture logs;

  EXPECT_EQ(env.Decrement({record, record, record}),
            (std::vector<QorErrorCodes>{QorNoError, QorNoError, QorInvalidOperation}));

  EXPECT_EQ(env.StoredCount(record), 0);
  // The id is queued once, although the batch named the record twice more after its first release.
  EXPECT_EQ(env.compaction.queue->GetQueuedIds(), std::vector<uint64_t>{datastore.ToUInt64()});
  const auto refused = QorTest::LogCapture::Find(logs.Records(), "Refused to decrement ref count");
  ASSERT_EQ(refused.size(), 1u);
  // The log line carries the count found at the moment of refusal (0, after the two accepted
  // releases) and the references asked for (1), not the count the batch started with.
  EXPECT_NE(refused[0].text.find("Rec " + std::to_string(record.Record) + " count 0 refs 1, "), std::string::npos);
}

// Both ends of the range are tested with a neighbour that must still work: the full record 1 is
// refused while record 3 in the same batch goes from 4 to 5. An unchecked add at the maximum would
// overflow a signed integer, which is undefined behaviour in C++.
TEST(RefCountInDatastoreTest, CountsNeverPassInt32MaxNorDropBelowZero) {
  RefCountEnvironment env;
  const QorDatastoreId datastore = env.Store(12, {kInt32Max, 0, 4});

  // The last argument, true, turns the key check off, so a null key array is fine here and the
  // refusal can only come from the limit.
  EXPECT_EQ(env.Increment({RecordOf(12, 1), RecordOf(12, 3)}, nullptr, true),
            (std::vector<QorErrorCodes>{QorInvalidOperation, QorNoError}));
  EXPECT_EQ(env.Decrement({RecordOf(12, 2)}), std::vector<QorErrorCodes>{QorInvalidOperation});

  EXPECT_EQ(env.StoredCount(RecordOf(12, 1)), kInt32Max);
  EXPECT_EQ(env.StoredCount(RecordOf(12, 2)), 0);
  EXPECT_EQ(env.StoredCount(RecordOf(12, 3)), 5);
  // A refused release lists nothing for compaction.
  EXPECT_EQ(env.Compactions(datastore), 0u);
}

// A record marked corrupted no longer holds the data its key names: a
// key-checked increment (the write path's match of a dedupe cache answer,
// which may be stale) is refused with 2, so the data are stored anew rather
// than referenced where they cannot be read. An increment by id alone is the
// caller's own choice and stays.
TEST(RefCountInDatastoreTest, AKeyCheckedIncrementOfACorruptedRecordIsRefused) {
  RefCountEnvironment env;
  const auto session = RefCountSessionId(3);
  const QorDatastoreId datastore = env.Store(15, {1, 1});
  const std::vector<QorRecordId> records{RecordOf(15, 1), RecordOf(15, 2)};
  // The keys are the records' own, read before the mark is set. They match, so a refusal below
  // must come from the corruption mark and not from a key mismatch, which would answer QorBadKey.
  const std::vector<QorRecordKey> keys{env.Stored(records[0]).Key, env.Stored(records[1]).Key};
  env.service->MarkCorruptedRecords(datastore, {records[0]}, session);
  ASSERT_TRUE(env.Stored(records[0]).IsCorrupted());

  EXPECT_EQ(env.Increment(records, keys.data(), false, session),
            (std::vector<QorErrorCodes>{QorDataStructs::QorRecordCorrupted, QorNoError}));
  EXPECT_EQ(env.StoredCount(records[0]), 1);
  EXPECT_EQ(env.StoredCount(records[1]), 2);
  // Only the accepted increment counts as a reference added; the refused one leaves the counter
  // alone.
  EXPECT_EQ(env.compaction.Counter(StatisticsCounter::ReferencesAdded), 1u);

  // With the key check off the same corrupted record accepts the reference, and its count goes
  // from 1 to 2.
  EXPECT_EQ(env.Increment({records[0]}, nullptr, true, session), std::vector<QorErrorCodes>{QorNoError});
  EXPECT_EQ(env.StoredCount(records[0]), 2);
}

// A mismatch must refuse the increment, leave the count alone and raise both the global and the
// session's collision counter. The totals are followed through the whole test, so each later step
// relies on the numbers left by the one before.
TEST(RefCountInDatastoreTest, KeyMismatchInAnyByteIsRefusedAndCountedAsHashCollision) {
  RefCountEnvironment env;
  const auto session = RefCountSessionId(2);
  env.Store(13, {1});
  const QorRecordId record = RecordOf(13, 1);
  const QorRecordKey stored = env.Stored(record).Key;
  // The statistics are fetched anew on each call, so the lambda gives the current total and not a
  // snapshot from before the increments.
  auto sessionCollisions = [&] {
    return env.compaction.stats->GetWriteSessionStatService()->GetWriteSessionStats(session).HashCollisions;
  };

  uint64_t collisions = 0;
  // The chosen bytes cover the first and last byte on each side of the boundary at 32 as well as
  // one inside each part, so a comparison that stops early or skips a part fails for at least one
  // of them.
  for (size_t byte : {0u, 16u, 31u, 32u, 40u, 47u}) {
    QorRecordKey expected = stored;
    // Flipping a single bit is the smallest possible difference, and starting from a fresh copy of
    // the stored key each time keeps the mismatch to this one byte.
    expected.Bytes[byte] ^= 0x01;
    EXPECT_EQ(env.Increment({record}, &expected, false, session), std::vector<QorErrorCodes>{QorBadKey})
        << "byte " << byte;
    ++collisions;
    EXPECT_EQ(env.StoredCount(record), 1) << "byte " << byte;
    EXPECT_EQ(env.compaction.Counter(StatisticsCounter::HashCollisions), collisions);
    EXPECT_EQ(sessionCollisions(), collisions);
  }

  // Without the key check the same key is not compared.
  QorRecordKey mismatched = stored;
  mismatched.Bytes[47] ^= 0x01;
  // This accepted increment takes the count from 1 to 2 and adds no collision, although byte 47
  // differs.
  EXPECT_EQ(env.Increment({record}, &mismatched, true, session), std::vector<QorErrorCodes>{QorNoError});
  // A key without digests is compared on its dedupe-key bytes (32 to 47)
  // only: the record id may be a Redis cache's answer for another key.
  QorRecordKey withoutDigests{};
  std::copy(stored.Bytes.begin() + 32, stored.Bytes.end(), withoutDigests.Bytes.begin() + 32);
  QorRecordKey otherWithoutDigests = withoutDigests;
  otherWithoutDigests.Bytes[40] ^= 0x09;
  // Three increments of one record, each with its own key: the first and third are accepted and
  // the second is refused on byte 40, so a bad key in the middle does not stop the entries after
  // it.
  EXPECT_EQ(
      env.Increment({record, record, record},
                    std::vector<QorRecordKey>{withoutDigests, otherWithoutDigests, stored}.data(), false, session),
      (std::vector<QorErrorCodes>{QorNoError, QorDataStructs::QorBadKey, QorNoError}));
  ++collisions;

  // The count is 1 at the start, plus 1 without the check, plus 2 from the last batch, which gives
  // 4. Those three accepted increments are also the 3 references added, and the collisions are 6
  // from the loop plus 1.
  EXPECT_EQ(env.StoredCount(record), 4);
  EXPECT_EQ(sessionCollisions(), collisions);
  EXPECT_EQ(env.compaction.Counter(StatisticsCounter::ReferencesAdded), 3u);
}

// A missing record is an expected answer for a key-checked increment, so it is counted in
// MissingRecords and logged only while logs are being generated. Without the key check, and for a
// release, it is logged and not counted.
TEST(RefCountInDatastoreTest, MissingRecordsAnswerNoRecordAndAreLoggedUnlessTheWritePathChecksKeys) {
  struct Case {
    const char* name;
    bool decrement;
    bool withKeyCheck;
    bool generatingLogs;
    bool logged;
  };
  const Case cases[] = {
      {"increment with key check", false, true, false, false},
      {"increment with key check while logs are generated", false, true, true, true},
      {"increment without key check", false, false, false, true},
      {"decrement", true, false, false, true},
  };
  for (const Case& c : cases) {
    // A fresh environment for each case starts the counters and the stored count over, so the
    // expected values do not depend on the order of the table.
    RefCountEnvironment env({.GeneratingLogs = c.generatingLogs});
    env.Store(14, {3});
    const QorRecordId missing = RecordOf(14, 7);
    QorTest::LogCapture logs;
    // The key check is switched on by the flag, yet the key array is null in each case; the record
    // that exists is still accepted then, so a null array means there is no key to compare.
    const auto codes = c.decrement ? env.Decrement({RecordOf(14, 1), missing})
                                   : env.Increment({RecordOf(14, 1), missing}, nullptr, !c.withKeyCheck);
    EXPECT_EQ(codes, (std::vector<QorErrorCodes>{QorNoError, QorNoRecord})) << c.name;
    const auto lines = QorTest::LogCapture::Find(logs.Records(), "but it does not exist");
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << c.name;
    // EXPECT_EQ does not end the test, so the emptiness check keeps lines[0] from being read out
    // of bounds when the expected line was not found.
    if (c.logged && !lines.empty()) {
      EXPECT_NE(lines[0].text.find("Rec " + std::to_string(missing.Record) + " refs 1, "), std::string::npos);
    }
    EXPECT_EQ(env.compaction.Counter(StatisticsCounter::MissingRecords), c.withKeyCheck ? 1u : 0u) << c.name;
    // The record that exists is changed despite its missing neighbour: 3 becomes 2 on a release
    // and 4 on an increment.
    EXPECT_EQ(env.StoredCount(RecordOf(14, 1)), c.decrement ? 2 : 4) << c.name;
  }
}

// Nothing is stored under this id, so the failure belongs to the whole datastore, but the caller
// still gets one code for each record it passed.
TEST(RefCountInDatastoreTest, DatastoreWithoutFilesAnswers56ForEachRecord) {
  RefCountEnvironment env;
  {
    QorTest::LogCapture logs;
    EXPECT_EQ(env.Decrement({RecordOf(15, 1), RecordOf(15, 2)}),
              (std::vector<QorErrorCodes>{QorDatastoreDoesNotExist, QorDatastoreDoesNotExist}));
    // One line for two records: the failure is logged once for the datastore.
    EXPECT_EQ(QorTest::LogCapture::Find(logs.Records(), "Failed to update ref count in datastore").size(), 1u);
  }
  {
    // The write path's increments with keys are answered silently, and the
    // records are counted as missing.
    QorTest::LogCapture logs;
    EXPECT_EQ(env.Increment({RecordOf(15, 1), RecordOf(15, 2)}, nullptr, false),
              (std::vector<QorErrorCodes>{QorDatastoreDoesNotExist, QorDatastoreDoesNotExist}));
    EXPECT_TRUE(QorTest::LogCapture::Find(logs.Records(), "Failed to update ref count in datastore").empty());
    // The environment is shared with the block above, so a total of 2 also shows that the two
    // failed releases were not counted as missing.
    EXPECT_EQ(env.compaction.Counter(StatisticsCounter::MissingRecords), 2u);
  }
}

// The mark has to reach both storage and the cache. If the cached copy stayed unmarked, a later
// change starting from it could be applied to a zombie and written back without the mark.
TEST(RefCountInDatastoreTest, ZombieMarksTheStoredMetadataAndTheCacheAndIsNeverChangedAgain) {
  RefCountEnvironment env;
  const auto session = RefCountSessionId(3);
  const QorDatastoreId datastore = env.Store(16, {1, 1});
  const uint64_t id = datastore.ToUInt64();

  env.service->MakeZombieDatastore(datastore, QorDataStructs::QorRefCountLogFileCorrupted, session);

  std::vector<uint8_t> blob;
  {
    // The storage map is shared, so its mutex is held while the bytes are copied out; the checks
    // then work on the copy without the lock.
    std::lock_guard lock(env.compaction.factory->Storage().Mutex);
    blob = env.compaction.factory->Storage().Datastores.at(id).Metadata;
  }
  // The flag is at byte 24 and the 8-byte error code follows at 25 to 32, so at least 33 bytes are
  // needed. The test reads the raw bytes and thereby pins this stored layout: moving either field
  // breaks it.
  ASSERT_GE(blob.size(), 33u);
  EXPECT_EQ(blob[24], 1);
  uint64_t storedError = 0;
  // The code starts at the odd offset 25, so it is copied out with memcpy instead of being read
  // through a misaligned pointer.
  std::memcpy(&storedError, blob.data() + 25, sizeof(storedError));
  EXPECT_EQ(storedError, static_cast<uint64_t>(QorDataStructs::QorRefCountLogFileCorrupted));
  auto cached = env.compaction.Cache().Get(id);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->Header.IsZombie());

  QorTest::LogCapture logs;
  // Never reported as applied, never compacted although a release would
  // have taken the first record to zero.
  EXPECT_EQ(env.Decrement({RecordOf(16, 1), RecordOf(16, 2)}, session),
            (std::vector<QorErrorCodes>{QorDatastoreZombie, QorDatastoreZombie}));
  EXPECT_EQ(env.Increment({RecordOf(16, 2)}, nullptr, true, session), std::vector<QorErrorCodes>{QorDatastoreZombie});
  EXPECT_EQ(env.StoredCount(RecordOf(16, 1)), 1);
  EXPECT_EQ(env.StoredCount(RecordOf(16, 2)), 1);
  EXPECT_EQ(env.Compactions(datastore), 0u);
  const auto records = logs.Records();
  // Two lines for three refused records: each call logs the zombie once, however many of its
  // records it names.
  EXPECT_EQ(QorTest::LogCapture::Find(records, "is zombie because of error QorRefCountLogFileCorrupted(77)").size(),
            2u);
}

// Record 1 has a count of 0 and would normally be erased. The zombie mark overrides that, and the
// run ends as an ordinary one with nothing to erase and error 0, not as a failure.
TEST(RefCountInDatastoreTest, CompactionLeavesZombieRecordsWhateverTheirCounts) {
  RefCountEnvironment env;
  const QorDatastoreId datastore = env.Store(17, {0, 1});
  env.service->MakeZombieDatastore(datastore, QorDataStructs::QorDatastoreCorrupted, {});

  std::vector<QorCore::ErasedRecord> erased;
  bool notFound = false;
  uint32_t outcome = 0;
  uint64_t error = 0;
  env.service->CompactOrEvenDeleteDatastore(datastore.ToUInt64(), erased, notFound, outcome,
                                            QorRemoteCommon::WriteSession::None(), error);

  EXPECT_TRUE(erased.empty());
  EXPECT_EQ(outcome, QorCore::CompactionNothingToErase);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(env.compaction.factory->ReadStoredMetadata(datastore.ToUInt64())->RecordsStored.GetCount(), 2u);
}

// An active datastore keeps its metadata in the object itself, so the mark is looked for there. No
// cache entry may appear as a side effect.
TEST(RefCountInDatastoreTest, ZombieActiveDatastoreIsMarkedInMemoryAndLeavesTheCacheAlone) {
  RefCountEnvironment env;
  const auto session = RefCountSessionId(4);
  auto active = env.AddActiveDatastore(session, {1});
  const QorDatastoreId datastore = active->GetDatastoreId();

  env.service->MakeZombieDatastore(datastore, QorDataStructs::QorAzureStorageError, session);

  // The cast to a reference throws std::bad_cast if the object lacks this interface, so the test
  // fails there instead of going on with a null pointer.
  auto metadata = dynamic_cast<QorCore::IMutableDatastoreBase&>(*active).GetMetadata();
  EXPECT_TRUE(metadata->Header.IsZombie());
  EXPECT_EQ(static_cast<uint64_t>(metadata->Header.ZombieErrorCode), QorDataStructs::QorAzureStorageError);
  EXPECT_FALSE(env.compaction.Cache().Get(datastore.ToUInt64()));
  EXPECT_EQ(env.Increment({QorRecordId::ForDatastore(datastore, 1)}, nullptr, true, session),
            std::vector<QorErrorCodes>{QorDatastoreZombie});
  EXPECT_EQ(RefCountEnvironment::ActiveCount(*active, 1), 1);
}

// The exception leaves MakeZombieDatastore while it works under the datastore's write lock. The
// same id is then stored and incremented, which needs that lock, to show that the error path gave
// it up.
TEST(RefCountInDatastoreTest, ZombieOfAGoneDatastoreThrowsAfterReleasingTheLock) {
  RefCountEnvironment env;
  try {
    env.service->MakeZombieDatastore(DatastoreOf(18), QorDataStructs::QorDatastoreCorrupted, {});
    FAIL() << "no exception";
  } catch (const QorMisc::QorException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDatastoreDoesNotExist);
  }
  // The datastore's write lock is free again.
  env.Store(18, {1});
  EXPECT_EQ(env.Increment({RecordOf(18, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});
}

TEST(RefCountInDatastoreTest, CorruptedMarksSurviveALaterChangeFromTheCache) {
  RefCountEnvironment env;
  const QorDatastoreId datastore = env.Store(19, {1, 1});
  // The first change leaves the datastore's metadata in the cache.
  EXPECT_EQ(env.Increment({RecordOf(19, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});
  // The rest of the test depends on this entry: without a cached copy the later increment would
  // read storage and prove nothing about the cache.
  ASSERT_TRUE(env.compaction.Cache().Get(datastore.ToUInt64()));

  env.service->MarkCorruptedRecords(datastore, {RecordOf(19, 2)}, {});
  // This change may start from cached metadata. If MarkCorruptedRecords had left the older copy
  // there, the write-back would replace the stored record with one that has no mark.
  EXPECT_EQ(env.Increment({RecordOf(19, 2)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});

  EXPECT_TRUE(env.Stored(RecordOf(19, 2)).IsCorrupted());
  EXPECT_EQ(env.StoredCount(RecordOf(19, 2)), 2);
  EXPECT_EQ(env.StoredCount(RecordOf(19, 1)), 2);
}

// With 1 in storage and 5 in the cache, the result names its source: 5 + 1 = 6 when the cache was
// read, 1 + 1 = 2 when storage was. In both modes the cache must end with the value that was
// written.
TEST(RefCountInDatastoreTest, CacheIsReadInSingleInstanceModeOnlyAndUpdatedInBoth) {
  for (const bool singleInstance : {true, false}) {
    RefCountEnvironment env({.SingleInstance = singleInstance});
    const QorDatastoreId datastore = env.Store(20, {1});
    // A cached copy that differs from storage shows which one was used.
    auto cached = env.compaction.factory->ReadStoredMetadata(datastore.ToUInt64());
    cached->RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount = 5;
    env.compaction.Cache().Put(datastore.ToUInt64(), cached);

    EXPECT_EQ(env.Increment({RecordOf(20, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});

    const int32_t expected = singleInstance ? 6 : 2;
    EXPECT_EQ(env.StoredCount(RecordOf(20, 1)), expected) << singleInstance;
    auto now = env.compaction.Cache().Get(datastore.ToUInt64());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount, expected) << singleInstance;
    // The object handed out by the cache before was not changed in place.
    EXPECT_EQ(cached->RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount, 5) << singleInstance;
  }
}

// The first increment brings storage and cache to 2. The second fails while writing, so a 3 in
// either place would mean the change was published before the write succeeded.
TEST(RefCountInDatastoreTest, FailedWriteBackLeavesCacheAndCountsAsTheyWere) {
  RefCountEnvironment env;
  const QorDatastoreId datastore = env.Store(21, {1});
  EXPECT_EQ(env.Increment({RecordOf(21, 1)}, nullptr, true), std::vector<QorErrorCodes>{QorNoError});
  // The hook throws only for the write-back operation, so reading the metadata still works and the
  // failure comes after the new count was worked out.
  env.compaction.factory->SetBeforeOperation([](const std::string& operation, uint64_t) {
    if (operation == "UpdateRecordsMetadata") throw QorMisc::FilesystemException("disk gone");
  });

  EXPECT_EQ(env.Increment({RecordOf(21, 1)}, nullptr, true),
            std::vector<QorErrorCodes>{QorDataStructs::QorFilesystemError});

  env.compaction.factory->SetBeforeOperation(nullptr);
  EXPECT_EQ(env.StoredCount(RecordOf(21, 1)), 2);
  EXPECT_EQ(env.compaction.Cache().Get(datastore.ToUInt64())->RecordsStored.At(1).Get<QorRecordRawMetadata>().RefCount,
            2);
}

// A cache whose in-memory budget is below one datastore's metadata refuses
// it (std::logic_error) after the counts were written: the change stands and
// says so, or a caller's retry would apply it twice; and the cache hands out
// nothing older than what was written.
TEST(RefCountInDatastoreTest, ACacheThatRefusesTheChangedMetadataFailsNoChangeWhoseCountsWereWritten) {
  RefCountEnvironment env;
  const QorDatastoreId datastore = env.Store(23, {2, 2});
  QorMisc::DatastoreMetadataCacheConfiguration tiny;
  tiny.Capacity = 1000;
  // The byte budget is what refuses the entry; the capacity of 1000 entries is far from being
  // reached.
  tiny.MaxSizeBytes = 1;
  tiny.StoragePath = (env.compaction.directory / "cache").string();
  env.compaction.Cache().UpdateConfiguration(tiny);
  const auto session = RefCountSessionId(1);

  EXPECT_EQ(env.Increment({RecordOf(23, 1)}, nullptr, true, session), std::vector<QorErrorCodes>{QorNoError});
  EXPECT_EQ(env.StoredCount(RecordOf(23, 1)), 3);
  EXPECT_EQ(env.Decrement({RecordOf(23, 2)}, session), std::vector<QorErrorCodes>{QorNoError});
  EXPECT_EQ(env.StoredCount(RecordOf(23, 2)), 1);
  // An empty answer is required here: a copy kept from before these changes would still show 2 and
  // 2, while storage holds 3 and 1.
  EXPECT_EQ(env.compaction.Cache().Get(datastore.ToUInt64()), nullptr);
  // Each change started from what the one before it wrote.
  EXPECT_EQ(env.Increment({RecordOf(23, 1), RecordOf(23, 2)}, nullptr, true, RefCountSessionId(2)),
            (std::vector<QorErrorCodes>{QorNoError, QorNoError}));
  EXPECT_EQ(env.StoredCount(RecordOf(23, 1)), 4);
  EXPECT_EQ(env.StoredCount(RecordOf(23, 2)), 2);
}

// What the exception leaves unchanged is the outcome: the increment still answers QorNoError and
// the count still goes from 1 to 2. The work item is built by hand because the callback has to be
// set on it before it runs.
TEST(RefCountInDatastoreTest, ThrowingDatastoreCallbackIsLoggedAndChangesNothing) {
  RefCountEnvironment env;
  env.Store(22, {1});
  auto item = env.items.CreateIncrementRefCountInline(std::vector<QorRecordId>{RecordOf(22, 1)}.data(), 1, nullptr,
                                                      QorRemoteCommon::WriteSession::None(), true);
  item->DatastoreProcessedCallback = [](const QorDatastoreId&, const std::vector<QorRecordId>&,
                                        const std::vector<QorErrorCodes>&,
                                        const std::vector<int32_t>&) { throw std::runtime_error("callback broke"); };
  QorTest::LogCapture logs;

  EXPECT_EQ(env.Public().DoIncrementRefCountInlineWork(item)->FailedRecords, std::vector<QorErrorCodes>{QorNoError});

  EXPECT_EQ(env.StoredCount(RecordOf(22, 1)), 2);
  EXPECT_EQ(QorTest::LogCapture::Find(logs.Records(), "Datastore processed callback failed for DS").size(), 1u);
}

}  // namespace RefCountInDatastoreTest
