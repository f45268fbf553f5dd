/*
 * Exercises a cache that keeps record ids by key separately for each session, from the adds until
 * a session or the metadata of a datastore takes them out. The helpers derive distinct keys, ids
 * and sessions from small numbers, so an expectation names its result by index. A fresh cache in
 * each test keeps state from passing between them. Adds, lookups and counts are called directly,
 * while RemoveDatastoreRecords runs inside ExecuteUnderLock.
 */
#include "server/dedupecache/PendingDedupeCache.h"

#include "qor/QorRecordRawMetadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

// Named after the file: the tests build in unity batches.
namespace PendingDedupeCacheTests {

using QorCore::PendingDedupeCache;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;

// A miss is reported as this id at the key's own position, so a result list stays as long as its
// key list.
const QorRecordId Empty = QorDataStructs::gEmptyRecordId;

boost::uuids::uuid Session(uint8_t value) {
  boost::uuids::uuid id{};
  id.data[0] = value;
  // The fixed last byte keeps even Session(0) different from the nil uuid.
  id.data[15] = 0x40;
  return id;
}

QorRecordKey Key(uint32_t index) {
  QorRecordKey key;
  // Different in the first word (the hash) and in the dedupe-cache part.
  std::memcpy(key.Bytes.data(), &index, sizeof(index));
  // Bytes 44 to 47 are written here, so a key must hold at least 48 bytes.
  std::memcpy(key.Bytes.data() + 44, &index, sizeof(index));
  return key;
}

QorRecordId Id(uint16_t index) { return QorRecordId::Make(1, 1, 9, index, 1); }

std::vector<QorRecordId> Find(PendingDedupeCache& cache, const std::vector<QorRecordKey>& keys,
                              const boost::uuids::uuid& session) {
  // Starts with five stale ids, so the lookup has to replace and resize the vector: two keys must
  // leave two ids, and no keys must leave none.
  std::vector<QorRecordId> results{Id(999), Id(998), Id(997), Id(996), Id(995)};
  cache.FindRecordIds(keys, results, session);
  return results;
}

// Metadata of a datastore holding records with these indexes and keys.
QorDataStructs::DatastoreMetadata MetadataWith(const std::vector<std::pair<uint16_t, QorRecordKey>>& records) {
  QorDataStructs::DatastoreMetadata metadata;
  metadata.RecordType = 1;
  for (const auto& [index, key] : records) {
    QorDataStructs::QorRecordRawMetadata entry;
    entry.Index = index;
    entry.Key = key;
    entry.RefCount = 1;
    metadata.RecordsStored.Put(entry);
  }
  return metadata;
}

TEST(PendingDedupeCacheTest, KeysAreFoundOnlyInTheSessionThatAddedThem) {
  PendingDedupeCache cache;
  EXPECT_EQ(Find(cache, {Key(1), Key(2)}, Session(1)), (std::vector<QorRecordId>{Empty, Empty}));

  const std::vector<QorRecordKey> keys{Key(1), Key(2)};
  const std::vector<QorRecordId> ids{Id(1), Id(2)};
  cache.AddRecordIds(keys.data(), ids.data(), 2, Session(1));
  // The same key again keeps the first id.
  const QorRecordId other = Id(50);
  cache.AddRecordIds(&keys[0], &other, 1, Session(1));

  // Asked out of insertion order with a miss in the middle: the answers must follow the request,
  // not the order of the adds.
  EXPECT_EQ(Find(cache, {Key(2), Key(3), Key(1)}, Session(1)), (std::vector<QorRecordId>{Id(2), Empty, Id(1)}));
  EXPECT_EQ(Find(cache, {Key(1), Key(2)}, Session(2)), (std::vector<QorRecordId>{Empty, Empty}));
  EXPECT_TRUE(Find(cache, {}, Session(1)).empty());

  cache.AddRecordIds(&keys[0], &other, 1, Session(2));
  EXPECT_EQ(Find(cache, {Key(1)}, Session(2)), (std::vector<QorRecordId>{Id(50)}));
  EXPECT_EQ(Find(cache, {Key(1)}, Session(1)), (std::vector<QorRecordId>{Id(1)}));
  EXPECT_EQ(cache.GetSessionsCount(), 2u);

  cache.RemoveSession(Session(1));
  // Session 7 never added anything, so removing it must change nothing.
  cache.RemoveSession(Session(7));
  EXPECT_EQ(Find(cache, {Key(1)}, Session(1)), (std::vector<QorRecordId>{Empty}));
  EXPECT_EQ(Find(cache, {Key(1)}, Session(2)), (std::vector<QorRecordId>{Id(50)}));
}

TEST(PendingDedupeCacheTest, RemovingACommittedDatastoreDropsItsKeysAndThenTheSession) {
  PendingDedupeCache cache;
  const std::vector<QorRecordKey> keys{Key(1), Key(2), Key(3)};
  const std::vector<QorRecordId> ids{Id(1), Id(2), Id(3)};
  cache.AddRecordIds(keys.data(), ids.data(), 3, Session(1));

  // Two of the three keys go; Key(3) still holds the session, so the count stays 1.
  cache.ExecuteUnderLock([&] { cache.RemoveDatastoreRecords(MetadataWith({{1, Key(1)}, {2, Key(2)}}), Session(1)); });
  EXPECT_EQ(Find(cache, keys, Session(1)), (std::vector<QorRecordId>{Empty, Empty, Id(3)}));
  EXPECT_EQ(cache.GetSessionsCount(), 1u);

  // The entry's index is 5 although Key(3) was added with Id(3): removal goes by key, and taking
  // the last one drops the session.
  cache.ExecuteUnderLock([&] { cache.RemoveDatastoreRecords(MetadataWith({{5, Key(3)}}), Session(1)); });
  EXPECT_EQ(cache.GetSessionsCount(), 0u);
  EXPECT_EQ(Find(cache, keys, Session(1)), (std::vector<QorRecordId>{Empty, Empty, Empty}));

  // A session without pending records: nothing removed, nothing left behind.
  cache.ExecuteUnderLock([&] { cache.RemoveDatastoreRecords(MetadataWith({{1, Key(1)}}), Session(9)); });
  // Also shows that the lookup in the dropped Session(1) above did not create it again.
  EXPECT_EQ(cache.GetSessionsCount(), 0u);
}

TEST(PendingDedupeCacheTest, ExecuteUnderLockHoldsTheMutexAndPassesFailuresOn) {
  PendingDedupeCache cache;
  // An empty callback must return normally; an exception here would fail the test.
  cache.ExecuteUnderLock(nullptr);
  EXPECT_THROW(cache.ExecuteUnderLock([] { throw std::runtime_error("commit failed"); }), std::runtime_error);
  // The mutex was released: the cache still answers.
  EXPECT_EQ(Find(cache, {Key(1)}, Session(1)), (std::vector<QorRecordId>{Empty}));
}

TEST(PendingDedupeCacheTest, ManySessionsAndKeysGrowTheMaps) {
  PendingDedupeCache cache;
  std::vector<QorRecordKey> keys;
  std::vector<QorRecordId> ids;
  for (uint16_t i = 1; i <= 5000; ++i) {
    keys.push_back(Key(i));
    ids.push_back(Id(i));
  }
  // In batches, so that every session's map grows while it holds keys.
  for (size_t first = 0; first < keys.size(); first += 500) {
    // Ten batches of 500 go to each of 20 sessions, 100,000 entries in all; every session receives
    // a batch before the next batch starts.
    for (uint8_t s = 1; s <= 20; ++s) cache.AddRecordIds(keys.data() + first, ids.data() + first, 500, Session(s));
  }
  std::vector<QorRecordId> results;
  // Unlike in Find, the result vector starts empty and must grow to 5000 ids in key order.
  cache.FindRecordIds(keys, results, Session(20));
  EXPECT_EQ(results, ids);
  EXPECT_EQ(cache.GetSessionsCount(), 20u);
}

}  // namespace PendingDedupeCacheTests
