#pragma once
// The bucket table of the built-in dedupe cache: a fixed number of buckets of
// a fixed number of 24-byte slots, laid out back to back in one data block
// whose bytes are also the cache file's data block. The table never grows:
// when a bucket is full, a new entry pushes the bucket's last entry out.
//
// Placement: the data block is either owned (zero-filled, 4096-aligned,
// allocated here) or a view of memory that belongs to someone else (the
// mapping of a file being written by a resize), which must outlive the table.
//
// Slot order within a bucket is recency: a lookup hit moves its entry to
// slot 0, an insert into a full bucket lands in slot 0. Only occupied slots
// (record id not 0) ever match a key, so the key bytes that free slots keep
// cannot answer a lookup or be deleted twice. Inserting a key that is already
// present replaces its record id in place, so a stale id is never returned.
// A data block loaded from a file of an earlier version may hold a key more
// than once (its inserts did not look for the key): the first entry is the
// key's, and a deletion frees every entry of the key, so none of the others
// ever comes forward.
//
// Thread safety: Lookup, Peek, Insert, Delete and DeleteIfHolds take the
// key's bucket mutex and may run concurrently from any threads; the counters
// and the changed-bucket bitmap are atomics and stay exact. Peek changes
// nothing, so it may also run beside readers of the whole data block (a
// persist). Clear, Walk, ClearChangedBuckets and SetCounters take no bucket
// mutex: the caller keeps every other user away (the cache's exclusive
// hold).

#include "server/dedupecache/BuiltInDedupeCacheEntry.h"
#include "server/datastores/records/Md5Key.h"
#include "qor/QorRecordId.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace QorCore {

class BuiltInDedupeCacheTable {
 public:
  static constexpr uint64_t EntrySize = QorDataStructs::BuiltInDedupeCacheEntry::Size;
  // Slots per bucket of every table this system creates; a loaded file says
  // its own.
  static constexpr uint16_t DefaultEntriesPerBucket = 128;
  static constexpr uint64_t BytesPerBucket = DefaultEntriesPerBucket * EntrySize;
  static constexpr uint64_t DataAlignment = 4096;

  // Buckets of a table created for `sizeInBytes` (may be 0: too small).
  static uint64_t BucketsForSize(uint64_t sizeInBytes) { return sizeInBytes / BytesPerBucket; }
  // The data block size: buckets x entries per bucket x 24, rounded up to a
  // multiple of 4096; 0 when that does not fit in 64 bits.
  static uint64_t DataSizeFor(uint64_t bucketsCount, uint16_t entriesPerBucket);

  // A table over an owned, zero-filled data block whose pages are all mapped
  // before it returns (no page fault when keys arrive); null when the
  // geometry is empty (no bucket, no slot) or too large, or the memory cannot
  // be had.
  static std::unique_ptr<BuiltInDedupeCacheTable> CreateOwned(uint64_t bucketsCount, uint16_t entriesPerBucket);
  // A table over `entries` (at least DataSizeFor bytes, not owned); null for
  // a null pointer or a geometry CreateOwned refuses.
  static std::unique_ptr<BuiltInDedupeCacheTable> CreateView(uint64_t bucketsCount, uint16_t entriesPerBucket,
                                                             uint8_t* entries);

  ~BuiltInDedupeCacheTable();
  BuiltInDedupeCacheTable(const BuiltInDedupeCacheTable&) = delete;
  BuiltInDedupeCacheTable& operator=(const BuiltInDedupeCacheTable&) = delete;

  // Bytes 3 to 10 of the key as a little-endian u64, modulo the bucket count.
  uint64_t BucketOf(const QorDataStructs::Md5Key& key) const;

  // The key's record id, or the empty id. A hit outside slot 0 moves its
  // entry to slot 0 and marks the bucket changed.
  QorDataStructs::QorRecordId Lookup(const QorDataStructs::Md5Key& key);
  // Replaces the id of the key's entry when present; else stores the entry in
  // the first free slot, or, in a full bucket, in slot 0 after pushing every
  // entry one slot back (the last one is lost; counted in OverwriteCount).
  // An empty record id stores nothing: it would read as a free slot.
  void Insert(const QorDataStructs::Md5Key& key, QorDataStructs::QorRecordId recordId);
  // As Insert, but a key already present keeps its record id (false).
  bool InsertIfAbsent(const QorDataStructs::Md5Key& key, QorDataStructs::QorRecordId recordId);
  // The key's record id, or the empty id, leaving the slot order alone (no
  // bucket is marked changed).
  QorDataStructs::QorRecordId Peek(const QorDataStructs::Md5Key& key);
  // Frees the key's slots (record id 0, key bytes 0x05) and returns true;
  // false when the key is not present.
  bool Delete(const QorDataStructs::Md5Key& key);
  // As Delete, but only while an entry of the key holds `recordId`: a key
  // that names another record by now stays (false).
  bool DeleteIfHolds(const QorDataStructs::Md5Key& key, QorDataStructs::QorRecordId recordId);
  // Frees every occupied slot (key bytes stay) and zeroes both counters.
  void Clear();
  // Visits the slots in order, `onEntry` for an occupied one and `onFree` for
  // a free one, and stops after the slot at which the occupied slots seen
  // reach EntriesCount (an empty table: after its first slot).
  void Walk(const std::function<void(const QorDataStructs::Md5Key&, QorDataStructs::QorRecordId)>& onEntry,
            const std::function<void()>& onFree) const;

  uint8_t* GetData() { return data_; }
  const uint8_t* GetData() const { return data_; }
  const QorDataStructs::BuiltInDedupeCacheEntry* GetBucket(uint64_t bucket) const;
  uint64_t GetDataSize() const { return dataSize_; }
  uint64_t GetBucketsCount() const { return bucketsCount_; }
  uint16_t GetEntriesPerBucket() const { return entriesPerBucket_; }
  uint64_t GetEntriesCount() const { return entriesCount_.load(); }
  // The occupied slots of the data block, counted slot by slot (a data block
  // read from a file, whose header's count nothing checks). No bucket mutex:
  // the caller keeps every other user away.
  uint64_t CountOccupiedSlots() const;
  uint64_t GetOverwriteCount() const { return overwriteCount_.load(); }
  void SetCounters(uint64_t entriesCount, uint64_t overwriteCount);

  uint64_t GetChangedBucketsCount() const { return changedBucketsCount_.load(); }
  bool IsBucketChanged(uint64_t bucket) const;
  void ClearChangedBuckets();

 private:
  // Takes the per-bucket arrays made by Build; cannot fail.
  BuiltInDedupeCacheTable(uint64_t bucketsCount, uint16_t entriesPerBucket, uint64_t dataSize, uint8_t* data,
                          bool ownsData, std::unique_ptr<std::mutex[]> bucketMutexes,
                          std::unique_ptr<std::atomic<uint8_t>[]> changedBuckets) noexcept;
  // Null when the memory for the per-bucket arrays cannot be had; the data
  // block then stays the caller's.
  static std::unique_ptr<BuiltInDedupeCacheTable> Build(uint64_t bucketsCount, uint16_t entriesPerBucket,
                                                        uint8_t* data, bool ownsData);

  QorDataStructs::BuiltInDedupeCacheEntry* Slots(uint64_t bucket) const;
  // The first occupied slot from `from` on holding `key` in the bucket, or -1.
  int64_t Find(const QorDataStructs::BuiltInDedupeCacheEntry* slots, const QorDataStructs::Md5Key& key,
               int64_t from = 0) const;
  void MarkChanged(uint64_t bucket);
  // Insert (replace) or InsertIfAbsent; false when nothing was stored.
  bool Store(const QorDataStructs::Md5Key& key, QorDataStructs::QorRecordId recordId, bool replace);
  // Frees every slot of the bucket from `found` on that holds `key`. Bucket
  // mutex held.
  void FreeSlots(QorDataStructs::BuiltInDedupeCacheEntry* slots, int64_t found, const QorDataStructs::Md5Key& key,
                 uint64_t bucket);

  const uint64_t bucketsCount_;
  const uint16_t entriesPerBucket_;
  const uint64_t dataSize_;
  uint8_t* const data_;
  // Whether the destructor frees the block.
  const bool ownsData_;
  std::unique_ptr<std::mutex[]> bucketMutexes_;
  std::atomic<uint64_t> entriesCount_{0};
  std::atomic<uint64_t> overwriteCount_{0};
  std::atomic<uint64_t> changedBucketsCount_{0};
  // Bit b % 8 of byte b / 8 is set when bucket b changed since the last clear.
  const uint64_t changedBucketsSize_;
  std::unique_ptr<std::atomic<uint8_t>[]> changedBuckets_;
};

}  // namespace QorCore
