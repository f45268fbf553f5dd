#pragma once
// The process-wide statistics as the counting sites see them. Counter
// operations are single atomic additions, cheap enough for the hot paths; the
// order of the operations is part of the interface and differs from the order
// of the counters in the block.
//
// Thread safety: every operation may be called from any thread.

#include "qor/StatisticsSnapshot.h"
#include "server/foundation/stats/IWriteSessionStatService.h"

#include <cstdint>

namespace QorMisc {

class IStatService {
 public:
  virtual ~IStatService() = default;

  // A copy of the whole 2192-byte block.
  virtual void GetSnapshot(StatisticsSnapshot& destination) const = 0;

  virtual void AddReceivedDataBytes(uint64_t amount) = 0;
  // Also feeds the write rates. The elapsed time is not used.
  virtual void AddWrittenDataBytes(uint64_t amount, uint64_t elapsedMilliseconds) = 0;
  // Also feeds the read rates. The elapsed time is not used.
  virtual void AddReadDataBytes(uint64_t amount, uint64_t elapsedMilliseconds) = 0;
  virtual void AddNominalBytesSaved(uint64_t amount) = 0;
  virtual void AddDeduplicatedBytes(uint64_t amount) = 0;
  virtual void AddReferencesAdded(uint64_t amount) = 0;
  virtual void AddDedupeCacheHits(uint64_t amount) = 0;
  virtual void AddKeysNotFound(uint64_t amount) = 0;
  virtual void AddHashCollisions(uint64_t amount) = 0;
  virtual void AddMissingRecords(uint64_t amount) = 0;
  virtual void AddSpareCounter(uint64_t amount) = 0;
  virtual void AddPendingCacheHits(uint64_t amount) = 0;
  virtual void AddPendingCacheMisses(uint64_t amount) = 0;
  virtual void AddPendingCacheHitsDropped(uint64_t amount) = 0;
  virtual void AddDatastoresCreated(uint64_t amount) = 0;
  virtual void AddSmallDatastoresCreated(uint64_t amount) = 0;
  // Negative to subtract; recomputes AverageDatastoreSize.
  virtual void AddDatastoreBytes(int64_t amount) = 0;
  virtual void AddCompactedBytes(uint64_t amount) = 0;
  virtual void AddCompactedRecords(uint64_t amount) = 0;
  virtual void AddDatastoresDeleted(uint64_t amount) = 0;
  virtual void AddSmallDatastoresDeleted(uint64_t amount) = 0;

  // Statistic id 0..39 (work-item types 0..26, API operations 27..39); other
  // ids are ignored.
  virtual void RecordOperationTime(int32_t statisticId, uint32_t milliseconds) = 0;
  // Queue type 0..10; `sampledValue` is the number of the queue's items
  // running when one finishes. The elapsed time is not stored. Other types are
  // ignored.
  virtual void RecordQueueTime(int32_t queueType, uint32_t elapsedMilliseconds, uint32_t sampledValue) = 0;

  // The per-write-session statistics, owned by this service; never null.
  virtual IWriteSessionStatService* GetWriteSessionStatService() = 0;
};

}  // namespace QorMisc
