#pragma once
// Space accounting of cloud storage: the capacity is the configured
// "MaxAzureStorageSize" (0, the default, takes no write), the used space the
// total length of the datastore container's blobs, recounted through the
// cloud datastore factory (one listing) at the start and then every minute on
// the server's second scheduler. Until a count has succeeded, the used space
// is the statistics' running total of written datastore bytes. A failed count
// is logged and keeps the previous figure.
//
// HasFreeSpace is asked before every write and never touches the cloud:
// used space strictly below the capacity. FillStatistics stores capacity,
// free (capacity - used, 0 when used exceeds it), used and used again into
// the four space counters. The per-location queries leave their arguments
// unchanged: cloud storage has no locations.
//
// Thread safety: every operation may be called from any thread; the figure is
// an atomic, no lock is taken. The services must outlive the object; the
// destructor stops the periodic count.

#include "plugins/azure/CloudSpaceInfoServices.h"
#include "plugins/common/interfaces/ISpaceInfoRetriever.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace QorMisc {
class ScheduledCallHandle;
}  // namespace QorMisc

namespace QorAzure {

class SpaceInfoRetriever : public QorMisc::ISpaceInfoRetriever {
 public:
  static constexpr uint64_t UpdateIntervalMilliseconds = 60000;

  explicit SpaceInfoRetriever(const CloudSpaceInfoServices& services);
  ~SpaceInfoRetriever() override;

  // Counts once now, then every minute on the scheduler.
  void StartPeriodicUpdate() override;
  void StopPeriodicUpdate() override;
  bool HasFreeSpace() override;
  void GetSpaceInfo(QorMisc::SpaceInfo&) override {}
  uint64_t GetUsedSpace() override { return usedSpace_.load(); }
  void FillStatistics(QorMisc::StatisticsSnapshot& statistics) override;
  void GetStorageLocations(QorMisc::StorageLocationList&) override {}

  // One count through the datastore factory (skipped while it is not
  // bound, or is no cloud factory).
  void Update();

 private:
  uint64_t UsedSpaceFigure() const;
  uint64_t Capacity() const;

  CloudSpaceInfoServices services_;
  std::atomic<uint64_t> usedSpace_{0};
  std::atomic<bool> usedSpaceKnown_{false};
  std::mutex handleMutex_;
  std::unique_ptr<QorMisc::ScheduledCallHandle> updateHandle_;
};

}  // namespace QorAzure
