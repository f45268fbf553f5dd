#pragma once
// How every service reads the configuration: the instance id, settings groups
// computed once per reload, and the current configuration itself.
//
// Thread safety: every operation may be called from any thread. Reload replaces
// the current configuration and every group at once; a failed Reload changes
// nothing. GetConfiguration hands out a snapshot that stays valid and unchanged
// for as long as the caller holds it, whatever reloads happen meanwhile.
//
// Secrets (connection strings, Redis passwords) come out of several getters;
// callers never log them.

#include "server/config/CrashPointsConfiguration.h"
#include "server/config/DatastoreConfiguration.h"
#include "server/config/DatastoreMetadataCacheConfiguration.h"
#include "server/config/ExecutionQueueSize.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/RedisInstanceDescriptor.h"
#include "server/config/StorageAccount.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/stats/StatisticsConfiguration.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QorMisc {

class IServiceConfigurationProvider {
 public:
  virtual ~IServiceConfigurationProvider() = default;

  virtual uint8_t GetInstanceId() const = 0;
  virtual DatastoreConfiguration GetDatastoreConfiguration() const = 0;
  virtual RedisInstanceList GetDeduplicationCacheInstances() const = 0;
  virtual DatastoreMetadataCacheConfiguration GetDatastoreMetadataCacheConfiguration() const = 0;
  virtual StatisticsConfiguration GetStatisticsConfiguration() const = 0;
  // The log file pattern: LocalLogFilePath joined with "qor_%Y-%m-%d.%N.log".
  virtual std::string GetLocalLogFilePath() const = 0;
  // LockServiceLogFilePath joined with "QorResourceLock.%N.log".
  virtual std::string GetLockServiceLogFilePath() const = 0;
  // ReferenceCountLogsStoragePath with the decimal instance id (its low 8 bits)
  // appended directly, without a separator.
  virtual std::string GetReferenceCountLogsPath(uint32_t instanceId) const = 0;
  virtual std::string GetReferenceCountLogsPath() const = 0;
  // 1 local files, 2 cloud page blobs; a configured 0 reads as 2.
  virtual uint32_t GetRefCountLogsLocationType() const = 0;
  // Makes a new configuration and derives every group from it.
  virtual void Reload() = 0;
  // {255, 255, MiscAccount}.
  virtual StorageAccount GetMiscStorageAccount() const = 0;
  virtual uint32_t GetDatastoresStorageType() const = 0;
  virtual CrashPointsConfiguration GetCrashPointsConfiguration() const = 0;
  virtual uint32_t GetFileSystemObjectsRegistryType() const = 0;
  // Throws ArgumentException (code 8) for a type outside 0..10.
  virtual ExecutionQueueSize GetExecutionQueueSize(uint32_t queueType) const = 0;
  virtual std::shared_ptr<const IServiceConfiguration> GetConfiguration() const = 0;
  // Members of the configuration text that no key reads (misspelled ones,
  // say), as the text names them; the server logs each as a warning. None for
  // a source that cannot have any.
  virtual std::vector<std::string> GetUnknownMembers() const { return {}; }
};

}  // namespace QorMisc
