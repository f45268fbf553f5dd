/*
 * Checks a table of buckets with 128 slots each, where a hit moves its entry to the front and an
 * insert into a full bucket drops the last one. The tests steer keys into chosen buckets, then
 * compare what lookups answer, which slot an entry sits in, and the counters for entries,
 * overwrites and changed buckets. Lookups themselves can reorder a bucket and mark it changed, so
 * the order of calls within a test matters, and ClearChangedBuckets runs where only later marks
 * should count.
 */
#include "server/dedupecache/BuiltInDedupeCacheTable.h"
#include "server/dedupecache/tests/DedupeCacheTestSupport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

// Named after the file: the tests build in unity batches.
namespace BuiltInDedupeCacheTableTests {

using QorCore::BuiltInDedupeCacheTable;
using QorDataStructs::BuiltInDedupeCacheEntry;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorTest::KeyWithBucketValue;
using QorTest::RecordIdFor;

constexpr uint64_t Buckets = 8;
constexpr uint64_t Bucket = 3;

std::unique_ptr<BuiltInDedupeCacheTable> NewTable(uint64_t buckets = Buckets) {
  auto table = BuiltInDedupeCacheTable::CreateOwned(buckets, BuiltInDedupeCacheTable::DefaultEntriesPerBucket);
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and cannot
  // be used in a function that returns one.
  EXPECT_NE(table, nullptr);
  return table;
}

// The bucket value is 3 + 8 * 1000 = 8003, and 8003 % 8 = 3, so the modulo has to be taken for the
// key to land in Bucket. Different indexes give different keys of that same bucket.
Md5Key KeyInBucket(uint32_t index) { return KeyWithBucketValue(Bucket + Buckets * 1000, index); }

// The slot of `bucket` that holds `key` occupied, or -1.
int SlotOf(const BuiltInDedupeCacheTable& table, uint64_t bucket, const Md5Key& key) {
  // Reads the slots directly instead of calling Lookup, which would move a hit to the front and so
  // change the very position being checked.
  const BuiltInDedupeCacheEntry* slots = table.GetBucket(bucket);
  for (int i = 0; i < table.GetEntriesPerBucket(); ++i) {
    // The free check is needed besides the key comparison, since free slots still hold key bytes:
    // zeros when fresh, 0x05 after a delete.
    if (!slots[i].IsFree() && slots[i].Key == key) return i;
  }
  return -1;
}

TEST(BuiltInDedupeCacheTableTest, GeometryFollowsTheSize) {
  // A bucket takes 128 entries of 24 bytes, 3072 in all: 104857600 / 3072 is 34133 and a
  // remainder, which is dropped. One byte less than a bucket gives 0.
  EXPECT_EQ(BuiltInDedupeCacheTable::BucketsForSize(104857600), 34133u);
  EXPECT_EQ(BuiltInDedupeCacheTable::BucketsForSize(3071), 0u);
  // 1365 buckets fill 4 MiB once rounded up to 4096; one more needs a page more.
  EXPECT_EQ(BuiltInDedupeCacheTable::DataSizeFor(1365, 128), 4194304u);
  // 1366 * 3072 = 4196352 bytes, which is 2048 past 4 MiB and so rounds up to one more whole page.
  EXPECT_EQ(BuiltInDedupeCacheTable::DataSizeFor(1366, 128), 4194304u + 4096);
  EXPECT_EQ(BuiltInDedupeCacheTable::DataSizeFor(1, 0), 0u);
  // The bucket count times 3072 does not fit in 64 bits. The size must come out as 0, as for zero
  // entries per bucket, and not as a small wrapped number.
  EXPECT_EQ(BuiltInDedupeCacheTable::DataSizeFor(UINT64_MAX / 8, 128), 0u);
  EXPECT_EQ(BuiltInDedupeCacheTable::CreateOwned(0, 128), nullptr);
  EXPECT_EQ(BuiltInDedupeCacheTable::CreateOwned(4, 0), nullptr);
  EXPECT_EQ(BuiltInDedupeCacheTable::CreateView(4, 128, nullptr), nullptr);
}

TEST(BuiltInDedupeCacheTableTest, AnOwnedTableIsResidentAndZeroBeforeTheFirstKey) {
  // Keys must not take page faults on the write path: every page of the
  // block is mapped when the table is made.
  auto table = NewTable(256);
  ASSERT_NE(table, nullptr);
  const uint64_t size = table->GetDataSize();
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  // This has to run before the bytes are read below, because reading would itself fault the pages
  // in and hide a missing one. mincore also fails on an address that is not page aligned, so the
  // assertion covers the block's alignment too.
  ASSERT_EQ(::mincore(table->GetData(), size, resident.data()), 0);
  // Only the lowest bit of each mincore byte tells whether the page is resident; the other bits
  // are masked off.
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char flag) { return (flag & 1) == 0; }), 0);
  const uint8_t* data = table->GetData();
  EXPECT_TRUE(std::all_of(data, data + size, [](uint8_t byte) { return byte == 0; }));
}

TEST(BuiltInDedupeCacheTableTest, TheBucketIsBytesThreeToTenModuloTheBucketCount) {
  auto table = NewTable();
  Md5Key key;
  // The number is little-endian with byte 3 lowest, so it is 11 here and the bucket is 3. The 0xFF
  // bytes lie outside the range on both sides; starting one byte early, for example, would make
  // 0xFF the lowest byte and give bucket 7.
  key.Bytes = {0xFF, 0xFF, 0xFF, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(table->BucketOf(key), 11u % Buckets);
  key.Bytes[10] = 0x01;  // the most significant byte of the number
  EXPECT_EQ(table->BucketOf(key), ((1ull << 56) + 11) % Buckets);
}

TEST(BuiltInDedupeCacheTableTest, AFullBucketPushesOutItsLastEntryAndAHitMovesToTheFront) {
  auto table = NewTable();
  // The first 128 keys fill slots 0 to 127 in order. Key 129 finds no free slot: the entries shift
  // back by one, key 128 falls off the end, and 129 takes slot 0. That puts key 1 in slot 1 and
  // key 5 in slot 5.
  for (uint32_t i = 1; i <= 129; ++i) table->Insert(KeyInBucket(i), RecordIdFor(i));

  EXPECT_EQ(table->GetEntriesCount(), 128u);
  EXPECT_EQ(table->GetOverwriteCount(), 1u);
  EXPECT_EQ(SlotOf(*table, Bucket, KeyInBucket(129)), 0);
  EXPECT_EQ(SlotOf(*table, Bucket, KeyInBucket(1)), 1);
  EXPECT_EQ(SlotOf(*table, Bucket, KeyInBucket(5)), 5);
  EXPECT_EQ(SlotOf(*table, Bucket, KeyInBucket(128)), -1);
  EXPECT_TRUE(table->Lookup(KeyInBucket(128)).IsEmpty());

  table->ClearChangedBuckets();
  // The hit in slot 5 goes to slot 0, and only the entries that were ahead of it shift back: 129
  // from 0 to 1, key 4 from 4 to 5. The move rewrites the bucket, which is why a lookup can mark
  // it changed.
  EXPECT_EQ(table->Lookup(KeyInBucket(5)), RecordIdFor(5));
  EXPECT_EQ(SlotOf(*table, Bucket, KeyInBucket(5)), 0);
  EXPECT_EQ(SlotOf(*table, Bucket, KeyInBucket(129)), 1);
  EXPECT_EQ(SlotOf(*table, Bucket, KeyInBucket(4)), 5);
  EXPECT_TRUE(table->IsBucketChanged(Bucket));
  EXPECT_EQ(table->GetChangedBucketsCount(), 1u);

  // A hit in slot 0 changes nothing.
  table->ClearChangedBuckets();
  EXPECT_EQ(table->Lookup(KeyInBucket(5)), RecordIdFor(5));
  EXPECT_EQ(table->GetChangedBucketsCount(), 0u);
  EXPECT_TRUE(table->Lookup(KeyInBucket(999)).IsEmpty());
  EXPECT_EQ(table->GetChangedBucketsCount(), 0u);
}

TEST(BuiltInDedupeCacheTableTest, DeleteLeavesAFilledHoleThatTheNextInsertTakes) {
  auto table = NewTable();
  for (uint32_t i = 1; i <= 10; ++i) table->Insert(KeyInBucket(i), RecordIdFor(i));
  table->ClearChangedBuckets();

  EXPECT_TRUE(table->Delete(KeyInBucket(4)));
  // Key i went into slot i - 1, so key 4 was in slot 3. The delete empties that slot in place,
  // without pulling the later entries forward.
  const BuiltInDedupeCacheEntry& hole = table->GetBucket(Bucket)[3];
  EXPECT_TRUE(hole.IsFree());
  for (uint8_t byte : hole.Key.Bytes) EXPECT_EQ(byte, 0x05);
  EXPECT_EQ(table->GetEntriesCount(), 9u);
  EXPECT_TRUE(table->IsBucketChanged(Bucket));
  EXPECT_TRUE(table->Lookup(KeyInBucket(4)).IsEmpty());

  // Deleting again, or a key never stored, changes nothing.
  table->ClearChangedBuckets();
  EXPECT_FALSE(table->Delete(KeyInBucket(4)));
  EXPECT_FALSE(table->Delete(KeyInBucket(77)));
  EXPECT_EQ(table->GetEntriesCount(), 9u);
  EXPECT_EQ(table->GetChangedBucketsCount(), 0u);

  table->Insert(KeyInBucket(11), RecordIdFor(11));
  // The hole is used before the untouched slot 10 behind the last entry.
  EXPECT_EQ(SlotOf(*table, Bucket, KeyInBucket(11)), 3);
  EXPECT_EQ(table->GetEntriesCount(), 10u);
}

TEST(BuiltInDedupeCacheTableTest, InsertingAPresentKeyReplacesItsRecordId) {
  auto table = NewTable();
  table->Insert(KeyInBucket(1), RecordIdFor(100));
  table->Insert(KeyInBucket(2), RecordIdFor(2));
  table->Insert(KeyInBucket(1), RecordIdFor(200));

  // The second insert of key 1 overwrites its entry, so the count stays at 2 and no older id is
  // left behind in the bucket.
  EXPECT_EQ(table->Lookup(KeyInBucket(1)), RecordIdFor(200));
  EXPECT_EQ(table->GetEntriesCount(), 2u);

  // Also when a lookup moved the key behind another entry first.
  EXPECT_EQ(table->Lookup(KeyInBucket(2)), RecordIdFor(2));
  // Key 1 now sits in slot 1 behind key 2, so the insert has to search past the first slot to find
  // it; otherwise the bucket would hold the key twice.
  table->Insert(KeyInBucket(1), RecordIdFor(300));
  EXPECT_EQ(table->Lookup(KeyInBucket(1)), RecordIdFor(300));
  EXPECT_EQ(table->GetEntriesCount(), 2u);
}

TEST(BuiltInDedupeCacheTableTest, FreeSlotsNeverMatchAKey) {
  auto table = NewTable();
  const Md5Key zeros{};
  Md5Key filler;
  filler.Bytes.fill(0x05);

  // A fresh slot holds zero key bytes; a deleted one the filler pattern.
  EXPECT_TRUE(table->Lookup(zeros).IsEmpty());
  // The fresh slots equal this key byte for byte, so a match must also require that the slot is
  // occupied. The same holds for the filler key after the delete below.
  EXPECT_FALSE(table->Delete(zeros));
  table->Insert(KeyInBucket(1), RecordIdFor(1));
  ASSERT_TRUE(table->Delete(KeyInBucket(1)));
  EXPECT_FALSE(table->Delete(filler));
  EXPECT_EQ(table->GetEntriesCount(), 0u);

  // An empty record id is no entry.
  table->Insert(KeyInBucket(2), QorDataStructs::gEmptyRecordId);
  EXPECT_EQ(table->GetEntriesCount(), 0u);
}

TEST(BuiltInDedupeCacheTableTest, ClearFreesEverySlotAndMarksTheBucketsThatHeldEntries) {
  auto table = NewTable();
  // Keys 129 and 130 each push out an entry, so the overwrite count is 2 before the clear and its
  // reset to 0 can be seen.
  for (uint32_t i = 1; i <= 130; ++i) table->Insert(KeyInBucket(i), RecordIdFor(i));
  table->Insert(KeyWithBucketValue(5, 1), RecordIdFor(1));
  table->ClearChangedBuckets();

  table->Clear();
  EXPECT_EQ(table->GetEntriesCount(), 0u);
  EXPECT_EQ(table->GetOverwriteCount(), 0u);
  // Buckets 3 and 5 held entries. The other six were already empty, so clearing them changes
  // nothing and leaves them unmarked.
  EXPECT_EQ(table->GetChangedBucketsCount(), 2u);
  EXPECT_TRUE(table->IsBucketChanged(Bucket));
  EXPECT_TRUE(table->IsBucketChanged(5));
  EXPECT_TRUE(table->Lookup(KeyInBucket(130)).IsEmpty());
  table->Insert(KeyInBucket(1), RecordIdFor(1));
  EXPECT_EQ(SlotOf(*table, Bucket, KeyInBucket(1)), 0);
}

TEST(BuiltInDedupeCacheTableTest, WalkStopsAtTheLastEntry) {
  auto empty = NewTable();
  int entries = 0;
  int free = 0;
  empty->Walk([&](const Md5Key&, QorRecordId) { ++entries; }, [&] { ++free; });
  EXPECT_EQ(entries, 0);
  // Even with no entries to find, the walk reports one free slot before it stops.
  EXPECT_EQ(free, 1);

  auto table = NewTable();
  table->Insert(KeyWithBucketValue(0, 1), RecordIdFor(1));
  table->Insert(KeyWithBucketValue(2, 2), RecordIdFor(2));
  std::vector<QorRecordId> seen;
  free = 0;
  table->Walk([&](const Md5Key&, QorRecordId id) { seen.push_back(id); }, [&] { ++free; });
  EXPECT_EQ(seen, (std::vector<QorRecordId>{RecordIdFor(1), RecordIdFor(2)}));
  // The walk passes 127 free slots after the entry in bucket 0 and all 128 of bucket 1, then ends
  // at the entry in slot 0 of bucket 2 without reporting what lies behind it.
  EXPECT_EQ(free, 127 + 128);
}

TEST(BuiltInDedupeCacheTableTest, CountersStayExactUnderConcurrentInserts) {
  constexpr uint64_t buckets = 64;
  auto table = NewTable(buckets);
  constexpr uint32_t threads = 4;
  constexpr uint32_t perThread = 1000;
  std::vector<std::thread> workers;
  for (uint32_t t = 0; t < threads; ++t) {
    // The worker number is captured by value because the loop goes on changing t; the table is
    // shared by reference and outlives the threads, which are joined below.
    workers.emplace_back([&, t] {
      for (uint32_t i = 0; i < perThread; ++i) {
        const uint32_t index = t * perThread + i;
        // Each thread has its own range of indexes, so the 4000 keys are distinct. Spread over 64
        // buckets they come to at most 63 per bucket, well under 128, so nothing is pushed out and
        // every lookup after an insert must hit.
        table->Insert(KeyWithBucketValue(index, index), RecordIdFor(index));
        EXPECT_EQ(table->Lookup(KeyWithBucketValue(index, index)), RecordIdFor(index));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(table->GetEntriesCount(), threads * perThread);
  EXPECT_EQ(table->GetOverwriteCount(), 0u);
  EXPECT_EQ(table->GetChangedBucketsCount(), buckets);
}

// A conditional delete frees a slot only while it names the given record; a
// peek answers like a lookup but moves nothing, so a persist may read the
// data block meanwhile.
TEST(BuiltInDedupeCacheTableTest, DeleteIfHoldsChecksTheIdAndPeekMovesNothing) {
  auto table = NewTable();
  for (uint32_t i = 1; i <= 5; ++i) table->Insert(KeyInBucket(i), RecordIdFor(i));
  table->ClearChangedBuckets();

  EXPECT_EQ(table->Peek(KeyInBucket(4)), RecordIdFor(4));
  EXPECT_TRUE(table->Peek(KeyInBucket(77)).IsEmpty());
  EXPECT_EQ(SlotOf(*table, Bucket, KeyInBucket(4)), 3);
  EXPECT_EQ(table->GetChangedBucketsCount(), 0u);

  // Key 4 names record 4, not 40, so the entry stays, and a refused delete must not mark the
  // bucket either.
  EXPECT_FALSE(table->DeleteIfHolds(KeyInBucket(4), RecordIdFor(40)));
  EXPECT_FALSE(table->DeleteIfHolds(KeyInBucket(77), RecordIdFor(77)));
  EXPECT_EQ(table->Peek(KeyInBucket(4)), RecordIdFor(4));
  EXPECT_EQ(table->GetEntriesCount(), 5u);
  EXPECT_EQ(table->GetChangedBucketsCount(), 0u);

  EXPECT_TRUE(table->DeleteIfHolds(KeyInBucket(4), RecordIdFor(4)));
  EXPECT_TRUE(table->Peek(KeyInBucket(4)).IsEmpty());
  EXPECT_EQ(table->GetEntriesCount(), 4u);
  EXPECT_TRUE(table->IsBucketChanged(Bucket));
}

// A data block written by an earlier version can hold a key twice (its
// inserts did not look for the key); lookups answer the first entry. The one
// behind it is of unknown age: it must never come forward, neither when the
// first goes nor through a resize, which copies the first.
TEST(BuiltInDedupeCacheTableTest, AKeyHeldTwiceByAnEarlierVersionNeverAnswersWithItsHiddenEntry) {
  const Md5Key key = KeyInBucket(1);
  const auto withDuplicate = [&key] {
    auto table = NewTable();
    // The entries are written straight into the data block, since Insert would replace the first
    // one instead of adding a second. Buckets lie one after another, so bucket 3 starts at entry 3
    // * 128 = 384.
    auto* slots = reinterpret_cast<BuiltInDedupeCacheEntry*>(table->GetData()) + Bucket * table->GetEntriesPerBucket();
    slots[0] = BuiltInDedupeCacheEntry{key, RecordIdFor(2).Record};
    slots[1] = BuiltInDedupeCacheEntry{KeyInBucket(9), RecordIdFor(9).Record};
    slots[2] = BuiltInDedupeCacheEntry{key, RecordIdFor(1).Record};
    // Direct writes bypass the counters, so they are set by hand; the walk below relies on the
    // entry count to know where the last entry is.
    table->SetCounters(3, 0);
    return table;
  };

  struct Case {
    const char* name;
    std::function<bool(BuiltInDedupeCacheTable&)> remove;
  };
  // Each removal has to take both entries of the key, even when the given id matches only the
  // hidden one. That leaves key 9 alone, hence a count of 1.
  const std::vector<Case> cases = {
      {"the first entry's record erased", [&](auto& table) { return table.DeleteIfHolds(key, RecordIdFor(2)); }},
      {"the hidden entry's record erased", [&](auto& table) { return table.DeleteIfHolds(key, RecordIdFor(1)); }},
      {"an unconditional delete", [&](auto& table) { return table.Delete(key); }},
  };
  for (const auto& removal : cases) {
    SCOPED_TRACE(removal.name);
    auto table = withDuplicate();
    ASSERT_EQ(table->Lookup(key), RecordIdFor(2));
    EXPECT_TRUE(removal.remove(*table));
    EXPECT_TRUE(table->Lookup(key).IsEmpty());
    EXPECT_EQ(table->Lookup(KeyInBucket(9)), RecordIdFor(9));
    EXPECT_EQ(table->GetEntriesCount(), 1u);
  }

  auto table = withDuplicate();
  // Neither entry names record 3, so both stay.
  EXPECT_FALSE(table->DeleteIfHolds(key, RecordIdFor(3)));
  EXPECT_EQ(table->GetEntriesCount(), 3u);
  // A copy keeps the entry lookups answered.
  auto copy = NewTable(Buckets * 2);
  // The walk goes in slot order and meets record 2 first, so InsertIfAbsent turns away record 1
  // when it comes. A plain Insert would replace the id and bring the hidden entry forward.
  table->Walk([&](const Md5Key& walked, QorRecordId id) { copy->InsertIfAbsent(walked, id); }, [] {});
  EXPECT_EQ(copy->Lookup(key), RecordIdFor(2));
  EXPECT_EQ(copy->GetEntriesCount(), 2u);
}

}  // namespace BuiltInDedupeCacheTableTests
