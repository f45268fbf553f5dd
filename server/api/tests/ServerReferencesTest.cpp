// Deduplicated writes, reference changes and record validation through the
// storage API of a real in-process server, with records processed as a
// client processes them.

#include "server/api/server/QorServer.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/DataFolderLock.h"
#include "plugins/common/SQLiteDatastoreCompactionQueue.h"
#include "server/host/DefaultConfiguration.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace ServerReferencesTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

const QorRemoteCommon::WriteSession kReferencesSession =
    QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1}});

std::vector<QorRecordId> WriteDeduplicated(QorApi::IStorageApi& server, const ProcessedBatch& batch) {
  std::vector<QorRecordId> ids;
  std::vector<QorErrorCodes> errors;
  EXPECT_EQ(server.WriteRawRecords(kReferencesSession, batch.Data.data(), batch.Metadata.data(), nullptr, ids,
                                   batch.Count(), static_cast<uint32_t>(batch.Data.size()), 1, errors,
                                   batch.RecordSize),
            0u);
  for (const auto code : errors) EXPECT_TRUE(code == 0 || code == QorDataStructs::QorRecordInPendingCache) << code;
  return ids;
}

std::vector<int32_t> RefCounts(QorApi::IStorageApi& server, const std::vector<QorRecordId>& ids) {
  std::vector<QorDataStructs::QorRecordRawMetadata> raw;
  std::vector<QorErrorCodes> errors;
  EXPECT_EQ(server.ReadMetadata(ids.data(), raw, ids.size(), kReferencesSession, errors), 0u);
  std::vector<int32_t> counts;
  for (const auto& entry : raw) counts.push_back(int32_t{entry.RefCount});
  return counts;
}

void FlushSession(QorApi::IStorageApi& server) {
  QorDataStructs::WriteSessionStats statistics;
  ASSERT_EQ(server.Flush(kReferencesSession, statistics, 1), 0u);
}

TEST(ServerReferencesTest, DuplicatesBecomeReferencesThatComeAndGo) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const ProcessedBatch first = MakeProcessedRecords({1, 2, 3, 4}, 8192);
  const auto ids = WriteDeduplicated(*server.Get(), first);
  FlushSession(*server.Get());

  // Three known records and a new one: the known ones are not stored again.
  const ProcessedBatch second = MakeProcessedRecords({1, 2, 3, 5}, 8192);
  const auto again = WriteDeduplicated(*server.Get(), second);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(std::vector<QorRecordId>(again.begin(), again.begin() + 3),
            std::vector<QorRecordId>(ids.begin(), ids.begin() + 3));
  EXPECT_NE(again[3], ids[3]);
  FlushSession(*server.Get());
  EXPECT_EQ(RefCounts(*server.Get(), ids), (std::vector<int32_t>{2, 2, 2, 1}));

  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(server->IncrementRefs(ids.data(), first.Keys.data(), 2, kReferencesSession, errors), 0u);
  ASSERT_EQ(server->IncrementRefs(ids.data() + 2, nullptr, 1, kReferencesSession, errors), 0u);
  std::vector<QorRecordId> matched;
  ASSERT_EQ(server->MatchKeysIncrementRefs(first.Keys.data() + 3, matched, 1, kReferencesSession, errors), 0u);
  EXPECT_EQ(matched.front(), ids[3]);
  EXPECT_EQ(RefCounts(*server.Get(), ids), (std::vector<int32_t>{3, 3, 3, 2}));

  ASSERT_EQ(server->DeleteRecords(ids.data(), ids.size(), kReferencesSession, errors), 0u);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(4, QorDataStructs::QorNoError));
  EXPECT_EQ(RefCounts(*server.Get(), ids), (std::vector<int32_t>{2, 2, 2, 1}));
}

// A record its own session releases before the datastore holding it has
// committed reaches 0 where no compaction may go yet; once committed, the
// datastore must be compacted like any other whose count fell to 0, or the
// record's space is never given back. With inline and deferred compaction.
TEST(ServerReferencesTest, ARecordReleasedBeforeItsDatastoreCommitsIsErasedAfterTheCommit) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred compaction" : "inline compaction");
    ServerDirectory directory([deferred](QorMisc::XmlServiceConfiguration& configuration) {
      configuration.SetDeferredDatastoreCompactionEnabled(deferred);
    });
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    const ProcessedBatch batch = MakeProcessedRecords({31, 32}, 4096);
    const auto ids = WriteDeduplicated(*server.Get(), batch);
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_EQ(ids[0].GetDatastoreId(), ids[1].GetDatastoreId());

    std::vector<QorErrorCodes> errors;
    ASSERT_EQ(server->DeleteRecords(ids.data(), 1, kReferencesSession, errors), 0u);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
    FlushSession(*server.Get());
    EXPECT_EQ(server->ForceCompaction(), 0u);

    std::vector<QorDataStructs::QorRecordRawMetadata> raw;
    server->ReadMetadata(ids.data(), raw, 2, kReferencesSession, errors);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], QorDataStructs::QorNoRecord);
    EXPECT_EQ(errors[1], QorDataStructs::QorNoError);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(int32_t{raw[1].RefCount}, 1);
  }
}

// A compaction makes the dedupe cache forget the keys of the records it
// erases, but a cache file persisted before it comes back after a crash and
// names them again. A write of the same data must then store it anew, not
// reference what is gone: every id it answers reads back its data and holds
// the references it was given. With references added inline and through
// ref-count logs; a record erased from a datastore that stays, and one whose
// datastore went with it.
TEST(ServerReferencesTest, KeysOfErasedRecordsInAnOlderCacheFileAreNotHandedOut) {
  constexpr uint32_t kRecordSize = 4096;
  for (const bool logs : {false, true}) {
    SCOPED_TRACE(logs ? "ref-count logs" : "inline references");
    ServerDirectory directory([logs](QorMisc::XmlServiceConfiguration& configuration) {
      configuration.SetGeneratingRefCountLogsEnabled(logs);
    });
    const auto cacheFile = directory.Root() / "dedupe-cache" / "qordedupecache.bin";
    const auto olderCacheFile = directory.Root() / "older-dedupe-cache.bin";
    std::vector<QorRecordId> first;
    {
      RunningServer server(directory);
      ASSERT_TRUE(server.Started());
      first = WriteDeduplicated(*server.Get(), MakeProcessedRecords({41, 42}, kRecordSize));
      FlushSession(*server.Get());
      const auto alone = WriteDeduplicated(*server.Get(), MakeProcessedRecords({43}, kRecordSize));
      FlushSession(*server.Get());
      ASSERT_EQ(first.size(), 2u);
      ASSERT_EQ(alone.size(), 1u);
      first.push_back(alone[0]);
      ASSERT_NE(first[0].GetDatastoreId(), first[2].GetDatastoreId());
      ASSERT_EQ(server->PersistDedupeCache(), 0u);
      std::filesystem::copy_file(cacheFile, olderCacheFile);

      std::vector<QorErrorCodes> errors;
      const std::vector<QorRecordId> released = {first[0], first[2]};
      ASSERT_EQ(server->DeleteRecords(released.data(), released.size(), kReferencesSession, errors), 0u);
      ASSERT_EQ(server->ForceCompaction(), 0u);
      std::vector<QorDataStructs::QorRecordRawMetadata> raw;
      server->ReadMetadata(first.data(), raw, first.size(), kReferencesSession, errors);
      ASSERT_EQ(errors.size(), 3u);
      ASSERT_EQ(errors[0], QorDataStructs::QorNoRecord);
      ASSERT_EQ(errors[1], QorDataStructs::QorNoError);
      ASSERT_NE(errors[2], QorDataStructs::QorNoError);
    }
    // What a crash before the next persist leaves behind.
    std::filesystem::copy_file(olderCacheFile, cacheFile, std::filesystem::copy_options::overwrite_existing);

    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    const ProcessedBatch batch = MakeProcessedRecords({41, 42, 43}, kRecordSize);
    // The cache does name the erased records again.
    std::vector<QorRecordId> stale;
    std::vector<QorErrorCodes> found;
    ASSERT_EQ(server->MatchKeys(batch.Keys.data(), stale, batch.Count(), kReferencesSession, found), 0u);
    ASSERT_EQ(stale, first);
    const auto again = WriteDeduplicated(*server.Get(), batch);
    FlushSession(*server.Get());
    ASSERT_EQ(again.size(), 3u);
    EXPECT_NE(again[0], first[0]);
    EXPECT_EQ(again[1], first[1]);
    EXPECT_EQ(RefCounts(*server.Get(), again), (std::vector<int32_t>{1, 2, 1}));

    std::vector<uint8_t> data(3 * kRecordSize);
    std::vector<QorDataStructs::QorRecordMetadata> metadata;
    std::vector<QorErrorCodes> errors;
    uint64_t bytes = 0;
    ASSERT_EQ(
        server->ReadRawRecords(kReferencesSession, again.data(), data.data(), metadata, bytes, 3, kRecordSize, errors),
        0u);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoError));
    size_t offset = 0;
    for (size_t i = 0; i < 3; ++i) {
      const auto stored = batch.StoredRecord(i);
      ASSERT_LE(offset + stored.size(), data.size());
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), data.begin() + static_cast<std::ptrdiff_t>(offset)))
          << "record " << i;
      offset += stored.size();
    }
    EXPECT_EQ(bytes, offset);
  }
}

// References logged for records of a datastore still being written: the
// log writer sees only the asked entries of such a datastore, and must still
// tell stored records from missing ones (repeats, one past the last, one far
// beyond) and log exactly what it acknowledges.
TEST(ServerReferencesTest, ReferencesLoggedForAnOpenDatastoreCountOncePerAcknowledgedAsk) {
  ServerDirectory directory(
      [](QorMisc::XmlServiceConfiguration& configuration) { configuration.SetGeneratingRefCountLogsEnabled(true); });
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const auto ids = WriteDeduplicated(*server.Get(), MakeProcessedRecords({51, 52, 53}, 4096));
  ASSERT_EQ(ids.size(), 3u);
  const QorDataStructs::QorDatastoreId datastore = ids[0].GetDatastoreId();
  ASSERT_EQ(ids[2].GetDatastoreId(), datastore);
  const uint16_t last = std::max({ids[0].GetRecordIndex(), ids[1].GetRecordIndex(), ids[2].GetRecordIndex()});
  const QorRecordId pastLast = QorRecordId::ForDatastore(datastore, static_cast<uint16_t>(last + 1));
  const QorRecordId farBeyond = QorRecordId::ForDatastore(datastore, 60000);

  const std::vector<QorRecordId> asked = {ids[2], ids[0], pastLast, ids[0], farBeyond};
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(server->IncrementRefs(asked.data(), nullptr, asked.size(), kReferencesSession, errors), 0u);
  const auto ok = QorDataStructs::QorNoError;
  EXPECT_EQ(errors, (std::vector<QorErrorCodes>{ok, ok, QorDataStructs::QorNoRecord, ok, QorDataStructs::QorNoRecord}));
  // Only missing records asked: nothing to log, each one answered.
  const std::vector<QorRecordId> missing = {farBeyond, pastLast};
  ASSERT_EQ(server->IncrementRefs(missing.data(), nullptr, missing.size(), kReferencesSession, errors), 0u);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorNoRecord));

  FlushSession(*server.Get());
  EXPECT_EQ(RefCounts(*server.Get(), ids), (std::vector<int32_t>{3, 1, 2}));
}

TEST(ServerReferencesTest, ValidationFindsAndMarksADamagedRecord) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const ProcessedBatch batch = MakeProcessedRecords({11, 12, 13}, 4096);
  const auto ids = WriteDeduplicated(*server.Get(), batch);
  FlushSession(*server.Get());
  const uint8_t noKey[32] = {};

  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(server->ValidateRecords(ids.data(), ids.size(), 4096, kReferencesSession, noKey, errors), 0u);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoError));

  // Damage the second record's bytes in the datastore's data file.
  std::vector<QorDataStructs::QorRecordRawMetadata> raw;
  ASSERT_EQ(server->ReadMetadata(ids.data(), raw, ids.size(), kReferencesSession, errors), 0u);
  std::vector<std::filesystem::path> dataFiles;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory.Root() / "datastores" / "data")) {
    if (entry.is_regular_file() && !QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path())) {
      dataFiles.push_back(entry.path());
    }
  }
  ASSERT_EQ(dataFiles.size(), 1u);
  {
    std::fstream file(dataFiles.front(), std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff at = uint32_t{raw[1].DataOffset} + uint32_t{raw[1].DataSize} / 2;
    file.seekg(at);
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x5A);
    file.seekp(at);
    file.write(&byte, 1);
  }

  // The same id twice, an empty id refused as a whole.
  const std::vector<QorRecordId> withRepeat = {ids[0], ids[1], ids[2], ids[1]};
  ASSERT_EQ(server->ValidateRecords(withRepeat.data(), withRepeat.size(), 4096, kReferencesSession, noKey, errors),
            0u);
  EXPECT_EQ(errors[0], QorDataStructs::QorNoError);
  EXPECT_NE(errors[1], QorDataStructs::QorNoError);
  EXPECT_EQ(errors[2], QorDataStructs::QorNoError);
  EXPECT_EQ(errors[3], errors[1]);
  const std::vector<QorRecordId> withEmpty = {ids[0], QorRecordId{}};
  EXPECT_EQ(server->ValidateRecords(withEmpty.data(), 2, 4096, kReferencesSession, noKey, errors),
            QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorInvalidParameter));

  // The damaged record left the dedupe cache and is marked corrupted.
  std::vector<QorRecordId> matched;
  server->MatchKeys(batch.Keys.data(), matched, 3, kReferencesSession, errors);
  EXPECT_EQ(matched[0], ids[0]);
  EXPECT_TRUE(matched[1].IsEmpty());
  EXPECT_EQ(matched[2], ids[2]);
  std::vector<uint8_t> data(3 * 4096);
  std::vector<QorDataStructs::QorRecordMetadata> metadata;
  uint64_t bytes = 0;
  server->ReadRawRecords(kReferencesSession, ids.data(), data.data(), metadata, bytes, 3, 4096, errors);
  EXPECT_EQ(errors[1], QorDataStructs::QorRecordCorrupted);
}

TEST(ServerReferencesTest, MatchKeysNoDedupeCopiesWithoutTouchingTheRecordsFound) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const ProcessedBatch batch = MakeProcessedRecords({21, 22}, 4096);
  const auto ids = WriteDeduplicated(*server.Get(), batch);
  FlushSession(*server.Get());
  const ProcessedBatch unknown = MakeProcessedRecords({23, 24}, 4096);

  // Nothing found: the lookup's codes and empty ids.
  std::vector<QorRecordId> copies;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(server->MatchKeysNoDedupe(unknown.Keys.data(), copies, 2, 4096, kReferencesSession, errors, 4096), 0u);
  EXPECT_EQ(copies, std::vector<QorRecordId>(2));
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorNoRecord));

  // Key 0 twice, key 1 once, an unknown key: one copy per key found, the
  // repeated one referenced from both positions.
  const std::vector<QorDataStructs::QorRecordKey> keys = {batch.Keys[0], batch.Keys[1], batch.Keys[0], unknown.Keys[0]};
  ASSERT_EQ(server->MatchKeysNoDedupe(keys.data(), copies, keys.size(), 4096, kReferencesSession, errors, 4096), 0u);
  const auto ok = QorDataStructs::QorNoError;
  EXPECT_EQ(errors, (std::vector<QorErrorCodes>{ok, ok, ok, QorDataStructs::QorNoRecord}));
  EXPECT_EQ(copies[0], copies[2]);
  EXPECT_NE(copies[0], ids[0]);
  EXPECT_NE(copies[1], ids[1]);
  EXPECT_NE(copies[0], copies[1]);
  EXPECT_TRUE(copies[3].IsEmpty());
  FlushSession(*server.Get());
  EXPECT_EQ(RefCounts(*server.Get(), ids), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(RefCounts(*server.Get(), {copies[0], copies[1]}), (std::vector<int32_t>{2, 1}));

  // The same with room per record as large as a datastore, which copies a
  // few records at a time: the repeated key's two positions still share one
  // copy holding both references.
  std::vector<QorRecordId> large;
  ASSERT_EQ(server->MatchKeysNoDedupe(keys.data(), large, keys.size(), 0xFFFFFFF0u, kReferencesSession, errors, 4096),
            0u);
  EXPECT_EQ(errors, (std::vector<QorErrorCodes>{ok, ok, ok, QorDataStructs::QorNoRecord}));
  EXPECT_EQ(large[0], large[2]);
  FlushSession(*server.Get());
  EXPECT_EQ(RefCounts(*server.Get(), {large[0], large[1]}), (std::vector<int32_t>{2, 1}));

  // The copies hold the records' stored bytes.
  std::vector<uint8_t> data(2 * 4096);
  std::vector<QorDataStructs::QorRecordMetadata> metadata;
  uint64_t bytes = 0;
  const std::vector<QorRecordId> read = {copies[0], copies[1]};
  ASSERT_EQ(server->ReadRawRecords(kReferencesSession, read.data(), data.data(), metadata, bytes, 2, 4096, errors), 0u);
  const auto first = batch.StoredRecord(0);
  const auto second = batch.StoredRecord(1);
  ASSERT_EQ(bytes, first.size() + second.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), data.begin() + static_cast<std::ptrdiff_t>(first.size())));
}

// The dedupe cache answers by the 16-byte dedupe key alone: keys that share
// it but not their digests are all answered with the one record stored under
// it. Only the key that record was written with gets a copy; every other
// key gets 4, whatever the order of the keys, and no copy holds a reference
// that no position was given.
TEST(ServerReferencesTest, MatchKeysNoDedupeCopiesOnlyForTheKeyOfTheRecordFound) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  // Written with content digests (the first 32 bytes of the key), which
  // keys of the same dedupe key must then match to be its own.
  ProcessedBatch batch = MakeProcessedRecords({41}, 4096);
  std::fill_n(batch.Metadata[0].Key.Bytes.begin(), 32, uint8_t{0x11});
  const QorDataStructs::QorRecordKey own = batch.Metadata[0].Key;
  const auto ids = WriteDeduplicated(*server.Get(), batch);
  FlushSession(*server.Get());
  // Other digests, the same dedupe key.
  auto otherDigests = [&](uint8_t salt) {
    QorDataStructs::QorRecordKey key = own;
    for (size_t i = 0; i < 32; ++i) key.Bytes[i] ^= salt;
    return key;
  };
  const QorDataStructs::QorRecordKey other = otherDigests(0x5A);
  const QorDataStructs::QorRecordKey third = otherDigests(0xA5);

  const auto ok = QorDataStructs::QorNoError;
  const auto bad = QorDataStructs::QorBadKey;
  struct Case {
    const char* name;
    std::vector<QorDataStructs::QorRecordKey> keys;
    std::vector<QorErrorCodes> errors;
    // The references the copy holds (one per position answered with it);
    // 0: no copy.
    int32_t copyReferences;
  };
  const std::vector<Case> cases = {
      {"own key first", {own, other}, {ok, bad}, 1},
      {"own key last", {other, own}, {bad, ok}, 1},
      {"own key twice around another", {own, other, own}, {ok, bad, ok}, 2},
      {"two other keys around the own one", {other, own, third}, {bad, ok, bad}, 1},
      {"only other keys", {other, third, other}, {bad, bad, bad}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QorRecordId> copies;
    std::vector<QorErrorCodes> errors;
    ASSERT_EQ(server->MatchKeysNoDedupe(c.keys.data(), copies, c.keys.size(), 4096, kReferencesSession, errors, 4096),
              0u);
    EXPECT_EQ(errors, c.errors);
    QorRecordId copy;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      if (c.errors[i] != ok) {
        EXPECT_TRUE(copies[i].IsEmpty()) << i;
        continue;
      }
      EXPECT_FALSE(copies[i].IsEmpty()) << i;
      EXPECT_NE(copies[i], ids[0]) << i;
      if (copy.IsEmpty()) copy = copies[i];
      EXPECT_EQ(copies[i], copy) << i;
    }
    FlushSession(*server.Get());
    EXPECT_EQ(RefCounts(*server.Get(), ids), std::vector<int32_t>{1});
    if (c.copyReferences == 0) continue;
    if (copy.IsEmpty()) {
      ADD_FAILURE() << "no copy";
      continue;
    }
    EXPECT_EQ(RefCounts(*server.Get(), {copy}), std::vector<int32_t>{c.copyReferences});
    std::vector<QorRecordId> keysOf = {copy};
    std::vector<QorDataStructs::QorRecordKey> stored;
    ASSERT_EQ(server->ReadKeys(keysOf.data(), stored, 1, kReferencesSession, errors), 0u);
    EXPECT_EQ(stored, std::vector<QorDataStructs::QorRecordKey>{own});
  }
}

// Keys written without checksums leave their first 32 bytes zero and can
// only be checked by their dedupe key. When such a key shares the record
// found with keys that carry digests, the record's own key gets the copy;
// failing that, the first key its stored key does not contradict. Each copy
// holds the stored record's data and key and a reference per position it
// answers; every other key gets 4 and the record found keeps its count.
TEST(ServerReferencesTest, MatchKeysNoDedupeTellsKeysWithoutDigestsFromTheOwnersOfTheRecordsFound) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  // Two records, one written with digests and one without.
  ProcessedBatch batch = MakeProcessedRecords({45, 46}, 4096);
  std::fill_n(batch.Metadata[0].Key.Bytes.begin(), 32, uint8_t{0x22});
  std::fill_n(batch.Metadata[1].Key.Bytes.begin(), 32, uint8_t{0});
  const auto ids = WriteDeduplicated(*server.Get(), batch);
  ASSERT_EQ(ids.size(), 2u);
  FlushSession(*server.Get());
  auto withDigests = [&](size_t record, uint8_t fill) {
    QorDataStructs::QorRecordKey key = batch.Metadata[record].Key;
    std::fill_n(key.Bytes.begin(), 32, fill);
    return key;
  };
  // Of the record written with digests: its own key, one without digests,
  // one with other digests. Of the one written without: its own key (no
  // digests) and two keys with digests.
  const QorDataStructs::QorRecordKey own = batch.Metadata[0].Key;
  const QorDataStructs::QorRecordKey plain = withDigests(0, 0);
  const QorDataStructs::QorRecordKey other = withDigests(0, 0x33);
  const QorDataStructs::QorRecordKey plainOwn = batch.Metadata[1].Key;
  const QorDataStructs::QorRecordKey first = withDigests(1, 0x44);
  const QorDataStructs::QorRecordKey second = withDigests(1, 0x55);

  const auto ok = QorDataStructs::QorNoError;
  const auto bad = QorDataStructs::QorBadKey;
  struct Case {
    const char* name;
    size_t record;
    std::vector<QorDataStructs::QorRecordKey> keys;
    std::vector<QorErrorCodes> errors;
    int32_t copyReferences;
  };
  const std::vector<Case> cases = {
      {"own key after one without digests", 0, {plain, own}, {bad, ok}, 1},
      {"own key before one without digests", 0, {own, plain, own}, {ok, bad, ok}, 2},
      {"without digests next to other digests", 0, {other, plain, other, plain}, {bad, ok, bad, ok}, 2},
      {"own key without digests after keys with digests", 1, {first, plainOwn, second}, {bad, ok, bad}, 1},
      {"keys with digests of a record written without", 1, {second, first, second}, {ok, bad, ok}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QorRecordId> copies;
    std::vector<QorErrorCodes> errors;
    ASSERT_EQ(server->MatchKeysNoDedupe(c.keys.data(), copies, c.keys.size(), 4096, kReferencesSession, errors, 4096),
              0u);
    EXPECT_EQ(errors, c.errors);
    ASSERT_EQ(copies.size(), c.keys.size());
    QorRecordId copy;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      if (c.errors[i] != ok) {
        EXPECT_TRUE(copies[i].IsEmpty()) << i;
        continue;
      }
      if (copy.IsEmpty()) copy = copies[i];
      EXPECT_EQ(copies[i], copy) << i;
    }
    ASSERT_FALSE(copy.IsEmpty());
    EXPECT_NE(copy, ids[c.record]);
    FlushSession(*server.Get());
    EXPECT_EQ(RefCounts(*server.Get(), ids), (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(RefCounts(*server.Get(), {copy}), std::vector<int32_t>{c.copyReferences});
    std::vector<QorRecordId> read = {copy};
    std::vector<QorDataStructs::QorRecordKey> stored;
    ASSERT_EQ(server->ReadKeys(read.data(), stored, 1, kReferencesSession, errors), 0u);
    EXPECT_EQ(stored, std::vector<QorDataStructs::QorRecordKey>{batch.Metadata[c.record].Key});
    std::vector<uint8_t> data(4096);
    std::vector<QorDataStructs::QorRecordMetadata> metadata;
    uint64_t bytes = 0;
    ASSERT_EQ(server->ReadRawRecords(kReferencesSession, read.data(), data.data(), metadata, bytes, 1, 4096, errors),
              0u);
    const auto expected = batch.StoredRecord(c.record);
    ASSERT_EQ(bytes, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
  }
}

// A key the session wrote and has not committed yet is answered 5 from the
// session's own records even where the dedupe cache knows a committed record
// of its dedupe key; keys of one request sharing that dedupe key go to the
// committed record. The pending record's references the lookup took go back
// once per position, and the committed one is copied once for its own key.
TEST(ServerReferencesTest, MatchKeysNoDedupeOfAPendingKeyNextToACommittedRecordOfItsDedupeKey) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  ProcessedBatch committed = MakeProcessedRecords({47}, 4096);
  std::fill_n(committed.Metadata[0].Key.Bytes.begin(), 32, uint8_t{0x66});
  const QorDataStructs::QorRecordKey own = committed.Metadata[0].Key;
  const auto committedIds = WriteDeduplicated(*server.Get(), committed);
  ASSERT_EQ(committedIds.size(), 1u);
  FlushSession(*server.Get());
  // The same dedupe key under other digests: the cache's record is not its
  // own, so the write stores it anew, pending until the session flushes.
  ProcessedBatch pending = committed;
  std::fill_n(pending.Metadata[0].Key.Bytes.begin(), 32, uint8_t{0x77});
  const QorDataStructs::QorRecordKey other = pending.Metadata[0].Key;
  const auto pendingIds = WriteDeduplicated(*server.Get(), pending);
  ASSERT_EQ(pendingIds.size(), 1u);
  ASSERT_NE(pendingIds[0], committedIds[0]);
  QorDataStructs::QorRecordKey plain = own;
  std::fill_n(plain.Bytes.begin(), 32, uint8_t{0});

  const std::vector<QorDataStructs::QorRecordKey> keys = {other, plain, own, other, own};
  std::vector<QorRecordId> copies;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(server->MatchKeysNoDedupe(keys.data(), copies, keys.size(), 4096, kReferencesSession, errors, 4096), 0u);
  const auto ok = QorDataStructs::QorNoError;
  const auto inPending = QorDataStructs::QorRecordInPendingCache;
  EXPECT_EQ(errors, (std::vector<QorErrorCodes>{inPending, QorDataStructs::QorBadKey, ok, inPending, ok}));
  ASSERT_EQ(copies.size(), keys.size());
  EXPECT_TRUE(copies[0].IsEmpty());
  EXPECT_TRUE(copies[1].IsEmpty());
  EXPECT_TRUE(copies[3].IsEmpty());
  EXPECT_FALSE(copies[2].IsEmpty());
  EXPECT_EQ(copies[4], copies[2]);
  EXPECT_NE(copies[2], committedIds[0]);
  EXPECT_NE(copies[2], pendingIds[0]);
  FlushSession(*server.Get());
  EXPECT_EQ(RefCounts(*server.Get(), {committedIds[0], pendingIds[0], copies[2]}), (std::vector<int32_t>{1, 1, 2}));
  std::vector<QorRecordId> read = {copies[2]};
  std::vector<QorDataStructs::QorRecordKey> stored;
  ASSERT_EQ(server->ReadKeys(read.data(), stored, 1, kReferencesSession, errors), 0u);
  EXPECT_EQ(stored, std::vector<QorDataStructs::QorRecordKey>{own});
}

// The lookups that promise no reference (MatchKeys, MatchKeysNoDedupe) of
// keys the session wrote and has not committed yet: the dedupe cache adds a
// reference to each pending record it names, which these callers never
// hold. Once the session is flushed each record holds only its write's.
TEST(ServerReferencesTest, LookupsWithoutReferencesOfPendingKeysLeaveTheCountsAlone) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const ProcessedBatch batch = MakeProcessedRecords({31, 32}, 4096);
  const auto ids = WriteDeduplicated(*server.Get(), batch);

  std::vector<QorRecordId> matched;
  std::vector<QorErrorCodes> errors;
  ASSERT_EQ(server->MatchKeys(batch.Keys.data(), matched, 2, kReferencesSession, errors), 0u);
  EXPECT_EQ(matched, ids);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorRecordInPendingCache));
  std::vector<QorRecordId> copies;
  ASSERT_EQ(server->MatchKeysNoDedupe(batch.Keys.data(), copies, 2, 4096, kReferencesSession, errors, 4096), 0u);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorRecordInPendingCache));
  EXPECT_EQ(copies, std::vector<QorRecordId>(2));
  FlushSession(*server.Get());
  EXPECT_EQ(RefCounts(*server.Get(), ids), (std::vector<int32_t>{1, 1}));
}

// The ref-count log files below `directory`; a lock file is none.
size_t LogFilesBelow(const std::filesystem::path& directory) {
  size_t count = 0;
  if (!std::filesystem::exists(directory)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    count += entry.is_regular_file() && !QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path());
  }
  return count;
}

// The ref-count logs folder of a running server is its own, like its storage
// folders: a second server whose configuration keeps everything else apart
// but names that folder must stop at start. Its start clears the logs it
// finds there (or applies them to its own datastores, which bear the same
// ids), and those are the logs of references the running server
// acknowledged: a crash of the running server then loses them.
TEST(ServerReferencesTest, ASecondServerOnTheRefCountLogsOfARunningOneStopsAtStart) {
  ServerDirectory directory(
      [](QorMisc::XmlServiceConfiguration& configuration) { configuration.SetGeneratingRefCountLogsEnabled(true); });
  const auto logs = directory.Root() / "ref-count-logs";
  ServerDirectory other([&logs](QorMisc::XmlServiceConfiguration& configuration) {
    configuration.SetGeneratingRefCountLogsEnabled(true);
    configuration.SetReferenceCountLogsStoragePath(logs.string() + "/");
  });
  const ProcessedBatch batch = MakeProcessedRecords({61, 62, 63, 64}, 4096);
  const auto idsFile = directory.Root() / "ids.bin";
  const auto refusalFile = directory.Root() / "refusal.txt";
  const std::string configuration = directory.ConfigurationPath().string();
  const std::string otherConfiguration = other.ConfigurationPath().string();

  // The child stores the records, ends its session, writes them again (one
  // more reference each, logged), lets a second server start on its logs
  // folder and dies without a shutdown.
  const QorTest::ChildResult child = QorTest::RunInChild([&] {
    alarm(600);
    QorApi::IStorageApi* server = nullptr;
    if (StartServerWithFilesystemStorageXmlConfig(configuration.c_str(), 0, &server) != 0) _exit(3);
    const auto ids = WriteDeduplicated(*server, batch);
    {
      std::ofstream out(idsFile, std::ios::binary);
      out.write(reinterpret_cast<const char*>(ids.data()),
                static_cast<std::streamsize>(ids.size() * sizeof(QorRecordId)));
    }
    QorDataStructs::WriteSessionStats statistics;
    if (server->Flush(kReferencesSession, statistics, 1) != 0) _exit(4);
    if (WriteDeduplicated(*server, batch) != ids) _exit(5);
    if (LogFilesBelow(logs) == 0) _exit(6);
    QorServerTest::ExitWithTheRefusalOfASecondStart(otherConfiguration, refusalFile);
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.exitCode, 0) << "7: the second server's start did not answer 6";
  EXPECT_NE(QorTest::ReadWholeFile(refusalFile)
                .find("The ref-count logs folder " + (logs / "0").string() + " is in use by another storage server (process "),
            std::string::npos)
      << QorTest::ReadWholeFile(refusalFile);

  std::vector<QorRecordId> ids(batch.Count());
  {
    std::ifstream in(idsFile, std::ios::binary);
    in.read(reinterpret_cast<char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(QorRecordId)));
    ASSERT_TRUE(in.good());
  }
  EXPECT_GT(LogFilesBelow(logs), 0u) << "the running server's logs are gone";
  // The next start applies the logs the crash left: both references count.
  RunningServer restarted(directory);
  ASSERT_TRUE(restarted.Started());
  EXPECT_EQ(RefCounts(*restarted.Get(), ids), std::vector<int32_t>(ids.size(), 2));
}


// The logs path is a prefix: the instance id is appended to its text, so
// "<folder>/a-rc" puts the logs in "<folder>/a-rc0" and leaves the rest of
// "<folder>" to others. Two servers whose logs lie apart in one folder both
// start; two on the same logs do not; a folder not there yet is made.
TEST(ServerReferencesTest, TheRefCountLogsLockHoldsTheLogsPathNotTheFolderAroundIt) {
  struct Case {
    const char* name;
    std::string first;   // the running server's logs path, below the shared folder
    std::string second;  // the second server's
    uint8_t secondInstance;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"apart in one folder", "a-rc", "b-rc", 0, false},
      {"apart in one folder, not made yet", "new/a-rc", "new/b-rc", 0, false},
      {"one prefix, other instances", "rc/", "rc/", 1, false},
      {"the same prefix", "rc", "rc", 0, true},
      {"the same prefix spelt otherwise", "rc", "./x/../rc", 0, true},
      {"the same folder of logs", "rc/", "rc/", 0, true},
      {"the same folder of logs, not made yet", "new/rc/", "new/rc/", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QorTest::TempDirectory directory;
    const auto shared = directory.Path() / "shared";
    const auto configured = [&](const char* server, const std::string& logs) {
      auto configuration = QorHost::MakeDefaultConfiguration(directory.Path() / server);
      configuration.SetReferenceCountLogsStoragePath((shared / logs).string());
      return configuration;
    };
    const auto running = ::QorServer::LockDataFolder(configured("first", c.first), 0);
    ASSERT_NE(running, nullptr);
    try {
      const auto second = ::QorServer::LockDataFolder(configured("second", c.second), c.secondInstance);
      EXPECT_FALSE(c.refused) << "the second server took the running one's logs";
    } catch (const QorMisc::QorException& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorServiceAlreadyRunning);
      EXPECT_NE(std::string(e.what()).find("The ref-count logs folder "), std::string::npos) << e.what();
    }
  }
}

// A datastore left in the compaction queue waits until the start has finished
// what a crash left of the counts (interrupted releases, leftover logs): until
// then a stored count may read 0 for a record a pending log still raises, and
// compacting it would erase a record that has a reference. However long the
// set-up of the logs takes, nothing compacts before it is done.
TEST(ServerReferencesTest, NothingCompactsWhileTheStartSetsUpTheRefCountLogs) {
  ServerDirectory directory([](QorMisc::XmlServiceConfiguration& configuration) {
    configuration.SetDeferredDatastoreCompactionEnabled(true);
  });
  uint64_t datastoreId = 0;
  {
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    const std::vector<QorRecordId> ids = WriteDeduplicated(*server.Get(), MakeProcessedRecords({61, 62}, 4096));
    ASSERT_EQ(ids.size(), 2u);
    FlushSession(*server.Get());
    datastoreId = ids[0].GetDatastoreId().ToUInt64();
  }
  {
    QorMisc::SQLiteDatastoreCompactionQueue queue(
        QorHost::MakeDefaultConfiguration(directory.Root()).GetCompactionQueueDbLocation());
    queue.EnqueueDatastores({datastoreId});
  }

  QorTest::SyncPoints points;
  points.Hold("QorServer::SettingUpRefCountLogs");
  points.Arm("DeferredCompactionService::Compacting");
  std::optional<RunningServer> server;
  std::thread starting([&server, &directory] { server.emplace(directory); });
  const bool settingUp = points.WaitUntilReached("QorServer::SettingUpRefCountLogs");
  // Well past the deferred compaction's pause between looks at the queue.
  const bool compactedEarly =
      settingUp && points.WaitUntilReached("DeferredCompactionService::Compacting", 1, std::chrono::seconds(4));
  points.Release("QorServer::SettingUpRefCountLogs");
  starting.join();
  ASSERT_TRUE(settingUp);
  EXPECT_FALSE(compactedEarly) << "a compaction ran before the start had set up the ref-count logs";
  ASSERT_TRUE(server->Started());
  // Once started, the queued datastore is compacted: the wait above watched
  // a compaction that was due.
  EXPECT_TRUE(points.WaitUntilReached("DeferredCompactionService::Compacting"));
}

}  // namespace ServerReferencesTestNames
