#pragma once
// The statistics of one write session: 34 unsigned 64-bit counters, all zero
// in a new record. The storage API's Flush hands the record to the client, so
// the field order is part of the external interface.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <bit>
#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

static_assert(std::endian::native == std::endian::little, "the record travels as a little-endian byte image");

#pragma pack(push, 1)
struct WriteSessionStats {
  // Not stored: set on every read from the session's auxiliary table (its
  // number of entries, smallest and largest value).
  uint64_t TableEntryCount = 0;
  // Bytes the storage plug-ins read for the session.
  uint64_t ReadBytes = 0;
  // Records removed by compaction or erased by a plug-in.
  uint64_t RecordsRemoved = 0;
  // Bytes freed by compaction or erased by a plug-in.
  uint64_t BytesFreed = 0;
  // Bytes saved by in-batch deduplication and by inline reference increments.
  uint64_t DeduplicatedBytes = 0;
  uint64_t ReferencesAdded = 0;
  // Keys the dedupe cache answered with a record id.
  uint64_t DedupeCacheHits = 0;
  // Keys found neither in the session's pending cache nor in the dedupe cache.
  uint64_t KeysNotFound = 0;
  // Reference changes refused because the stored key differs.
  uint64_t HashCollisions = 0;
  uint64_t PendingCacheHits = 0;
  uint64_t PendingCacheMisses = 0;
  // Pending-cache hits discarded because their datastore is no longer active
  // or refused the references.
  uint64_t PendingCacheHitsDropped = 0;
  uint64_t TableMinimum = 0;
  uint64_t TableMaximum = 0;
  // The cloud storage plug-in's own operation counters.
  uint64_t PluginCounter14 = 0;
  uint64_t PluginCounter15 = 0;
  uint64_t PluginCounter16 = 0;
  uint64_t PluginCounter17 = 0;
  uint64_t PluginCounter18 = 0;
  uint64_t PluginCounter19 = 0;
  uint64_t PluginCounter20 = 0;
  uint64_t PluginCounter21 = 0;
  uint64_t PluginCounter22 = 0;
  uint64_t PluginCounter23 = 0;
  uint64_t PluginCounter24 = 0;
  uint64_t PluginCounter25 = 0;
  uint64_t PluginCounter26 = 0;
  uint64_t PluginCounter27 = 0;
  uint64_t PluginCounter28 = 0;
  uint64_t PluginCounter29 = 0;
  uint64_t PluginCounter30 = 0;
  uint64_t PluginCounter31 = 0;
  uint64_t PluginCounter32 = 0;
  uint64_t PluginCounter33 = 0;

  bool operator==(const WriteSessionStats&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(WriteSessionStats) == 272);
static_assert(offsetof(WriteSessionStats, ReadBytes) == 8);
static_assert(offsetof(WriteSessionStats, DeduplicatedBytes) == 32);
static_assert(offsetof(WriteSessionStats, PendingCacheHitsDropped) == 88);
static_assert(offsetof(WriteSessionStats, TableMinimum) == 96);
static_assert(offsetof(WriteSessionStats, TableMaximum) == 104);
static_assert(offsetof(WriteSessionStats, PluginCounter14) == 112);
static_assert(offsetof(WriteSessionStats, PluginCounter33) == 264);

}  // namespace QorDataStructs

typedef QorDataStructs::WriteSessionStats QorWriteSessionStats;
#else
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorWriteSessionStats {
  uint64_t TableEntryCount;
  uint64_t ReadBytes;
  uint64_t RecordsRemoved;
  uint64_t BytesFreed;
  uint64_t DeduplicatedBytes;
  uint64_t ReferencesAdded;
  uint64_t DedupeCacheHits;
  uint64_t KeysNotFound;
  uint64_t HashCollisions;
  uint64_t PendingCacheHits;
  uint64_t PendingCacheMisses;
  uint64_t PendingCacheHitsDropped;
  uint64_t TableMinimum;
  uint64_t TableMaximum;
  uint64_t PluginCounter14;
  uint64_t PluginCounter15;
  uint64_t PluginCounter16;
  uint64_t PluginCounter17;
  uint64_t PluginCounter18;
  uint64_t PluginCounter19;
  uint64_t PluginCounter20;
  uint64_t PluginCounter21;
  uint64_t PluginCounter22;
  uint64_t PluginCounter23;
  uint64_t PluginCounter24;
  uint64_t PluginCounter25;
  uint64_t PluginCounter26;
  uint64_t PluginCounter27;
  uint64_t PluginCounter28;
  uint64_t PluginCounter29;
  uint64_t PluginCounter30;
  uint64_t PluginCounter31;
  uint64_t PluginCounter32;
  uint64_t PluginCounter33;
} QorWriteSessionStats;
#pragma pack(pop)
_Static_assert(sizeof(QorWriteSessionStats) == 272, "QorWriteSessionStats");
#endif
