#pragma once
// The statistics block: every process-wide figure in one flat 2192-byte
// little-endian structure. It is the copy the storage API's GetStatistics
// hands out and the first part of the statistics file, so its layout is fixed.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <bit>
#include <cstddef>
#include <cstdint>

namespace QorMisc {

// Index of each 64-bit counter in the block.
enum class StatisticsCounter : uint32_t {
  ReceivedDataBytes = 0,
  WrittenDataBytes = 1,
  ReadDataBytes = 2,
  NominalBytesSaved = 3,
  DeduplicatedBytes = 4,
  ReferencesAdded = 5,
  DedupeCacheHits = 6,
  KeysNotFound = 7,
  HashCollisions = 8,
  MissingRecords = 9,
  PendingCacheHits = 10,
  PendingCacheMisses = 11,
  PendingCacheHitsDropped = 12,
  SpareCounter = 13,
  DatastoresCreated = 14,
  DatastoreBytes = 15,
  AverageDatastoreSize = 16,
  SmallDatastoresCreated = 17,
  CompactedBytes = 18,
  CompactedRecords = 19,
  DatastoresDeleted = 20,
  SmallDatastoresDeleted = 21,
  // Never written by the statistics service: the storage API fills them in
  // its copy with the storage plug-in's space figures.
  SpaceInfo0 = 22,
  SpaceInfo1 = 23,
  SpaceInfo2 = 24,
  SpaceInfo3 = 25,
  AverageWriteRate = 26,
  AverageReadRate = 27,
  WriteRate = 28,
  ReadRate = 29,
};

inline constexpr uint32_t StatisticsCountersCount = 30;
// Ids 0-26 are the work-item types, 27-39 timed storage API operations.
inline constexpr uint32_t OperationStatisticsCount = 40;
// One per execution-queue type.
inline constexpr uint32_t QueueStatisticsCount = 11;
inline constexpr uint32_t StatisticsAddressSlots = 16;
// A committed datastore of at most this many bytes counts as small.
inline constexpr uint64_t SmallDatastoreMaxSize = 11184810;

// Timing of one kind of operation, durations in milliseconds.
struct OperationTimeStats {
  uint64_t Count;
  uint64_t Total;
  uint32_t Minimum;  // 0 until the first recording
  uint32_t Maximum;
  uint32_t Average;  // Total / Count, truncated to 32 bits
  uint32_t Index;    // the record's own position
};

// Concurrency of one execution queue: each sample is the number of items
// running when one of them finishes.
struct QueueStats {
  uint64_t Count;
  uint64_t Total;
  uint32_t Average;
  uint32_t Maximum;
  uint32_t Index;
  uint32_t Reserved;
};

struct StatisticsSnapshot {
  uint64_t Counters[StatisticsCountersCount];
  OperationTimeStats Operations[OperationStatisticsCount];
  QueueStats Queues[QueueStatisticsCount];
  char HostName[64];  // zero-terminated, at most 63 bytes
  char Addresses[StatisticsAddressSlots][16];  // zero-terminated dotted-decimal texts

  uint64_t& Counter(StatisticsCounter counter) { return Counters[static_cast<uint32_t>(counter)]; }
  uint64_t Counter(StatisticsCounter counter) const { return Counters[static_cast<uint32_t>(counter)]; }
};

static_assert(std::endian::native == std::endian::little, "the statistics block is little-endian as it stands");
static_assert(sizeof(OperationTimeStats) == 32);
static_assert(offsetof(OperationTimeStats, Minimum) == 16 && offsetof(OperationTimeStats, Average) == 24 &&
              offsetof(OperationTimeStats, Index) == 28);
static_assert(sizeof(QueueStats) == 32);
static_assert(offsetof(QueueStats, Average) == 16 && offsetof(QueueStats, Maximum) == 20 &&
              offsetof(QueueStats, Index) == 24);
static_assert(sizeof(StatisticsSnapshot) == 2192);
static_assert(offsetof(StatisticsSnapshot, Operations) == 240);
static_assert(offsetof(StatisticsSnapshot, Queues) == 1520);
static_assert(offsetof(StatisticsSnapshot, HostName) == 1872);
static_assert(offsetof(StatisticsSnapshot, Addresses) == 1936);

}  // namespace QorMisc

typedef QorMisc::OperationTimeStats QorOperationTimeStats;
typedef QorMisc::QueueStats QorQueueStats;
typedef QorMisc::StatisticsSnapshot QorStatisticsSnapshot;
#else
#include <stddef.h>
#include <stdint.h>

typedef struct QorOperationTimeStats {
  uint64_t Count;
  uint64_t Total;
  uint32_t Minimum;
  uint32_t Maximum;
  uint32_t Average;
  uint32_t Index;
} QorOperationTimeStats;
typedef struct QorQueueStats {
  uint64_t Count;
  uint64_t Total;
  uint32_t Average;
  uint32_t Maximum;
  uint32_t Index;
  uint32_t Reserved;
} QorQueueStats;
/* Counters: 30, in the order of QorMisc::StatisticsCounter (C++). */
typedef struct QorStatisticsSnapshot {
  uint64_t Counters[30];
  QorOperationTimeStats Operations[40];
  QorQueueStats Queues[11];
  char HostName[64];
  char Addresses[16][16];
} QorStatisticsSnapshot;
_Static_assert(sizeof(QorStatisticsSnapshot) == 2192, "QorStatisticsSnapshot");
_Static_assert(offsetof(QorStatisticsSnapshot, HostName) == 1872, "QorStatisticsSnapshot");
#endif
