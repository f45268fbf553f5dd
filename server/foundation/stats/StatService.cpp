/*
 * Keeps the process-wide statistics block in memory, saves it to a file and derives transfer
 * rates. Counting calls add to atomic counters or update records under a mutex per record. Two
 * scheduled calls do the rest: one saves the block, the other recomputes the current and average
 * rates every second. Construction zeroes the block, loads a saved file if there is one, and then
 * fills in the host details. The process instance is published through an atomic pointer, while
 * creating and destroying it happens under one mutex.
 */
#include "server/foundation/stats/StatService.h"

#include "server/foundation/concurrency/FinishedItemTimings.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/StatisticsFile.h"
#include "server/foundation/stats/WriteSessionStatService.h"
#include "server/foundation/util/LocalAddresses.h"
#include "server/foundation/util/SyncPoint.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace QorMisc {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;

// Counting sites load this without a lock; it is changed only with g_instanceMutex held.
std::atomic<StatService*> g_instance{nullptr};
std::mutex g_instanceMutex;
// Guarded by g_instanceMutex: the acquisitions of the shared instance and the
// scheduler it runs on, released after the instance.
size_t g_instanceReferences = 0;
// The instance's destructor cancels its calls on the scheduler, so the scheduler has to outlive
// it.
std::shared_ptr<ScheduledCall> g_instanceScheduler;

constexpr const char* kPersistFunction = "QorMisc::StatService::PersistStats";
constexpr const char* kReadFunction = "QorMisc::StatService::ReadStats";

// Without a log writer the message is dropped.
void LogError(const char* functionName, const std::string& text) {
  if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr) {
    logger->Write(LogService::StatisticsService, functionName, LogSeverity::Error, text);
  }
}

// The service's files belong to no write session.
const Filesystem::WriteSessionId NoSession{};

// The execution queues' timings go to the process instance of the moment.
void StatServiceRecordFinishedItem(const FinishedItemTiming& timing) {
  // The pointer is loaded once, so both records of an item go to the same instance.
  if (auto* statistics = StatService::GetInstance(); statistics != nullptr) {
    statistics->RecordOperationTime(timing.ItemType, timing.ElapsedMilliseconds);
    statistics->RecordQueueTime(timing.QueueType, timing.ElapsedMilliseconds, timing.RunningItems);
  }
}

}  // namespace

StatService::StatService(const StatisticsConfiguration& configuration, ScheduledCall& scheduler,
                         IMonotonicClock& clock, HostInfoSource hostInfo,
                         std::shared_ptr<Filesystem::IFileFactory> files)
    : clock_(clock),
      hostInfo_(std::move(hostInfo)),
      files_(files ? std::move(files) : std::make_shared<Filesystem::FileFactory>()),
      path_(configuration.StatisticsStoragePath),
      persistIntervalSeconds_(configuration.PersistIntervalSeconds),
      writeSessionStats_(std::make_unique<WriteSessionStatService>(clock)),
      scheduler_(scheduler) {
  // Sources left empty fall back to lookups on this machine. CreateInstance and AcquireInstance
  // pass an empty HostInfoSource and depend on this.
  if (!hostInfo_.HostName) hostInfo_.HostName = [] { return GetLocalHostName(); };
  if (!hostInfo_.Addresses) {
    hostInfo_.Addresses = [](const std::string& hostName) { return GetLocalIpv4Addresses(hostName); };
  }
  const int64_t now = clock_.NowNanoseconds();
  writeMeter_.start = now;
  readMeter_.start = now;

  // Gives the block zero counts and numbered records even when no file is read afterwards.
  ResetStats();
  if (!path_.empty()) {
    const auto exists = [this](const std::string& path) {
      return files_->FileExists(path, NoSession) || files_->DirectoryExists(path, NoSession);
    };
    const std::string parent = path_.parent_path().string();
    // A missing parent directory means there can be no saved file, so the directory is created and
    // reading is skipped. A path without a parent goes straight to the check for the file itself.
    if (!parent.empty() && !exists(parent)) {
      // A failure here fails the start: the statistics could never be saved.
      files_->MakeSurePathExist(parent, NoSession);
    } else if (exists(path_.string()) && !ReadStats()) {
      ResetStats();
    }
  }
  // Must follow the load: the file carries the host name and addresses of the run that saved it,
  // and they are overwritten here.
  FillHostInfo();
  // Taken after the load and the host lookup so that their duration does not count in the first
  // current rate, and before the tick is scheduled because UpdateRates reads it.
  lastTick_ = clock_.NowNanoseconds();

  if (!path_.empty()) {
    // The interval is widened to 64 bits before it becomes milliseconds: 300 seconds give 300,000.
    persistCall_ = scheduler_.Schedule([this] { PersistStats(); },
                                       static_cast<uint64_t>(persistIntervalSeconds_) * 1000);
  }
  // UpdateRates uses lastTick_ without a lock and so relies on ticks not overlapping.
  tickCall_ = scheduler_.Schedule(
      [this] {
        UpdateRates();
        UpdateAverageRates();
      },
      1000);
}

// Both scheduled calls use this object, so they are cancelled before anything is torn down. The
// last save then keeps what was counted since the previous periodic one. Without a path no persist
// call was scheduled, hence the check.
StatService::~StatService() {
  if (persistCall_) scheduler_.Cancel(*persistCall_);
  scheduler_.Cancel(*tickCall_);
  if (!path_.empty()) PersistStats();
  writeSessionStats_.reset();
}

// Creates an instance that is not reference-counted: ReleaseInstance sees a count of zero and
// leaves it alone, so DestroyInstance is what removes it. The scheduler is not kept here; the
// caller must keep it alive until then.
StatService* StatService::CreateInstance(const StatisticsConfiguration& configuration, ScheduledCall& scheduler,
                                         std::shared_ptr<Filesystem::IFileFactory> files) {
  std::lock_guard lock(g_instanceMutex);
  if (g_instance.load() != nullptr) {
    throw InvalidOperationException("The statistics service of this process already exists.");
  }
  g_instance.store(new StatService(configuration, scheduler, DefaultMonotonicClock(), {}, std::move(files)));
  // The recorder stays set when the instance is deleted, which is why it checks for null.
  SetFinishedItemRecorder(&StatServiceRecordFinishedItem);
  return g_instance.load();
}

// The first acquisition creates the instance from its arguments; later ones share it and ignore
// theirs. Each successful call is to be matched by one ReleaseInstance. The first acquisition
// throws when CreateInstance has already made an instance or when the scheduler is null.
StatService* StatService::AcquireInstance(const StatisticsConfiguration& configuration,
                                          std::shared_ptr<ScheduledCall> scheduler,
                                          std::shared_ptr<Filesystem::IFileFactory> files) {
  std::lock_guard lock(g_instanceMutex);
  if (g_instanceReferences == 0) {
    if (g_instance.load() != nullptr) {
      throw InvalidOperationException("The statistics service of this process already exists.");
    }
    if (!scheduler) throw ArgumentException("scheduler");
    // The scheduler is stored and the count raised only after construction succeeded. If the
    // constructor throws, no instance is published and the next acquisition starts afresh.
    g_instance.store(new StatService(configuration, *scheduler, DefaultMonotonicClock(), {}, std::move(files)));
    g_instanceScheduler = std::move(scheduler);
    SetFinishedItemRecorder(&StatServiceRecordFinishedItem);
  }
  ++g_instanceReferences;
  return g_instance.load();
}

void StatService::ReleaseInstance() {
  std::shared_ptr<ScheduledCall> scheduler;
  {
    std::lock_guard lock(g_instanceMutex);
    if (g_instanceReferences == 0) return;
    // After two acquisitions the first release takes the count from 2 to 1 and returns here; the
    // second reaches 0 and deletes the instance.
    if (--g_instanceReferences != 0) return;
    // The destructor runs with the mutex held, so an acquisition that comes meanwhile waits for
    // the final save and then loads what it wrote.
    delete g_instance.exchange(nullptr);
    scheduler = std::move(g_instanceScheduler);
  }
  // The scheduler's worker is joined outside the mutex.
  scheduler.reset();
}

StatService* StatService::GetInstance() { return g_instance.load(); }

// Removes the instance whatever its reference count, including one from CreateInstance. With no
// instance the delete receives null and does nothing.
void StatService::DestroyInstance() {
  std::shared_ptr<ScheduledCall> scheduler;
  {
    std::lock_guard lock(g_instanceMutex);
    // A late counting site finds no instance rather than a dying one.
    delete g_instance.exchange(nullptr);
    // Outstanding acquisitions are forgotten; a release that follows finds zero and returns,
    // unless a new acquisition has raised the count again.
    g_instanceReferences = 0;
    scheduler = std::move(g_instanceScheduler);
  }
  scheduler.reset();
}

// The block holds plain integers so that it can be copied and encoded as it is. Atomicity comes
// from the access, so code that touches a shared counter must go through here or LoadCounter.
std::atomic_ref<uint64_t> StatService::CounterRef(StatisticsCounter counter) {
  return std::atomic_ref<uint64_t>(block_.Counter(counter));
}

uint64_t StatService::LoadCounter(StatisticsCounter counter) const {
  // The cast drops const because atomic_ref needs a mutable reference; the counter is only loaded.
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(block_.Counters[static_cast<uint32_t>(counter)])).load();
}

void StatService::Add(StatisticsCounter counter, uint64_t amount) { CounterRef(counter).fetch_add(amount); }

// Each counter is loaded on its own and each record is copied under its mutex, so a single value
// or record is consistent in itself. The snapshot as a whole is not one instant: counting may go
// on between two copies.
void StatService::GetSnapshot(StatisticsSnapshot& destination) const {
  for (uint32_t i = 0; i < StatisticsCountersCount; ++i) {
    destination.Counters[i] = LoadCounter(static_cast<StatisticsCounter>(i));
  }
  for (uint32_t i = 0; i < OperationStatisticsCount; ++i) {
    std::lock_guard lock(operationMutexes_[i]);
    destination.Operations[i] = block_.Operations[i];
  }
  for (uint32_t i = 0; i < QueueStatisticsCount; ++i) {
    std::lock_guard lock(queueMutexes_[i]);
    destination.Queues[i] = block_.Queues[i];
  }
  // Written only during construction.
  std::memcpy(destination.HostName, block_.HostName, sizeof(block_.HostName));
  std::memcpy(destination.Addresses, block_.Addresses, sizeof(block_.Addresses));
}

void StatService::AddReceivedDataBytes(uint64_t amount) { Add(StatisticsCounter::ReceivedDataBytes, amount); }

// The bytes go into three tallies: the lasting counter, the pending sum that UpdateRates drains
// and the meter that Sample drains. The last two are separate because each is emptied by its own
// calculation; with a shared one, the first to run would leave nothing for the other.
void StatService::AddWrittenDataBytes(uint64_t amount, uint64_t) {
  Add(StatisticsCounter::WrittenDataBytes, amount);
  pendingWritten_.fetch_add(amount);
  std::lock_guard lock(writeMeter_.mutex);
  writeMeter_.bytes += amount;
}

void StatService::AddReadDataBytes(uint64_t amount, uint64_t) {
  Add(StatisticsCounter::ReadDataBytes, amount);
  pendingRead_.fetch_add(amount);
  std::lock_guard lock(readMeter_.mutex);
  readMeter_.bytes += amount;
}

void StatService::AddNominalBytesSaved(uint64_t amount) { Add(StatisticsCounter::NominalBytesSaved, amount); }
void StatService::AddDeduplicatedBytes(uint64_t amount) { Add(StatisticsCounter::DeduplicatedBytes, amount); }
void StatService::AddReferencesAdded(uint64_t amount) { Add(StatisticsCounter::ReferencesAdded, amount); }
void StatService::AddDedupeCacheHits(uint64_t amount) { Add(StatisticsCounter::DedupeCacheHits, amount); }
void StatService::AddKeysNotFound(uint64_t amount) { Add(StatisticsCounter::KeysNotFound, amount); }
void StatService::AddHashCollisions(uint64_t amount) { Add(StatisticsCounter::HashCollisions, amount); }
void StatService::AddMissingRecords(uint64_t amount) { Add(StatisticsCounter::MissingRecords, amount); }
void StatService::AddSpareCounter(uint64_t amount) { Add(StatisticsCounter::SpareCounter, amount); }
void StatService::AddPendingCacheHits(uint64_t amount) { Add(StatisticsCounter::PendingCacheHits, amount); }
void StatService::AddPendingCacheMisses(uint64_t amount) { Add(StatisticsCounter::PendingCacheMisses, amount); }
void StatService::AddPendingCacheHitsDropped(uint64_t amount) {
  Add(StatisticsCounter::PendingCacheHitsDropped, amount);
}
void StatService::AddDatastoresCreated(uint64_t amount) { Add(StatisticsCounter::DatastoresCreated, amount); }
void StatService::AddSmallDatastoresCreated(uint64_t amount) {
  Add(StatisticsCounter::SmallDatastoresCreated, amount);
}

void StatService::AddDatastoreBytes(int64_t amount) {
  // A negative amount subtracts through unsigned wrap-around: 1000 plus -100 converted to 64 bits
  // gives 900.
  CounterRef(StatisticsCounter::DatastoreBytes).fetch_add(static_cast<uint64_t>(amount));
  QOR_SYNC_POINT("StatService::DatastoreBytesAdded");
  // Two additions at once must not leave the average of the earlier total:
  // the average is computed from the counters as they are now, and the last
  // computation sees every addition made before it.
  std::lock_guard lock(datastoreAverageMutex_);
  // The divisor is the number of datastores that remain: 6000 bytes with 5 created and 2 deleted
  // give 6000 / 3 = 2000.
  const uint64_t bytes = LoadCounter(StatisticsCounter::DatastoreBytes);
  const uint64_t created = LoadCounter(StatisticsCounter::DatastoresCreated);
  const uint64_t deleted = LoadCounter(StatisticsCounter::DatastoresDeleted);
  // More deletions than creations (datastores created before the statistics
  // were reset) would wrap the divisor; there is no meaningful average then.
  const uint64_t average = created > deleted ? static_cast<uint32_t>(bytes / (created - deleted)) : 0;
  // Counting a creation or deletion does not refresh the average by itself; it follows at the next
  // change of the byte total.
  CounterRef(StatisticsCounter::AverageDatastoreSize).store(average);
}

void StatService::AddCompactedBytes(uint64_t amount) { Add(StatisticsCounter::CompactedBytes, amount); }
void StatService::AddCompactedRecords(uint64_t amount) { Add(StatisticsCounter::CompactedRecords, amount); }
void StatService::AddDatastoresDeleted(uint64_t amount) { Add(StatisticsCounter::DatastoresDeleted, amount); }
void StatService::AddSmallDatastoresDeleted(uint64_t amount) {
  Add(StatisticsCounter::SmallDatastoresDeleted, amount);
}

void StatService::RecordOperationTime(int32_t statisticId, uint32_t milliseconds) {
  if (statisticId < 0 || static_cast<uint32_t>(statisticId) >= OperationStatisticsCount) return;
  std::lock_guard lock(operationMutexes_[statisticId]);
  auto& record = block_.Operations[statisticId];
  // Counts come from a file without a checksum: one at its limit stays there
  // rather than wrap to a zero divisor.
  if (record.Count != UINT64_MAX) record.Count += 1;
  record.Total += milliseconds;
  // Count is at least 1 here. Durations of 10, 20 and 33 ms give 63 / 3 = 21.
  record.Average = static_cast<uint32_t>(record.Total / record.Count);
  // Zero marks a minimum not yet set, so the first duration fills it; 7, 5 and 9 ms leave 5.
  if (record.Minimum == 0 || milliseconds < record.Minimum) record.Minimum = milliseconds;
  if (milliseconds > record.Maximum) record.Maximum = milliseconds;
}

// Averages the sampled number of running items, not a time: samples 1, 4 and 4 give 9 / 3 = 3.
void StatService::RecordQueueTime(int32_t queueType, uint32_t, uint32_t sampledValue) {
  if (queueType < 0 || static_cast<uint32_t>(queueType) >= QueueStatisticsCount) return;
  std::lock_guard lock(queueMutexes_[queueType]);
  auto& record = block_.Queues[queueType];
  if (record.Count != UINT64_MAX) record.Count += 1;
  record.Total += sampledValue;
  record.Average = static_cast<uint32_t>(record.Total / record.Count);
  if (sampledValue > record.Maximum) record.Maximum = sampledValue;
}

// Returns true when the file was replaced or there is no path. Standard exceptions are logged and
// become false, which matters because the destructor calls this too.
bool StatService::PersistStats() {
  // No file to keep them in: nothing to save (a server of the process that
  // names one still asks, the instance being the first server's).
  if (path_.empty()) return true;
  // Two saves at once would write the same temporary file.
  std::lock_guard lock(persistMutex_);
  try {
    StatisticsFile file;
    GetSnapshot(file.Block);
    // The averages themselves are counters in the block. Their sample counts are saved beside
    // them, since a running mean cannot be continued without its weight.
    file.WriteRateSamples = GetWriteRateSamples();
    file.ReadRateSamples = GetReadRateSamples();
    const auto bytes = file.Encode();

    // The new content goes to a temporary file that replaces the old one only
    // once it is complete and on disk.
    const std::string temporary = path_.string() + ".tmp";
    std::unique_ptr<Filesystem::IFile> output;
    try {
      output = files_->OpenOrCreateFile(temporary, Filesystem::OpenMode::ReadWrite,
                                        Filesystem::CreateMode::CreateAlways, NoSession);
    } catch (const std::exception&) {
      // Caught by the outer handler, which logs it and returns false; the previous file is still
      // in place.
      throw FilesystemException("Failed to open stats file");
    }
    bool written = true;
    try {
      output->Write(0, bytes.size(), bytes.data(), Filesystem::FileIoOrigin::Start);
      // The flush has to precede the rename, or a crash could leave the final name on incomplete
      // content.
      output->Flush();
      output->Close();
    } catch (const std::exception&) {
      written = false;
    }
    // The file object is released before its file is removed or renamed, also when the write threw
    // before reaching Close.
    output.reset();
    if (!written) {
      try {
        files_->RemoveFile(temporary, NoSession);
      } catch (const std::exception&) {
        // A leftover temporary file is replaced by the next persistence.
      }
      LogError(kPersistFunction, "Failed to persist stats");
      return false;
    }
    // A failing rename or directory sync ends in the outer handler. When only the sync fails, the
    // result is false although the new file already has its final name.
    files_->Rename(temporary, path_.string(), NoSession);
    // The new name lasts only once its directory is synced.
    files_->SyncDirectory(path_.has_parent_path() ? path_.parent_path().string() : std::string("."), NoSession);
    return true;
  } catch (const std::exception& e) {
    if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr) {
      logger->WriteException(LogService::StatisticsService, kPersistFunction, LogSeverity::Error,
                             "Failed to save statistics.", e);
    }
  }
  return false;
}

// Decodes the whole file before changing the block, so a false return leaves the current
// statistics as they were.
bool StatService::ReadStats() {
  std::lock_guard lock(persistMutex_);
  std::optional<StatisticsFile> file;
  try {
    const auto opened =
        files_->OpenOrCreateFile(path_.string(), Filesystem::OpenMode::Read, Filesystem::CreateMode::OpenExisting,
                                 NoSession);
    // Only a file of exactly the statistics file's size is read.
    if (opened->GetSize() == StatisticsFile::Size) {
      std::array<uint8_t, StatisticsFile::Size> bytes;
      opened->Read(0, bytes.size(), bytes.data(), Filesystem::FileIoOrigin::Start);
      file = StatisticsFile::Decode(bytes.data(), bytes.size());
    }
  } catch (const std::exception&) {
    // Unreadable: logged below like a bad file.
  }
  if (!file) {
    LogError(kReadFunction, "Failed to read stats");
    return false;
  }
  // From here on nothing is rejected. The locks nest as in PersistStats: persistMutex_ first, then
  // one record or average mutex at a time.
  for (uint32_t i = 0; i < StatisticsCountersCount; ++i) {
    CounterRef(static_cast<StatisticsCounter>(i)).store(file->Block.Counters[i]);
  }
  for (uint32_t i = 0; i < OperationStatisticsCount; ++i) {
    std::lock_guard recordLock(operationMutexes_[i]);
    block_.Operations[i] = file->Block.Operations[i];
  }
  for (uint32_t i = 0; i < QueueStatisticsCount; ++i) {
    std::lock_guard recordLock(queueMutexes_[i]);
    block_.Queues[i] = file->Block.Queues[i];
  }
  std::memcpy(block_.HostName, file->Block.HostName, sizeof(block_.HostName));
  std::memcpy(block_.Addresses, file->Block.Addresses, sizeof(block_.Addresses));
  {
    std::lock_guard averageLock(writeAverage_.mutex);
    // Restores the weight of the average loaded with the counters. With 99 saved samples the next
    // rate counts for one hundredth.
    writeAverage_.samples = file->WriteRateSamples;
  }
  {
    std::lock_guard averageLock(readAverage_.mutex);
    readAverage_.samples = file->ReadRateSamples;
  }
  return true;
}

// Zeroes what the file would hold; pending bytes and meters are left alone. The average rates are
// among the counters, so their sample counts must be cleared with them, or the first new rate
// would be averaged with a heavily weighted zero.
void StatService::ResetStats() {
  for (uint32_t i = 0; i < StatisticsCountersCount; ++i) CounterRef(static_cast<StatisticsCounter>(i)).store(0);
  for (uint32_t i = 0; i < OperationStatisticsCount; ++i) {
    std::lock_guard lock(operationMutexes_[i]);
    block_.Operations[i] = OperationTimeStats{};
    // A fresh record does not know its position in the array, so the number is set again after the
    // reset.
    block_.Operations[i].Index = i;
  }
  for (uint32_t i = 0; i < QueueStatisticsCount; ++i) {
    std::lock_guard lock(queueMutexes_[i]);
    block_.Queues[i] = QueueStats{};
    block_.Queues[i].Index = i;
  }
  std::memset(block_.HostName, 0, sizeof(block_.HostName));
  std::memset(block_.Addresses, 0, sizeof(block_.Addresses));
  {
    std::lock_guard lock(writeAverage_.mutex);
    writeAverage_.samples = 0;
  }
  std::lock_guard lock(readAverage_.mutex);
  readAverage_.samples = 0;
}

void StatService::FillHostInfo() {
  // An exception from the host name source is not caught and fails the construction, whereas a
  // failed address lookup only logs a warning and leaves the slots empty.
  const std::string hostName = hostInfo_.HostName();
  std::memset(block_.HostName, 0, sizeof(block_.HostName));
  // Copies at most one byte less than the field holds, so a long name is cut and the zeroed field
  // still ends in a zero byte.
  std::memcpy(block_.HostName, hostName.data(), std::min(hostName.size(), sizeof(block_.HostName) - 1));

  // Addresses of a previous start must not pass for this machine's.
  std::memset(block_.Addresses, 0, sizeof(block_.Addresses));
  std::vector<std::string> addresses;
  try {
    addresses = hostInfo_.Addresses(hostName);
  } catch (const std::exception& e) {
    if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr) {
      logger->WriteException(LogService::StatisticsService, "QorMisc::StatService::FillHostInfo",
                             LogSeverity::Warning, "Failed to resolve the local addresses of host " + hostName, e);
    }
  }
  // Addresses beyond the available slots are dropped, and slots without an address stay zeroed.
  for (size_t i = 0; i < addresses.size() && i < StatisticsAddressSlots; ++i) {
    std::memcpy(block_.Addresses[i], addresses[i].data(), std::min(addresses[i].size(), sizeof(block_.Addresses[i]) - 1));
  }
}

void StatService::UpdateRates() {
  const int64_t now = clock_.NowNanoseconds();
  // A clock reading before the last tick counts as no elapsed time instead of wrapping to a huge
  // value.
  const uint64_t elapsedMilliseconds = static_cast<uint64_t>(std::max<int64_t>(0, now - lastTick_)) / 1'000'000;
  // Within the same millisecond there is no rate to compute; the bytes wait
  // for the next tick.
  if (elapsedMilliseconds == 0) return;
  // The exchange takes the sum and clears it in one step, so bytes added at the same moment land
  // in this tick or the next and are not lost.
  const uint64_t written = pendingWritten_.exchange(0);
  const uint64_t read = pendingRead_.exchange(0);
  lastTick_ = now;
  // Scales to bytes per second, multiplying first to keep precision: 3,000,000 bytes in 1500 ms
  // give 2,000,000. A tick without traffic stores 0.
  CounterRef(StatisticsCounter::WriteRate).store(written * 1000 / elapsedMilliseconds);
  CounterRef(StatisticsCounter::ReadRate).store(read * 1000 / elapsedMilliseconds);
}

void StatService::UpdateAverageRates() {
  const int64_t now = clock_.NowNanoseconds();
  Sample(writeMeter_, writeAverage_, StatisticsCounter::AverageWriteRate, now);
  Sample(readMeter_, readAverage_, StatisticsCounter::AverageReadRate, now);
}

// Turns the bytes since the last sample into a rate and folds it into the running mean. The
// meter's lock is released before the average's is taken, so calls that add bytes do not wait for
// the averaging.
void StatService::Sample(RateMeter& meter, RunningAverage& average, StatisticsCounter averageCounter, int64_t now) {
  uint64_t rate;
  {
    std::lock_guard lock(meter.mutex);
    const uint64_t microseconds = static_cast<uint64_t>(std::max<int64_t>(0, now - meter.start)) / 1000;
    // The meter is not reset on this path, so its bytes count in the next sample.
    if (microseconds == 0) return;
    // The product needs 128 bits, as it would pass 64 bits from about 18.4 TB. For example,
    // 5,000,000 bytes in 2,000,000 microseconds give 2,500,000 bytes per second.
    rate = static_cast<uint64_t>(static_cast<unsigned __int128>(meter.bytes) * 1'000'000 / microseconds);
    meter.bytes = 0;
    meter.start = now;
  }
  // Idle intervals are left out, so the average describes times with traffic. The meter has
  // already restarted, which keeps the idle time from lowering the next rate.
  if (rate == 0) return;
  std::lock_guard lock(average.mutex);
  const uint64_t current = LoadCounter(averageCounter);
  // Recovers the sum from the mean: a mean of 100 over 3 samples and a new rate of 200 give 500 /
  // 4 = 125. Widening to 128 bits keeps the product from overflowing, and the same cast in the
  // divisor keeps a full sample count plus one from wrapping to zero.
  const auto sum = static_cast<unsigned __int128>(current) * average.samples + rate;
  CounterRef(averageCounter).store(
      static_cast<uint64_t>(sum / (static_cast<unsigned __int128>(average.samples) + 1)));
  // The sample count is read from the file too: at its limit it stays.
  if (average.samples != UINT64_MAX) average.samples += 1;
}

// The lock is needed because Sample may raise the count on a tick while PersistStats reads it.
uint64_t StatService::GetWriteRateSamples() const {
  std::lock_guard lock(writeAverage_.mutex);
  return writeAverage_.samples;
}

uint64_t StatService::GetReadRateSamples() const {
  std::lock_guard lock(readAverage_.mutex);
  return readAverage_.samples;
}

}  // namespace QorMisc
