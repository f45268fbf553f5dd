#pragma once
// A space-information service for tests that measures nothing: it reports
// the storage locations it was given, with Writable flags the test sets, and
// free space as HasSpace says. The periodic update does nothing; the figures
// are those SetSpace gave (all zero unless set).
//
// Thread safety: every call may come from any thread.

#include "plugins/common/interfaces/ISpaceInfoRetriever.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace QorTest {

class FakeSpaceInfoRetriever : public QorMisc::ISpaceInfoRetriever {
 public:
  explicit FakeSpaceInfoRetriever(QorMisc::StorageLocationList locations = {});

  void StartPeriodicUpdate() override {}
  void StopPeriodicUpdate() override {}
  bool HasFreeSpace() override { return HasSpace.load(); }
  void GetSpaceInfo(QorMisc::SpaceInfo& info) override;
  uint64_t GetUsedSpace() override { return 0; }
  void FillStatistics(QorMisc::StatisticsSnapshot&) override {}
  void GetStorageLocations(QorMisc::StorageLocationList& locations) override;

  // The location at `index` (configuration order) as measured writable or not.
  void SetWritable(size_t index, bool writable);
  void SetSpace(const QorMisc::SpaceInfo& space);

  std::atomic<bool> HasSpace{true};

 private:
  std::mutex mutex_;
  QorMisc::StorageLocationList locations_;
  QorMisc::SpaceInfo space_;
};

}  // namespace QorTest
