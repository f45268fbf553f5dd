#pragma once
// The local-file plug-in's space accounting. Every update interval it
// measures, for each storage location's data and metadata directories and
// for the simple-files and deduped-files locations, the volume's free bytes,
// the bytes of all regular files below the directory (the system's own) and
// the bytes used by everything else on the volume; from these it decides
// which storage locations take new datastores and whether the server takes
// writes at all, and it warns once per fall below a threshold:
//   - at or below the warning threshold: "Free space (%s) at mount point %s is
//     below %s bytes threshold." (the path stays writable);
//   - at or below the no-write threshold: "Free space (%s) at mount point %s
//     is below %s threshold. No write operations will be allowed." (a storage
//     location with such a data or metadata path takes no new datastores).
// A path leaves the no-write state only when it rises above the warning
// threshold.
//
// A path that does not exist or cannot be measured counts 0 and blocks
// nothing: it makes no location unwritable, and a simple-files or
// deduped-files location that cannot be measured does not stop writes.
// Measurement failures are logged, never thrown.
//
// HasFreeSpace: false while no location is writable (also before the first
// update); otherwise true when each measured simple-files and deduped-files
// location has more free bytes than its no-write threshold.
//
// Thread safety: updates run one at a time; their directory walks and volume
// queries hold no lock that a query takes, so queries answer the figures of
// the last finished update meanwhile (each update's figures replace the
// previous ones whole).

#include "plugins/common/interfaces/ISpaceInfoRetriever.h"
#include "plugins/filesystem/VolumeSpaceSource.h"
#include "server/foundation/concurrency/ScheduledCall.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace QorFilesystem {

struct SpaceThresholds {
  uint64_t Warning = 53687091200ull;  // 50 GiB
  uint64_t NoWrite = 10737418240ull;  // 10 GiB
};

struct SpaceInfoSettings {
  QorMisc::StorageLocationList StorageLocations;
  std::string SimpleFilesLocation;
  std::string DedupedFilesLocation;
  uint64_t UpdateIntervalMilliseconds = 300000;
  SpaceThresholds DataPaths;
  SpaceThresholds MetadataPaths;
  SpaceThresholds SimpleFiles;
  SpaceThresholds DedupedFiles;
};

class SpaceInfoRetriever : public QorMisc::ISpaceInfoRetriever {
 public:
  // `scheduler` runs the periodic update and outlives the object; null (the
  // tests that update by hand) leaves StartPeriodicUpdate refused. `volumes`
  // defaults to statvfs.
  SpaceInfoRetriever(QorMisc::ScheduledCall* scheduler, SpaceInfoSettings settings,
                     std::shared_ptr<IVolumeSpaceSource> volumes = nullptr);
  ~SpaceInfoRetriever() override;
  SpaceInfoRetriever(const SpaceInfoRetriever&) = delete;
  SpaceInfoRetriever& operator=(const SpaceInfoRetriever&) = delete;

  // Updates once on the calling thread, then schedules the update with the
  // scheduler (InvalidOperationException when there is none). A
  // second start replaces the schedule of the first.
  void StartPeriodicUpdate() override;
  void StopPeriodicUpdate() override;
  bool HasFreeSpace() override;
  void GetSpaceInfo(QorMisc::SpaceInfo& info) override;
  uint64_t GetUsedSpace() override;
  // SpaceInfo0 = data free + data used by others, SpaceInfo1 = data free,
  // SpaceInfo2 = data used by others, SpaceInfo3 = data own bytes.
  void FillStatistics(QorMisc::StatisticsSnapshot& statistics) override;
  void GetStorageLocations(QorMisc::StorageLocationList& locations) override;

  // One measurement of every path; what the scheduled call runs.
  void Update();

 private:
  struct PathFigures {
    uint64_t Own = 0;
    uint64_t UsedByOthers = 0;
    uint64_t Free = 0;
    bool Measured = false;
    bool Writable = true;
  };

  // updateMutex_ held.
  PathFigures MeasurePath(const std::string& path, const SpaceThresholds& thresholds);

  QorMisc::ScheduledCall* const scheduler_;
  const SpaceInfoSettings settings_;
  const std::shared_ptr<IVolumeSpaceSource> volumes_;

  // Serialises updates; guards warningStates_. Taken before mutex_.
  std::mutex updateMutex_;
  // Guards the published figures and the schedule's handle.
  std::mutex mutex_;
  QorMisc::SpaceInfo figures_;
  bool simpleFilesMeasured_ = false;
  bool dedupedFilesMeasured_ = false;
  QorMisc::StorageLocationList locations_;
  // 0 normal, 1 warned below the warning threshold, 2 warned below the
  // no-write threshold; under updateMutex_.
  std::map<std::string, int> warningStates_;
  std::unique_ptr<QorMisc::ScheduledCallHandle> updateHandle_;
};

}  // namespace QorFilesystem
