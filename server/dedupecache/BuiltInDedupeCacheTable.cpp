/*
 * Keeps MD5 keys and their record ids in the buckets of one contiguous data block and tracks which
 * buckets changed. The two factories check the geometry and obtain or borrow the block; Build then
 * adds the bucket mutexes and the change bitmap. A keyed operation maps its key to one bucket,
 * locks that bucket and scans its slots with Find; writes go through Store or FreeSlots, which
 * keep the entry counter and the bitmap in step with the slots. Counters start at zero even over a
 * block that already holds entries, so SetCounters must run before Walk or the counts are used on
 * such a block.
 */
#include "server/dedupecache/BuiltInDedupeCacheTable.h"

#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <new>

namespace QorCore {

using QorDataStructs::BuiltInDedupeCacheEntry;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;

namespace {

// Anonymous pages come zero-filled and page-aligned (4096), so the block
// needs no clearing of its own. Lookups land on random buckets, so the block
// asks for huge pages (fewer TLB misses and page faults); a kernel that will
// not give them keeps 4 KiB pages. Every page is mapped at once, here: the
// first key of each page would otherwise take its fault on the write path
// (and a load writes the whole block anyway). Both hints are best effort; a
// kernel without populate faults the pages in as they are first written.
uint8_t* AllocateZeroedBlock(uint64_t size) {
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  ::madvise(block, size, MADV_HUGEPAGE);
  ::madvise(block, size, MADV_POPULATE_WRITE);
  return static_cast<uint8_t*>(block);
}

}  // namespace

uint64_t BuiltInDedupeCacheTable::DataSizeFor(uint64_t bucketsCount, uint16_t entriesPerBucket) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t bucketBytes = entriesPerBucket * EntrySize;
  // The division tests the product before it is formed and leaves DataAlignment - 1 bytes of room,
  // so the rounding below cannot wrap either.
  if (bucketBytes == 0 || bucketsCount > (max - (DataAlignment - 1)) / bucketBytes) return 0;
  const uint64_t bytes = bucketsCount * bucketBytes;
  // Rounds up to whole pages: 3 buckets of 128 slots take 3 * 3072 = 9216 bytes, (9216 + 4095) /
  // 4096 gives 3, and the result is 12288.
  return (bytes + DataAlignment - 1) / DataAlignment * DataAlignment;
}

std::unique_ptr<BuiltInDedupeCacheTable> BuiltInDedupeCacheTable::CreateOwned(uint64_t bucketsCount,
                                                                               uint16_t entriesPerBucket) {
  const uint64_t dataSize = DataSizeFor(bucketsCount, entriesPerBucket);
  if (bucketsCount == 0 || dataSize == 0 || dataSize > static_cast<uint64_t>(std::numeric_limits<size_t>::max())) {
    return nullptr;
  }
  uint8_t* data = AllocateZeroedBlock(dataSize);
  if (data == nullptr) return nullptr;
  auto table = Build(bucketsCount, entriesPerBucket, data, true);
  // A failed Build leaves the block with this method; after a successful one the table's
  // destructor unmaps it.
  if (!table) ::munmap(data, dataSize);
  return table;
}

std::unique_ptr<BuiltInDedupeCacheTable> BuiltInDedupeCacheTable::CreateView(uint64_t bucketsCount,
                                                                              uint16_t entriesPerBucket,
                                                                              uint8_t* entries) {
  if (entries == nullptr || bucketsCount == 0 || DataSizeFor(bucketsCount, entriesPerBucket) == 0) return nullptr;
  return Build(bucketsCount, entriesPerBucket, entries, false);
}

std::unique_ptr<BuiltInDedupeCacheTable> BuiltInDedupeCacheTable::Build(uint64_t bucketsCount,
                                                                         uint16_t entriesPerBucket, uint8_t* data,
                                                                         bool ownsData) {
  // Memory that cannot be had gives a null table, never an exception: the
  // callers fall back (a smaller table, no table) rather than fail.
  std::unique_ptr<std::mutex[]> bucketMutexes(new (std::nothrow) std::mutex[bucketsCount]);
  // One bit per bucket, with a byte added for counts that are no multiple of 8: 20 buckets give 3
  // bytes, and 16 also give 3, the last one unused.
  std::unique_ptr<std::atomic<uint8_t>[]> changedBuckets(new (std::nothrow) std::atomic<uint8_t>[bucketsCount / 8 + 1]);
  if (!bucketMutexes || !changedBuckets) return nullptr;
  return std::unique_ptr<BuiltInDedupeCacheTable>(new (std::nothrow) BuiltInDedupeCacheTable(
      bucketsCount, entriesPerBucket, DataSizeFor(bucketsCount, entriesPerBucket), data, ownsData,
      std::move(bucketMutexes), std::move(changedBuckets)));
}

BuiltInDedupeCacheTable::BuiltInDedupeCacheTable(uint64_t bucketsCount, uint16_t entriesPerBucket,
                                                 uint64_t dataSize, uint8_t* data, bool ownsData,
                                                 std::unique_ptr<std::mutex[]> bucketMutexes,
                                                 std::unique_ptr<std::atomic<uint8_t>[]> changedBuckets) noexcept
    : bucketsCount_(bucketsCount),
      entriesPerBucket_(entriesPerBucket),
      dataSize_(dataSize),
      data_(data),
      ownsData_(ownsData),
      bucketMutexes_(std::move(bucketMutexes)),
      changedBucketsSize_(bucketsCount / 8 + 1),
      changedBuckets_(std::move(changedBuckets)) {
  for (uint64_t i = 0; i < changedBucketsSize_; ++i) changedBuckets_[i].store(0, std::memory_order_relaxed);
}

BuiltInDedupeCacheTable::~BuiltInDedupeCacheTable() {
  if (ownsData_) ::munmap(data_, dataSize_);
}

uint64_t BuiltInDedupeCacheTable::BucketOf(const Md5Key& key) const {
  uint64_t value = 0;
  // Copied rather than read through a pointer because offset 3 is not aligned for a 64-bit load.
  // The remainder depends on the bucket count: a value of 42 lands in bucket 2 of 10 but in bucket
  // 0 of 7, so a block can only be read with the count it was filled under.
  std::memcpy(&value, key.Bytes.data() + 3, sizeof(value));
  return value % bucketsCount_;
}

BuiltInDedupeCacheEntry* BuiltInDedupeCacheTable::Slots(uint64_t bucket) const {
  return reinterpret_cast<BuiltInDedupeCacheEntry*>(data_) + bucket * entriesPerBucket_;
}

const BuiltInDedupeCacheEntry* BuiltInDedupeCacheTable::GetBucket(uint64_t bucket) const { return Slots(bucket); }

int64_t BuiltInDedupeCacheTable::Find(const BuiltInDedupeCacheEntry* slots, const Md5Key& key, int64_t from) const {
  // The scan does not stop at a free slot, because a deletion can leave one in front of occupied
  // slots.
  for (int64_t i = from; i < entriesPerBucket_; ++i) {
    if (!slots[i].IsFree() && std::memcmp(slots[i].Key.Bytes.data(), key.Bytes.data(), sizeof(Md5Key)) == 0) return i;
  }
  return -1;
}

void BuiltInDedupeCacheTable::MarkChanged(uint64_t bucket) {
  const auto mask = static_cast<uint8_t>(1u << (bucket % 8));
  // Buckets sharing a byte have different mutexes, so the bit is set atomically. The old value
  // tells whether this call turned it on, and only then is the bucket counted: bucket 10 uses bit
  // 2 of byte 1, and marking it twice counts once.
  if ((changedBuckets_[bucket / 8].fetch_or(mask) & mask) == 0) ++changedBucketsCount_;
}

bool BuiltInDedupeCacheTable::IsBucketChanged(uint64_t bucket) const {
  return (changedBuckets_[bucket / 8].load() & (1u << (bucket % 8))) != 0;
}

void BuiltInDedupeCacheTable::ClearChangedBuckets() {
  for (uint64_t i = 0; i < changedBucketsSize_; ++i) changedBuckets_[i].store(0, std::memory_order_relaxed);
  // A mark arriving between the loop and this reset would keep its bit but lose its count, hence
  // the need for exclusive use.
  changedBucketsCount_ = 0;
}

void BuiltInDedupeCacheTable::SetCounters(uint64_t entriesCount, uint64_t overwriteCount) {
  entriesCount_ = entriesCount;
  overwriteCount_ = overwriteCount;
}

QorRecordId BuiltInDedupeCacheTable::Lookup(const Md5Key& key) {
  const uint64_t bucket = BucketOf(key);
  std::lock_guard lock(bucketMutexes_[bucket]);
  BuiltInDedupeCacheEntry* slots = Slots(bucket);
  const int64_t found = Find(slots, key);
  if (found < 0) return QorDataStructs::gEmptyRecordId;
  const BuiltInDedupeCacheEntry entry = slots[found];
  if (found > 0) {
    // The entry was copied out first because this shift overwrites its slot. With found = 3, slots
    // 0 to 2 move to 1 to 3 and the copy goes to slot 0; entries behind slot 3 stay put.
    std::memmove(static_cast<void*>(slots + 1), slots, static_cast<size_t>(found) * EntrySize);
    slots[0] = entry;
    MarkChanged(bucket);
  }
  return QorRecordId{entry.RecordId};
}

void BuiltInDedupeCacheTable::Insert(const Md5Key& key, QorRecordId recordId) { Store(key, recordId, true); }

bool BuiltInDedupeCacheTable::InsertIfAbsent(const Md5Key& key, QorRecordId recordId) {
  return Store(key, recordId, false);
}

bool BuiltInDedupeCacheTable::Store(const Md5Key& key, QorRecordId recordId, bool replace) {
  if (recordId.IsEmpty()) return false;
  const uint64_t bucket = BucketOf(key);
  std::lock_guard lock(bucketMutexes_[bucket]);
  BuiltInDedupeCacheEntry* slots = Slots(bucket);
  const int64_t found = Find(slots, key);
  if (found >= 0) {
    if (!replace) return false;
    // Storing the id already held still returns true, but leaves the bucket unmarked.
    if (slots[found].RecordId != recordId.Record) {
      slots[found].RecordId = recordId.Record;
      MarkChanged(bucket);
    }
    return true;
  }
  // Reached only when the whole bucket lacks the key, so a hole in front of an existing entry
  // cannot produce a duplicate.
  for (uint16_t i = 0; i < entriesPerBucket_; ++i) {
    if (slots[i].IsFree()) {
      slots[i].Key = key;
      slots[i].RecordId = recordId.Record;
      ++entriesCount_;
      MarkChanged(bucket);
      return true;
    }
  }
  // One entry comes in and one goes out, so only the overwrite counter moves and entriesCount_
  // stays as it is.
  ++overwriteCount_;
  // With 128 slots this moves 127 entries, 3048 bytes, and the entry in slot 127 is overwritten;
  // with a single slot it moves nothing and slot 0 is simply replaced.
  std::memmove(static_cast<void*>(slots + 1), slots, static_cast<size_t>(entriesPerBucket_ - 1) * EntrySize);
  slots[0].Key = key;
  slots[0].RecordId = recordId.Record;
  MarkChanged(bucket);
  return true;
}

QorRecordId BuiltInDedupeCacheTable::Peek(const Md5Key& key) {
  const uint64_t bucket = BucketOf(key);
  std::lock_guard lock(bucketMutexes_[bucket]);
  const int64_t found = Find(Slots(bucket), key);
  return found < 0 ? QorDataStructs::gEmptyRecordId : QorRecordId{Slots(bucket)[found].RecordId};
}

void BuiltInDedupeCacheTable::FreeSlots(BuiltInDedupeCacheEntry* slots, int64_t found, const Md5Key& key,
                                        uint64_t bucket) {
  // A data block written by an earlier version may hold the key more than
  // once (its inserts did not look for the key); the entries behind the
  // first one are of unknown age and must not come forward once it goes.
  for (int64_t i = found; i >= 0; i = Find(slots, key, i + 1)) {
    // A zero record id makes the slot free, and the counter drops once per slot: a key held in two
    // slots lowers it by 2.
    slots[i].RecordId = 0;
    slots[i].Key.Bytes.fill(BuiltInDedupeCacheEntry::DeletedKeyFiller);
    --entriesCount_;
  }
  MarkChanged(bucket);
}

bool BuiltInDedupeCacheTable::Delete(const Md5Key& key) {
  const uint64_t bucket = BucketOf(key);
  std::lock_guard lock(bucketMutexes_[bucket]);
  BuiltInDedupeCacheEntry* slots = Slots(bucket);
  const int64_t found = Find(slots, key);
  if (found < 0) return false;
  FreeSlots(slots, found, key, bucket);
  return true;
}

bool BuiltInDedupeCacheTable::DeleteIfHolds(const Md5Key& key, QorRecordId recordId) {
  const uint64_t bucket = BucketOf(key);
  std::lock_guard lock(bucketMutexes_[bucket]);
  BuiltInDedupeCacheEntry* slots = Slots(bucket);
  const int64_t found = Find(slots, key);
  if (found < 0) return false;
  // Any entry of the key naming the record counts, also one behind the
  // first (see FreeSlots).
  bool holds = false;
  for (int64_t i = found; i >= 0 && !holds; i = Find(slots, key, i + 1)) holds = slots[i].RecordId == recordId.Record;
  if (!holds) return false;
  // Freeing starts at the first entry, whatever id it holds. If the key's entries name records 7
  // and 9, a call for 9 frees both.
  FreeSlots(slots, found, key, bucket);
  return true;
}

void BuiltInDedupeCacheTable::Clear() {
  for (uint64_t bucket = 0; bucket < bucketsCount_; ++bucket) {
    BuiltInDedupeCacheEntry* slots = Slots(bucket);
    bool freed = false;
    for (uint16_t i = 0; i < entriesPerBucket_; ++i) {
      if (!slots[i].IsFree()) {
        slots[i].RecordId = 0;
        freed = true;
      }
    }
    // One atomic update per bucket rather than one per freed slot.
    if (freed) MarkChanged(bucket);
  }
  SetCounters(0, 0);
}

uint64_t BuiltInDedupeCacheTable::CountOccupiedSlots() const {
  // The bound comes from the geometry, not from dataSize_, so the padding that rounds the block up
  // to whole pages is not read as slots.
  const uint64_t slotsCount = bucketsCount_ * entriesPerBucket_;
  const auto* slots = reinterpret_cast<const BuiltInDedupeCacheEntry*>(data_);
  uint64_t occupied = 0;
  for (uint64_t i = 0; i < slotsCount; ++i) occupied += slots[i].IsFree() ? 0 : 1;
  return occupied;
}

void BuiltInDedupeCacheTable::Walk(const std::function<void(const Md5Key&, QorRecordId)>& onEntry,
                                   const std::function<void()>& onFree) const {
  const uint64_t entriesCount = entriesCount_.load();
  const uint64_t slotsCount = bucketsCount_ * entriesPerBucket_;
  const auto* slots = reinterpret_cast<const BuiltInDedupeCacheEntry*>(data_);
  uint64_t occupied = 0;
  for (uint64_t i = 0; i < slotsCount; ++i) {
    if (slots[i].IsFree()) {
      onFree();
    } else {
      ++occupied;
      onEntry(slots[i].Key, QorRecordId{slots[i].RecordId});
    }
    // Spares the free tail of the block: with a count of 2 and entries in slots 0 and 5, the walk
    // ends after slot 5. The counter must match the block, since a count that is too low ends the
    // walk before the remaining entries, and one that is too high makes it visit every slot.
    if (occupied == entriesCount) return;
  }
}

}  // namespace QorCore
