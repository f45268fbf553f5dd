#pragma once
// The common machinery of the configuration providers: holds the instance id,
// the current configuration and the settings groups derived from it. Subclasses
// only say how a fresh configuration is made (CreateConfiguration).
//
// Calling order: construct, Reload, then any getter. Before the first Reload
// the cached getters return empty groups (the crash-point record holds its
// built-in values) and the getters that read the configuration throw
// InvalidOperationException (code 7).
//
// Thread safety: one mutex guards the current configuration and every group;
// Reload holds it while it makes the new configuration, so CreateConfiguration
// must not call back into the provider. Lock order: a storage-account
// provider's mutex before this one; this provider never calls out while holding
// it except into CreateConfiguration.

#include "server/config/IServiceConfigurationProvider.h"

#include <mutex>

namespace QorMisc {

class ServiceConfigurationProvider : public IServiceConfigurationProvider {
 public:
  explicit ServiceConfigurationProvider(uint8_t instanceId);
  ~ServiceConfigurationProvider() override;
  ServiceConfigurationProvider(const ServiceConfigurationProvider&) = delete;
  ServiceConfigurationProvider& operator=(const ServiceConfigurationProvider&) = delete;

  uint8_t GetInstanceId() const override;
  DatastoreConfiguration GetDatastoreConfiguration() const override;
  RedisInstanceList GetDeduplicationCacheInstances() const override;
  DatastoreMetadataCacheConfiguration GetDatastoreMetadataCacheConfiguration() const override;
  StatisticsConfiguration GetStatisticsConfiguration() const override;
  std::string GetLocalLogFilePath() const override;
  std::string GetLockServiceLogFilePath() const override;
  std::string GetReferenceCountLogsPath(uint32_t instanceId) const override;
  std::string GetReferenceCountLogsPath() const override;
  uint32_t GetRefCountLogsLocationType() const override;
  // A failure of CreateConfiguration, a crash-point path that does not fit
  // its record, an instance id from 250 up with RunningInSingleInstanceMode
  // off, or a MaxFileSize of 0 (QorException 106 for these three, naming the
  // key), leaves the configuration and every group as they were.
  void Reload() override;
  StorageAccount GetMiscStorageAccount() const override;
  uint32_t GetDatastoresStorageType() const override;
  CrashPointsConfiguration GetCrashPointsConfiguration() const override;
  uint32_t GetFileSystemObjectsRegistryType() const override;
  ExecutionQueueSize GetExecutionQueueSize(uint32_t queueType) const override;
  std::shared_ptr<const IServiceConfiguration> GetConfiguration() const override;

 protected:
  // A new configuration object. Runs under the provider's mutex.
  virtual std::unique_ptr<IServiceConfiguration> CreateConfiguration() = 0;

 private:
  // The current configuration; throws when nothing has been loaded yet. Call
  // with the mutex held.
  const std::shared_ptr<const IServiceConfiguration>& CurrentLocked() const;

  DatastoreConfiguration datastoreConfiguration_;
  DatastoreMetadataCacheConfiguration metadataCacheConfiguration_;
  RedisInstanceList deduplicationCacheInstances_;
  StatisticsConfiguration statisticsConfiguration_;
  std::string localLogFilePath_;
  std::string lockServiceLogFilePath_;
  const uint8_t instanceId_;
  uint32_t refCountLogsLocationType_ = 0;
  CrashPointsConfiguration crashPointsConfiguration_;
  std::shared_ptr<const IServiceConfiguration> configuration_;
  mutable std::mutex mutex_;
  uint32_t fileSystemObjectsRegistryType_ = 0;
};

}  // namespace QorMisc
