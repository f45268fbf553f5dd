#pragma once
// The in-memory level of the datastore metadata cache: a least-recently-used
// map from datastore id to shared metadata, bounded by a number of entries
// (the capacity) and, when the byte budget is not 0, by an estimated size.
//
// Cost of an entry: 67 + 83 x (records present in its metadata) bytes, a fixed
// estimate computed from the metadata's current record count whenever the
// entry goes in or out. Changing the record count of a cached metadata in
// place makes the size drift by the difference; the size never goes below 0.
//
// Serialize/Deserialize write and read the persist file (MetadataCacheFileFormat.h)
// through an open file of a file factory.
//
// Not thread-safe: the owner serialises every call.

#include "server/datastores/metadata/DatastoreMetadata.h"
#include "server/foundation/files/IFile.h"

#include <tsl/robin_map.h>

#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

namespace QorCore {

class SizeBoundedLruCache {
 public:
  using MetadataPtr = std::shared_ptr<QorDataStructs::DatastoreMetadata>;
  using Evicted = std::vector<std::pair<uint64_t, MetadataPtr>>;

  static constexpr uint64_t EntryCost = 67;
  static constexpr uint64_t RecordCost = 83;

  // An empty cache; the map is reserved for `capacity` entries.
  SizeBoundedLruCache(uint64_t capacity, uint64_t maxSizeBytes);

  // A hit becomes the most recently used entry. Returns (found, metadata).
  std::pair<bool, MetadataPtr> Get(uint64_t id);

  // A present id gets the new value in its place (no eviction, even when a
  // bound is now exceeded). A new id first throws std::logic_error "space is
  // greater than m_max_size_bytes" (changing nothing) when its cost alone
  // exceeds the byte budget, then evicts from the least recently used end
  // until it fits both bounds, and goes in at the front. Returns the evicted
  // pairs, least recently used first. `metadata` must not be null.
  Evicted Put(uint64_t id, MetadataPtr metadata);

  void Erase(uint64_t id);
  void Clear();
  // New bounds; evicts (and drops) least recently used entries while the
  // count exceeds the capacity or the size exceeds the byte budget.
  void Resize(uint64_t capacity, uint64_t maxSizeBytes);
  void Reserve(uint64_t count);

  uint64_t Count() const { return entries_.size(); }
  uint64_t Capacity() const { return m_capacity; }
  uint64_t MaxSizeBytes() const { return m_max_size_bytes; }
  uint64_t SizeBytes() const { return m_size_bytes; }
  // The ids from the most to the least recently used.
  std::vector<uint64_t> Ids() const { return {m_order.begin(), m_order.end()}; }

  static uint64_t CostOf(const QorDataStructs::DatastoreMetadata& metadata) {
    return EntryCost + RecordCost * metadata.RecordsStored.GetCount();
  }

  // Writes the persist file into `file` from offset 0 (the caller opens it
  // empty and closes it, which makes it durable). A failed write throws
  // std::runtime_error "Unexpected end of file" (the cause is logged).
  void Serialize(QorMisc::Filesystem::IFile& file) const;
  // Replaces the content with the persist file read from `file`; the capacity
  // comes from the file, the byte budget stays. Failures:
  //   - fewer than 16 bytes: std::runtime_error "Unexpected end of file";
  //   - an entry cut short, or a blob length beyond the rest of the file:
  //     QorMisc::FilesystemException (14) "Unexpected end of file";
  //   - a read the file itself fails: its QorMisc::FilesystemException;
  //   - a blob length no datastore metadata can have:
  //     QorMisc::InvalidOperationException (7) "Invalid metadata buffer size";
  //   - the metadata parser's failures, and "space is greater than
  //     m_max_size_bytes", pass through.
  // Entries read before a failure stay; the owner clears them.
  void Deserialize(QorMisc::Filesystem::IFile& file);

 private:
  struct Entry {
    MetadataPtr Metadata;
    std::list<uint64_t>::iterator Position;
  };
  struct IdentityHash {
    size_t operator()(uint64_t id) const { return static_cast<size_t>(id); }
  };
  using Map = tsl::robin_map<uint64_t, Entry, IdentityHash>;

  void Insert(uint64_t id, MetadataPtr metadata, Evicted* evicted);
  void EvictBack(Evicted* evicted);
  void SubtractSize(uint64_t cost) { m_size_bytes = cost > m_size_bytes ? 0 : m_size_bytes - cost; }

  Map entries_;
  std::list<uint64_t> m_order;
  uint64_t m_capacity;
  uint64_t m_max_size_bytes;
  uint64_t m_size_bytes = 0;
};

}  // namespace QorCore
