/*
 * Measures the configured directories and answers from the last finished measurement whether the
 * server may write. Update walks each path through MeasurePath, adds up the results in local
 * variables and then publishes them under mutex_, from where the query methods read them.
 * StartPeriodicUpdate measures once and hands further updates to the scheduler; StopPeriodicUpdate
 * cancels them and also runs on destruction. Warning states outlive a single update, so a message
 * appears on a change for the worse and not at each measurement.
 */
#include "plugins/filesystem/SpaceInfoRetriever.h"

#include "plugins/filesystem/ReadableSize.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/DataFolderLock.h"
#include "server/foundation/logging/LogWriter.h"

#include <atomic>
#include <filesystem>
#include <system_error>

namespace QorFilesystem {

namespace fs = std::filesystem;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

// The values rise with severity, because MeasurePath compares them with < to decide whether a
// warning is new.
enum WarningState { Normal = 0, BelowWarning = 1, BelowNoWrite = 2 };

}  // namespace

SpaceInfoRetriever::SpaceInfoRetriever(QorMisc::ScheduledCall* scheduler, SpaceInfoSettings settings,
                                       std::shared_ptr<IVolumeSpaceSource> volumes)
    : scheduler_(scheduler),
      settings_(std::move(settings)),
      volumes_(volumes ? std::move(volumes) : std::make_shared<StatvfsVolumeSpaceSource>()) {}

// The scheduled call holds a raw this, so it is cancelled before the members go away. An exception
// leaving a destructor would end the process, hence the catch.
SpaceInfoRetriever::~SpaceInfoRetriever() {
  try {
    StopPeriodicUpdate();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::StatisticsService, LogSeverity::Error, e, "Failed to stop space info updates");
  }
}

void SpaceInfoRetriever::StartPeriodicUpdate() {
  // A second start replaces the first schedule rather than adding one.
  StopPeriodicUpdate();
  // Runs before the scheduler check, so even a start that is refused for lack of a scheduler
  // leaves fresh figures behind.
  Update();
  if (scheduler_ == nullptr) throw QorMisc::InvalidOperationException("No scheduler for space info updates");
  auto handle = scheduler_->Schedule([this] { Update(); }, settings_.UpdateIntervalMilliseconds);
  std::lock_guard lock(mutex_);
  updateHandle_ = std::move(handle);
}

void SpaceInfoRetriever::StopPeriodicUpdate() {
  std::unique_ptr<QorMisc::ScheduledCallHandle> handle;
  {
    std::lock_guard lock(mutex_);
    // Moving the handle out leaves null, so a repeated stop finds nothing to cancel.
    handle = std::move(updateHandle_);
  }
  // Cancel waits for a running update, which needs the mutex: not held here.
  if (handle && scheduler_ != nullptr) scheduler_->Cancel(*handle);
}

// Combines the volume's capacity and free bytes with a recursive sum of file sizes, then compares
// the free bytes with the thresholds. An early return hands back the defaults: zeros, not
// measured, but writable.
SpaceInfoRetriever::PathFigures SpaceInfoRetriever::MeasurePath(const std::string& path,
                                                                const SpaceThresholds& thresholds) {
  PathFigures figures;
  try {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) return figures;

    VolumeSpace volume;
    try {
      volume = volumes_->Query(path);
    } catch (const std::system_error& e) {
      QOR_LOG(LogService::StatisticsService, LogSeverity::Error, "Failed to update space info, path %s error %s (%d)",
              path, e.code().message(), e.code().value());
      return figures;
    }

    uint64_t own = 0;
    fs::recursive_directory_iterator entry(path, fs::directory_options::skip_permission_denied, error);
    const fs::recursive_directory_iterator end;
    for (; !error && entry != end; entry.increment(error)) {
      // is_regular_file follows links, so a link to a file passes it and needs the separate
      // symlink test. A failed query gives false and skips the entry.
      std::error_code entryError;
      // Links are not followed: a file counts once, where it lies.
      if (!entry->is_regular_file(entryError) || entry->is_symlink(entryError)) continue;
      // The server's lock file is no stored data.
      if (QorMisc::Filesystem::DataFolderLock::IsLockFile(entry->path())) continue;
      const uint64_t size = entry->file_size(entryError);
      if (entryError) {
        QOR_LOG(LogService::StatisticsService, LogSeverity::Error,
                "Failed to update space info, path %s error %s (%d)", path, entryError.message(), entryError.value());
        continue;
      }
      own += size;
    }
    if (error) {
      QOR_LOG(LogService::StatisticsService, LogSeverity::Error, "Failed to update space info, path %s error %s (%d)",
              path, error.message(), error.value());
    }

    figures.Measured = true;
    figures.Own = own;
    figures.Free = volume.Available;
    // Files below the path may lie on other volumes (mount points): never
    // let the difference wrap around.
    const uint64_t accounted = own + volume.Available;
    // With capacity 100, own 30 and 50 available, others use 20; with own 60 the sum 110 exceeds
    // the capacity and the result is 0.
    figures.UsedByOthers = volume.Capacity > accounted ? volume.Capacity - accounted : 0;

    // A path seen for the first time starts at 0, Normal. The key is the path text, so a directory
    // serving as both data and metadata path shares one state and is not warned about twice.
    int& state = warningStates_[path];
    const uint64_t available = volume.Available;
    // With the default thresholds, 60 GiB free resets the state, exactly 50 GiB already warns, and
    // exactly 10 GiB already makes the path unwritable.
    if (available > thresholds.NoWrite && available > thresholds.Warning) {
      state = Normal;
    } else if (available > thresholds.NoWrite) {
      // The state only holds back messages. After a fall to 8 GiB and a rise to 30 GiB it stays
      // BelowNoWrite and nothing is logged, yet Writable keeps its default true, since it follows
      // the current reading alone.
      if (state < BelowWarning) {
        state = BelowWarning;
        QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                "Free space (%s) at mount point %s is below %s bytes threshold.", FormatReadableSize(available), path,
                FormatReadableSize(thresholds.Warning));
      }
    } else {
      figures.Writable = false;
      if (state < BelowNoWrite) {
        state = BelowNoWrite;
        QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                "Free space (%s) at mount point %s is below %s threshold. No write operations will be allowed.",
                FormatReadableSize(available), path, FormatReadableSize(thresholds.NoWrite));
      }
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::StatisticsService, LogSeverity::Error, e, "Failed to update space info, path %s",
                      path);
  }
  return figures;
}

void SpaceInfoRetriever::Update() {
  // The walks and the volumes' answers may take long: they run outside the
  // mutex every query takes (each write asks), and the figures are swapped
  // in whole at the end.
  std::lock_guard updating(updateMutex_);
  // Works on a copy, because the settings are const and the flags must not be visible before the
  // update is complete.
  QorMisc::StorageLocationList locations = settings_.StorageLocations;
  QorMisc::SpaceInfo figures{};
  for (QorMisc::StorageLocationParameters& location : locations) {
    location.Writable = true;
    const PathFigures data = MeasurePath(location.DataPath.string(), settings_.DataPaths);
    figures.DataOwn += data.Own;
    figures.DataUsedByOthers += data.UsedByOthers;
    figures.DataFree += data.Free;
    const PathFigures metadata = MeasurePath(location.MetadataPath.string(), settings_.MetadataPaths);
    figures.MetadataOwn += metadata.Own;
    figures.MetadataUsedByOthers += metadata.UsedByOthers;
    figures.MetadataFree += metadata.Free;
    // New datastores need both directories, so one of them short of space rules out the whole
    // location.
    location.Writable = data.Writable && metadata.Writable;
  }
  // The Writable result of this path and the deduped one is not used here; HasFreeSpace compares
  // their free bytes itself.
  const PathFigures simple = MeasurePath(settings_.SimpleFilesLocation, settings_.SimpleFiles);
  figures.SimpleFilesOwn = simple.Own;
  figures.SimpleFilesUsedByOthers = simple.UsedByOthers;
  figures.SimpleFilesFree = simple.Free;
  const PathFigures deduped = MeasurePath(settings_.DedupedFilesLocation, settings_.DedupedFiles);
  figures.DedupedFilesOwn = deduped.Own;
  figures.DedupedFilesUsedByOthers = deduped.UsedByOthers;
  figures.DedupedFilesFree = deduped.Free;

  std::lock_guard lock(mutex_);
  locations_ = std::move(locations);
  figures_ = figures;
  simpleFilesMeasured_ = simple.Measured;
  dedupedFilesMeasured_ = deduped.Measured;
}

bool SpaceInfoRetriever::HasFreeSpace() {
  std::lock_guard lock(mutex_);
  bool anyWritable = false;
  for (const auto& location : locations_) anyWritable = anyWritable || location.Writable;
  if (!anyWritable) return false;
  // The measured flag tells a full volume from a path that could not be measured, as both show 0
  // free bytes. Free bytes equal to the threshold already refuse writes.
  if (simpleFilesMeasured_ && figures_.SimpleFilesFree <= settings_.SimpleFiles.NoWrite) return false;
  if (dedupedFilesMeasured_ && figures_.DedupedFilesFree <= settings_.DedupedFiles.NoWrite) return false;
  return true;
}

void SpaceInfoRetriever::GetSpaceInfo(QorMisc::SpaceInfo& info) {
  std::lock_guard lock(mutex_);
  info = figures_;
}

uint64_t SpaceInfoRetriever::GetUsedSpace() {
  std::lock_guard lock(mutex_);
  return figures_.DataOwn + figures_.MetadataOwn + figures_.SimpleFilesOwn + figures_.DedupedFilesOwn;
}

// The mutex makes all four values come from the same update. Each counter is exchanged on its own,
// though, so a concurrent reader may see new and old counters side by side.
void SpaceInfoRetriever::FillStatistics(QorMisc::StatisticsSnapshot& statistics) {
  std::lock_guard lock(mutex_);
  // Readers of the statistics block take no lock of ours.
  auto store = [&statistics](QorMisc::StatisticsCounter counter, uint64_t value) {
    std::atomic_ref<uint64_t>(statistics.Counter(counter)).exchange(value);
  };
  // Data paths only: with 50 free and 20 used by others this stores 70, the space left if the
  // system's own data were not counted.
  store(QorMisc::StatisticsCounter::SpaceInfo0, figures_.DataFree + figures_.DataUsedByOthers);
  store(QorMisc::StatisticsCounter::SpaceInfo1, figures_.DataFree);
  store(QorMisc::StatisticsCounter::SpaceInfo2, figures_.DataUsedByOthers);
  store(QorMisc::StatisticsCounter::SpaceInfo3, figures_.DataOwn);
}

// Hands out the list with the Writable flags of the last finished update, not the configured list;
// before the first update it holds no locations.
void SpaceInfoRetriever::GetStorageLocations(QorMisc::StorageLocationList& locations) {
  std::lock_guard lock(mutex_);
  locations = locations_;
}

}  // namespace QorFilesystem
