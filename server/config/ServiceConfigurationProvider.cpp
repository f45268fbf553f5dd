/*
 * Serves settings worked out from a configuration object that a subclass supplies. Reload checks
 * the new object, derives the groups of settings into locals and only then replaces the members
 * and the shared snapshot, all under one lock, so a single getter call sees either the old state
 * or the new one. Some getters copy a cached member; others go through CurrentLocked to the
 * snapshot itself and fail until a Reload has succeeded. Two separate getter calls may straddle a
 * Reload and so answer from different configurations.
 */
#include "server/config/ServiceConfigurationProvider.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <filesystem>

namespace QorMisc {

namespace {

constexpr const char* LocalLogFileName = "qor_%Y-%m-%d.%N.log";
constexpr const char* LockServiceLogFileName = "QorResourceLock.%N.log";

// Ids from here up name other senders wherever instances meet (the lock
// server, peers): client libraries (250), the lock server itself (251),
// in-process callers (252), nobody (255). The lock server takes no lock for
// them, so an instance sharing storage under such an id could lock nothing.
constexpr uint32_t FirstReservedInstanceId = 250;

// The name appended to the directory, with a separator unless the directory is
// empty or already ends with one. The patterns are expanded by the log sinks.
std::string JoinPath(const std::string& directory, const char* name) {
  return (std::filesystem::path(directory) / name).string();
}

}  // namespace

// Nothing is loaded here: CreateConfiguration is pure virtual, and the subclass part does not
// exist yet while this constructor runs. The owner has to call Reload once the whole object is
// built.
ServiceConfigurationProvider::ServiceConfigurationProvider(uint8_t instanceId)
    : instanceId_(instanceId), crashPointsConfiguration_(CrashPointsConfiguration::BuiltIn()) {}

ServiceConfigurationProvider::~ServiceConfigurationProvider() = default;

// Needs no lock, because the id is const and set before any other thread can see the object.
uint8_t ServiceConfigurationProvider::GetInstanceId() const { return instanceId_; }

DatastoreConfiguration ServiceConfigurationProvider::GetDatastoreConfiguration() const {
  // The returned copy is made before the guard is destroyed, so a Reload on another thread cannot
  // change the strings halfway through the copying. The other cached getters rely on the same
  // order.
  std::lock_guard lock(mutex_);
  return datastoreConfiguration_;
}

RedisInstanceList ServiceConfigurationProvider::GetDeduplicationCacheInstances() const {
  std::lock_guard lock(mutex_);
  return deduplicationCacheInstances_;
}

DatastoreMetadataCacheConfiguration ServiceConfigurationProvider::GetDatastoreMetadataCacheConfiguration() const {
  std::lock_guard lock(mutex_);
  return metadataCacheConfiguration_;
}

StatisticsConfiguration ServiceConfigurationProvider::GetStatisticsConfiguration() const {
  std::lock_guard lock(mutex_);
  return statisticsConfiguration_;
}

std::string ServiceConfigurationProvider::GetLocalLogFilePath() const {
  std::lock_guard lock(mutex_);
  return localLogFilePath_;
}

std::string ServiceConfigurationProvider::GetLockServiceLogFilePath() const {
  std::lock_guard lock(mutex_);
  return lockServiceLogFilePath_;
}

std::string ServiceConfigurationProvider::GetReferenceCountLogsPath(uint32_t instanceId) const {
  std::lock_guard lock(mutex_);
  // The number is appended with no separator, so the configured path must bring its own: "refs/"
  // with id 7 gives "refs/7", but "refs" gives "refs7". The cast keeps the low 8 bits, so 259 is
  // written as "3".
  return CurrentLocked()->GetReferenceCountLogsStoragePath() + std::to_string(static_cast<uint8_t>(instanceId));
}

std::string ServiceConfigurationProvider::GetReferenceCountLogsPath() const {
  // Takes no lock itself: the overload locks the mutex, and a std::mutex must not be locked twice
  // by one thread.
  return GetReferenceCountLogsPath(instanceId_);
}

uint32_t ServiceConfigurationProvider::GetRefCountLogsLocationType() const {
  std::lock_guard lock(mutex_);
  return refCountLogsLocationType_;
}

void ServiceConfigurationProvider::Reload() {
  // Held from before the configuration is made until it is installed, so concurrent reloads run
  // one after another and a slower one cannot put an older configuration over a newer one. Getters
  // that lock wait meanwhile.
  std::lock_guard lock(mutex_);
  std::shared_ptr<const IServiceConfiguration> configuration = CreateConfiguration();
  const IServiceConfiguration& c = *configuration;
  // With single-instance mode off, 249 is the highest id accepted and 250 throws; with it on, any
  // id passes. The check runs on each Reload, as the mode comes from the configuration just made.
  if (!c.GetRunningInSingleInstanceMode() && instanceId_ >= FirstReservedInstanceId) {
    throw QorException(QorDataStructs::QorInvalidConfiguration,
                       FormatString("Instance id %u is reserved: with RunningInSingleInstanceMode off an instance id "
                                    "is 0 to %u",
                                    static_cast<uint32_t>(instanceId_), FirstReservedInstanceId - 1));
  }
  // Every file ends at most here: at 0 each create with a size and each write
  // would be refused (8), far from this setting. Other keys read 0 as "no
  // bound"; this one cannot.
  if (c.GetMaxFileSize() == 0) {
    throw QorException(QorDataStructs::QorInvalidConfiguration,
                       "MaxFileSize (\"maxFileSize\" in JSON) is 0: no file could hold a byte; it must be from 1 to "
                       "18446744073709551615");
  }

  // Everything is derived before anything is replaced, so that a failure
  // leaves the provider exactly as it was.
  DatastoreConfiguration datastore;
  // The id comes from the constructor, not from the configuration, so a reload never changes it.
  datastore.InstanceId = instanceId_;
  datastore.DatastoreMaxSize = c.GetDatastoreMaxSize();
  datastore.DatastoreMaxBlockSize = c.GetDatastoreMaxBlockSize();
  datastore.DatastoreParallelWriteThreads = c.GetDatastoreParallelWriteThreads();
  datastore.MetadataAccount = c.GetMetadataAccount();
  datastore.ActiveDatastoresStoragePath = c.GetActiveDatastoresStoragePath();

  DatastoreMetadataCacheConfiguration metadataCache;
  metadataCache.Capacity = c.GetDatastoreMetadataCacheSize();
  metadataCache.MaxSizeBytes = c.GetDatastoreMetadataCacheMaxSizeInBytes();
  metadataCache.OnDiskMaxSizeBytes = c.GetDatastoreMetadataCacheOnDiskMaxSizeInBytes();
  metadataCache.StoragePath = c.GetDatastoreMetadataCacheStoragePath();

  StatisticsConfiguration statistics;
  statistics.StatisticsStoragePath = c.GetStatisticsStoragePath();
  // A fixed interval, the one value in this group that the configuration does not supply.
  statistics.PersistIntervalSeconds = 30;

  RedisInstanceList redisInstances = c.GetDeduplicationCacheInstances();
  std::string lockServiceLogFilePath = JoinPath(c.GetLockServiceLogFilePath(), LockServiceLogFileName);
  std::string localLogFilePath = JoinPath(c.GetLocalLogFilePath(), LocalLogFileName);
  // A configured 0 is replaced by 2, while other values pass unchanged: 0 gives 2, 1 gives 1. The
  // getter therefore returns 0 only before the first successful Reload.
  const uint32_t refCountLogsLocationType = c.GetRefCountLogsLocationType() == 0 ? 2 : c.GetRefCountLogsLocationType();
  // Make throws when a path does not fit its record, so it has to run before the first member is
  // replaced below.
  const CrashPointsConfiguration crashPoints = CrashPointsConfiguration::Make(
      c.GetCrashPointsManagerPort(), c.GetCrashPointsManagerLogPath(), c.GetMemoryDumpsDirectoryPath());

  datastoreConfiguration_ = std::move(datastore);
  metadataCacheConfiguration_ = std::move(metadataCache);
  statisticsConfiguration_ = std::move(statistics);
  deduplicationCacheInstances_ = std::move(redisInstances);
  lockServiceLogFilePath_ = std::move(lockServiceLogFilePath);
  localLogFilePath_ = std::move(localLogFilePath);
  refCountLogsLocationType_ = refCountLogsLocationType;
  fileSystemObjectsRegistryType_ = c.GetFileSystemObjectsRegistryType();
  crashPointsConfiguration_ = crashPoints;
  // Readers holding the previous snapshot keep it alive.
  configuration_ = std::move(configuration);
}

StorageAccount ServiceConfigurationProvider::GetMiscStorageAccount() const {
  std::lock_guard lock(mutex_);
  StorageAccount account;
  // This account is built here rather than taken from the StorageAccounts list, so both ids are
  // set to 255; as a QorServiceId that means it belongs to no server instance.
  account.Id = 0xFF;
  account.QorServiceId = 0xFF;
  account.ConnectionString = CurrentLocked()->GetMiscAccount();
  return account;
}

uint32_t ServiceConfigurationProvider::GetDatastoresStorageType() const {
  std::lock_guard lock(mutex_);
  return CurrentLocked()->GetDatastoresStorageType();
}

CrashPointsConfiguration ServiceConfigurationProvider::GetCrashPointsConfiguration() const {
  std::lock_guard lock(mutex_);
  return crashPointsConfiguration_;
}

uint32_t ServiceConfigurationProvider::GetFileSystemObjectsRegistryType() const {
  std::lock_guard lock(mutex_);
  return fileSystemObjectsRegistryType_;
}

ExecutionQueueSize ServiceConfigurationProvider::GetExecutionQueueSize(uint32_t queueType) const {
  // Checked before the cast to the enumeration and before the configuration is needed, so a bad
  // type gives ArgumentException even when nothing is loaded. Valid values run from 0 to
  // ExecutionQueuesCount - 1.
  if (queueType >= ExecutionQueuesCount) throw ArgumentException("queueType");
  // GetConfiguration locks the mutex itself, so it must not be held here. The shared pointer keeps
  // the snapshot alive for the read below even if a Reload replaces it meanwhile.
  std::shared_ptr<const IServiceConfiguration> configuration = GetConfiguration();
  ExecutionQueueSize size;
  size.Size = configuration->GetExecutionQueueSizesConfiguration().GetSize(static_cast<ExecutionQueueType>(queueType));
  size.QueueType = queueType;
  return size;
}

std::shared_ptr<const IServiceConfiguration> ServiceConfigurationProvider::GetConfiguration() const {
  std::lock_guard lock(mutex_);
  return CurrentLocked();
}

// Returns a reference to the member, not a copy, so it may be used only while the caller still
// holds the mutex. GetConfiguration turns it into an owning copy before its lock ends.
const std::shared_ptr<const IServiceConfiguration>& ServiceConfigurationProvider::CurrentLocked() const {
  if (!configuration_) throw InvalidOperationException("The service configuration has not been loaded yet");
  return configuration_;
}

}  // namespace QorMisc
