#pragma once
// The instance registry of instances that share cloud storage, kept in one
// cloud table (AzureTableHandle): the other instances' addresses, the lock
// service's and each instance's backup lock service's addresses, and per
// instance the clean-shutdown flag and the datastore number; once per
// deployment the simple-file number and the lock service's first-start flag.
//
// Rows (PartitionKey, RowKey -> properties):
//   "QorServerInstanceInfo", instance id -> "IpAddress" String, "Port" Int32
//   "QorResourceLockInstanceInfo", "ResourceLock" -> the same
//   "QorBackupResourceLockInstanceInfo", own id -> the same
//   "CleanShutdown", own id -> "Value" Boolean
//   "ResourceLockServiceFirstTimeStart", "0" -> "Value" Boolean
//   "DatastoreId", own id -> "Value" Int32 (the key argument is not used)
//   "SimpleFileId", "SimpleFileId" -> "Value" Int64
// Instance ids are decimal text; a row key of 300 reads as instance 44 (low
// 8 bits). Rows are written insert-or-replace (last writer wins), except the
// first-start flag, which is inserted conditionally so that exactly one of
// several racing first starts sees false.
//
// Getters answer from caches that only the Reload operations fill; all other
// operations go to the table. A write the table refuses throws
// InvalidOperationException (7) "Failed to ..."; errors of the storage client
// pass unchanged. GetServiceUuid draws a new random version-4 uuid per call.
//
// Thread safety: any thread may call any operation; each cache has its own
// reader/writer lock, held exclusively across its reload.

#include "plugins/azure/AzureTableHandle.h"
#include "server/coordination/client/IInstanceInfoProvider.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace QorAzure {

class InstanceInfoProvider : public QorMisc::IInstanceInfoProvider {
 public:
  // The lock service's id in the cached record once it was loaded.
  static constexpr uint8_t LockServiceId = 251;

  // Opens (and creates when missing) the table; its errors end the construction.
  InstanceInfoProvider(uint8_t instanceId, const std::string& tableName, const std::string& connectionString,
                       std::shared_ptr<QorAzureStorage::IHttpTransport> transport = nullptr);

  uint8_t GetInstanceId() override { return instanceId_; }
  void WriteResourceLockServiceConfig(const QorMisc::ResourceLockServiceConfig& config) override;
  void WriteBackupResourceLockServiceConfig(const QorMisc::ResourceLockServiceConfig& config) override;
  void WriteServiceConfig(const QorMisc::ServiceConfig& config) override;
  void RemoveResourceLockServiceConfig() override;
  void RemoveBackupResourceLockServiceConfig() override;
  void RemoveServiceConfig(const QorMisc::ServiceConfig& config) override;
  QorMisc::ResourceLockServiceConfig GetResourceLockServiceConfig() override;
  std::unordered_map<uint8_t, QorMisc::ResourceLockServiceConfig> GetBackupResourceLockServiceConfigs() override;
  QorMisc::ResourceLockServiceConfig GetBackupResourceLockServiceConfig(uint8_t instanceId) override;
  std::vector<QorMisc::ServiceConfig> GetServiceConfigs() override;
  bool WasCleanShutdown() override;
  void ClearCleanShutdown() override;
  void SetCleanShutdown() override;
  void ReloadServiceConfigs() override;
  void ReloadResourceLockServiceConfig() override;
  void ReloadBackupResourceLockServiceConfigs() override;
  void ReloadBackupResourceLockServiceConfig(uint8_t instanceId) override;
  bool TestAndSetResourceLockServiceFirstTimeStartFlag() override;
  void PersistDatastoreId(uint32_t key, uint32_t value) override;
  void PersistSimpleFileId(uint64_t value) override;
  uint32_t ReadDatastoreId(uint32_t key) override;
  uint64_t ReadSimpleFileId() override;
  boost::uuids::uuid GetServiceUuid() override;
  bool IsServiceConfigStored() override;

 private:
  std::string OwnId() const { return std::to_string(static_cast<int32_t>(instanceId_)); }
  void Write(const QorAzureStorage::TableEntity& row, const char* failure);
  void Remove(const std::string& partition, const std::string& row, const char* failure);

  uint8_t instanceId_;
  std::unique_ptr<AzureTableHandle> table_;
  std::shared_mutex serviceConfigsLock_;
  std::vector<QorMisc::ServiceConfig> serviceConfigs_;
  std::shared_mutex lockConfigsLock_;
  QorMisc::ResourceLockServiceConfig lockServiceConfig_;
  std::unordered_map<uint8_t, QorMisc::ResourceLockServiceConfig> backupConfigs_;
};

}  // namespace QorAzure
