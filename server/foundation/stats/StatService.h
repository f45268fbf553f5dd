#pragma once
// The process-wide statistics collector: counters of the write, read,
// deduplication and compaction paths, per-second rates, operation and queue
// timings, and the host's name and IPv4 addresses, kept in one statistics
// block. The block survives restarts in the statistics file, rewritten every
// persistence interval and at destruction.
//
// One instance per process, created by server start-up before any service
// that counts and destroyed at shutdown once every counting site is quiet.
// Counting sites reach it through GetInstance; the execution queues through
// the finished-item recorder (FinishedItemTimings.h) that becoming the process
// instance installs. It owns the per-write-session statistics service.
//
// The file is replaced whole (written to "<path>.tmp", flushed, renamed, its
// directory synced), so a crash leaves either the previous file or the new
// one, never a short one, and a persistence that ended stays.
// A missing, unreadable, short, long or inconsistent file starts the
// statistics from zero. An empty path keeps the statistics in memory only.
// Every file operation goes through the file factory given at construction
// (a local FileFactory by default), which the service shares.
//
// Thread safety: counters are lock-free atomics; each timing record, rate
// meter and running average (the average datastore size too) has its own
// mutex, never held together with another. The periodic work runs on the
// scheduler's worker.
//
// Sync point (tests): "StatService::DatastoreBytesAdded" once AddDatastoreBytes
// has added to the byte counter, before it computes the average.

#include "server/foundation/concurrency/MonotonicClock.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/stats/StatisticsConfiguration.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorMisc {

class StatService : public IStatService {
 public:
  // Where the host's name and addresses come from; the defaults ask the
  // operating system (LocalAddresses.h).
  struct HostInfoSource {
    std::function<std::string()> HostName;
    std::function<std::vector<std::string>(const std::string& hostName)> Addresses;
  };

  // Loads or resets the statistics, fills in the host information and
  // schedules the persistence and the one-second tick on `scheduler`, which
  // must outlive the service. Fails when the file's directory cannot be
  // created (the file factory's FilesystemException) or the host name cannot
  // be read. `files` null: a local FileFactory.
  StatService(const StatisticsConfiguration& configuration, ScheduledCall& scheduler,
              IMonotonicClock& clock = DefaultMonotonicClock(), HostInfoSource hostInfo = {},
              std::shared_ptr<Filesystem::IFileFactory> files = nullptr);
  // Cancels the periodic work and persists one last time.
  ~StatService() override;
  StatService(const StatService&) = delete;
  StatService& operator=(const StatService&) = delete;

  // Installs a new process instance. Throws InvalidOperationException while one
  // exists: two servers cannot share one statistics file on two schedulers.
  static StatService* CreateInstance(const StatisticsConfiguration& configuration, ScheduledCall& scheduler,
                                     std::shared_ptr<Filesystem::IFileFactory> files = nullptr);
  // The servers' form: the process instance shared by reference count. The
  // first acquisition creates it on `scheduler`, which it keeps alive until
  // the last release destroys it; later acquisitions share it as it is
  // (their configuration, scheduler and file factory are not used). Throws
  // InvalidOperationException while an instance made by CreateInstance exists.
  static StatService* AcquireInstance(const StatisticsConfiguration& configuration,
                                      std::shared_ptr<ScheduledCall> scheduler,
                                      std::shared_ptr<Filesystem::IFileFactory> files = nullptr);
  // Drops one acquisition; the last one destroys the instance (which persists
  // one last time). Without an acquisition it does nothing.
  static void ReleaseInstance();
  static StatService* GetInstance();
  // Destroys the instance whoever made it, and forgets every acquisition.
  static void DestroyInstance();

  void GetSnapshot(StatisticsSnapshot& destination) const override;

  void AddReceivedDataBytes(uint64_t amount) override;
  void AddWrittenDataBytes(uint64_t amount, uint64_t elapsedMilliseconds) override;
  void AddReadDataBytes(uint64_t amount, uint64_t elapsedMilliseconds) override;
  void AddNominalBytesSaved(uint64_t amount) override;
  void AddDeduplicatedBytes(uint64_t amount) override;
  void AddReferencesAdded(uint64_t amount) override;
  void AddDedupeCacheHits(uint64_t amount) override;
  void AddKeysNotFound(uint64_t amount) override;
  void AddHashCollisions(uint64_t amount) override;
  void AddMissingRecords(uint64_t amount) override;
  void AddSpareCounter(uint64_t amount) override;
  void AddPendingCacheHits(uint64_t amount) override;
  void AddPendingCacheMisses(uint64_t amount) override;
  void AddPendingCacheHitsDropped(uint64_t amount) override;
  void AddDatastoresCreated(uint64_t amount) override;
  void AddSmallDatastoresCreated(uint64_t amount) override;
  void AddDatastoreBytes(int64_t amount) override;
  void AddCompactedBytes(uint64_t amount) override;
  void AddCompactedRecords(uint64_t amount) override;
  void AddDatastoresDeleted(uint64_t amount) override;
  void AddSmallDatastoresDeleted(uint64_t amount) override;

  void RecordOperationTime(int32_t statisticId, uint32_t milliseconds) override;
  void RecordQueueTime(int32_t queueType, uint32_t elapsedMilliseconds, uint32_t sampledValue) override;

  IWriteSessionStatService* GetWriteSessionStatService() override { return writeSessionStats_.get(); }

  // The steps of the service's life, public for the scheduler and for tests.
  // Writes the file; failures are logged, never thrown. False when the file
  // was not written; true also without a path (nothing to save, nothing
  // written).
  bool PersistStats();
  // Loads the file; false (logged "Failed to read stats") when it is missing,
  // unreadable or inconsistent. The block is changed only on success.
  bool ReadStats();
  // Zero everything, then number the records.
  void ResetStats();
  // Host name (cut to 63 bytes) and up to 16 addresses; unused slots are
  // cleared. Addresses that cannot be resolved leave every slot empty.
  void FillHostInfo();
  // The one-second tick: WriteRate and ReadRate over the time since the last
  // tick; a tick within the same millisecond is skipped.
  void UpdateRates();
  // Folds the meters' throughput since their last sample into the running
  // averages; a zero rate or a zero interval changes nothing.
  void UpdateAverageRates();

  uint64_t GetWriteRateSamples() const;
  uint64_t GetReadRateSamples() const;

 private:
  struct RateMeter {
    std::mutex mutex;
    uint64_t bytes = 0;
    int64_t start = 0;
  };
  struct RunningAverage {
    mutable std::mutex mutex;
    uint64_t samples = 0;
  };

  std::atomic_ref<uint64_t> CounterRef(StatisticsCounter counter);
  uint64_t LoadCounter(StatisticsCounter counter) const;
  void Add(StatisticsCounter counter, uint64_t amount);
  void Sample(RateMeter& meter, RunningAverage& average, StatisticsCounter averageCounter, int64_t now);

  IMonotonicClock& clock_;
  HostInfoSource hostInfo_;
  std::shared_ptr<Filesystem::IFileFactory> files_;
  std::filesystem::path path_;
  uint32_t persistIntervalSeconds_;

  StatisticsSnapshot block_{};
  mutable std::array<std::mutex, OperationStatisticsCount> operationMutexes_;
  mutable std::array<std::mutex, QueueStatisticsCount> queueMutexes_;

  std::atomic<uint64_t> pendingWritten_{0};
  std::atomic<uint64_t> pendingRead_{0};
  RateMeter writeMeter_;
  RateMeter readMeter_;
  RunningAverage writeAverage_;
  RunningAverage readAverage_;
  // Serialises the recomputations of AverageDatastoreSize.
  std::mutex datastoreAverageMutex_;
  int64_t lastTick_ = 0;  // the scheduler's worker only

  std::mutex persistMutex_;

  std::unique_ptr<IWriteSessionStatService> writeSessionStats_;

  ScheduledCall& scheduler_;
  std::unique_ptr<ScheduledCallHandle> persistCall_;
  std::unique_ptr<ScheduledCallHandle> tickCall_;
};

}  // namespace QorMisc
