/*
 * Gives the code under test and the test one shared session service: the code reaches it through
 * GetWriteSessionStatService, and the test reads the results back through Of. The process-wide
 * counters have empty bodies, so calls to them leave no trace.
 */
#pragma once
// A statistics service for tests that keeps only the per-session figures
// (a real WriteSessionStatService); every process-wide counter is dropped.
// Thread-safe as the session service is.

#include "server/foundation/stats/IStatService.h"
#include "server/foundation/stats/WriteSessionStatService.h"

#include <boost/uuid/uuid.hpp>

namespace QorTest {

class SessionStatsOnly : public QorMisc::IStatService {
 public:
  // Leaves the caller's snapshot untouched: whatever it held before the call is still there
  // afterwards, not zeros.
  void GetSnapshot(QorMisc::StatisticsSnapshot&) const override {}
  void AddReceivedDataBytes(uint64_t) override {}
  void AddWrittenDataBytes(uint64_t, uint64_t) override {}
  void AddReadDataBytes(uint64_t, uint64_t) override {}
  void AddNominalBytesSaved(uint64_t) override {}
  void AddDeduplicatedBytes(uint64_t) override {}
  void AddReferencesAdded(uint64_t) override {}
  void AddDedupeCacheHits(uint64_t) override {}
  void AddKeysNotFound(uint64_t) override {}
  void AddHashCollisions(uint64_t) override {}
  void AddMissingRecords(uint64_t) override {}
  void AddSpareCounter(uint64_t) override {}
  void AddPendingCacheHits(uint64_t) override {}
  void AddPendingCacheMisses(uint64_t) override {}
  void AddPendingCacheHitsDropped(uint64_t) override {}
  void AddDatastoresCreated(uint64_t) override {}
  void AddSmallDatastoresCreated(uint64_t) override {}
  void AddDatastoreBytes(int64_t) override {}
  void AddCompactedBytes(uint64_t) override {}
  void AddCompactedRecords(uint64_t) override {}
  void AddDatastoresDeleted(uint64_t) override {}
  void AddSmallDatastoresDeleted(uint64_t) override {}
  void RecordOperationTime(int32_t, uint32_t) override {}
  void RecordQueueTime(int32_t, uint32_t, uint32_t) override {}
  // Points at a member, so the pointer is valid only while this object lives, and the caller must
  // not delete it.
  QorMisc::IWriteSessionStatService* GetWriteSessionStatService() override { return &sessions_; }

  // Reads from the same service that GetWriteSessionStatService hands out, so figures recorded
  // through that pointer show up here.
  QorDataStructs::WriteSessionStats Of(const boost::uuids::uuid& session) {
    return sessions_.GetWriteSessionStats(session);
  }

 private:
  QorMisc::WriteSessionStatService sessions_;
};

}  // namespace QorTest
