#include "plugins/azure/InstanceInfoProvider.h"

#include "server/foundation/errors/QorException.h"
#include "server/foundation/util/RandomUuid.h"

#include <mutex>

namespace QorAzure {

using QorAzureStorage::TableEntity;
using QorAzureStorage::TableProperty;

namespace {

constexpr const char* ServerPartition = "QorServerInstanceInfo";
constexpr const char* LockPartition = "QorResourceLockInstanceInfo";
constexpr const char* LockRow = "ResourceLock";
constexpr const char* BackupLockPartition = "QorBackupResourceLockInstanceInfo";
constexpr const char* CleanShutdownPartition = "CleanShutdown";
constexpr const char* FirstStartPartition = "ResourceLockServiceFirstTimeStart";
constexpr const char* DatastoreIdPartition = "DatastoreId";
constexpr const char* SimpleFileIdKey = "SimpleFileId";

TableEntity AddressRow(const std::string& partition, const std::string& row, const std::string& address,
                       uint32_t port) {
  return {partition,
          row,
          {{"IpAddress", TableProperty::String(address)}, {"Port", TableProperty::Int32(static_cast<int32_t>(port))}}};
}

// Address and port of an address row; absent properties stay empty.
QorMisc::ResourceLockServiceConfig AddressOf(const TableEntity& row, uint8_t serviceId) {
  QorMisc::ResourceLockServiceConfig config;
  if (const TableProperty* address = row.Find("IpAddress")) config.Address = address->AsString();
  if (const TableProperty* port = row.Find("Port")) config.Port = static_cast<uint32_t>(port->AsInt32());
  config.ServiceId = serviceId;
  return config;
}

}  // namespace

InstanceInfoProvider::InstanceInfoProvider(uint8_t instanceId, const std::string& tableName,
                                           const std::string& connectionString,
                                           std::shared_ptr<QorAzureStorage::IHttpTransport> transport)
    : instanceId_(instanceId),
      table_(AzureTableHandle::OpenCloudTable(connectionString, tableName, std::move(transport))) {}

void InstanceInfoProvider::Write(const TableEntity& row, const char* failure) {
  if (!table_->InsertOrReplaceEntity(row)) throw QorMisc::InvalidOperationException(failure);
}

void InstanceInfoProvider::Remove(const std::string& partition, const std::string& row, const char* failure) {
  if (!table_->DeleteEntity(partition, row)) throw QorMisc::InvalidOperationException(failure);
}

void InstanceInfoProvider::WriteResourceLockServiceConfig(const QorMisc::ResourceLockServiceConfig& config) {
  Write(AddressRow(LockPartition, LockRow, config.Address, config.Port),
        "Failed to write qor resource lock service config.");
}

void InstanceInfoProvider::WriteBackupResourceLockServiceConfig(const QorMisc::ResourceLockServiceConfig& config) {
  Write(AddressRow(BackupLockPartition, OwnId(), config.Address, config.Port),
        "Failed to write qor backup resource lock service config.");
}

void InstanceInfoProvider::WriteServiceConfig(const QorMisc::ServiceConfig& config) {
  Write(AddressRow(ServerPartition, std::to_string(static_cast<int32_t>(config.ServiceId)), config.IpAddress,
                   config.Port),
        "Failed to write qor service config.");
}

void InstanceInfoProvider::RemoveResourceLockServiceConfig() {
  Remove(LockPartition, LockRow, "Failed to remove qor resource lock service config.");
}

void InstanceInfoProvider::RemoveBackupResourceLockServiceConfig() {
  Remove(BackupLockPartition, OwnId(), "Failed to remove qor backup resource lock service config.");
}

void InstanceInfoProvider::RemoveServiceConfig(const QorMisc::ServiceConfig& config) {
  Remove(ServerPartition, std::to_string(static_cast<int32_t>(config.ServiceId)),
         "Failed to remove qor service config.");
}

QorMisc::ResourceLockServiceConfig InstanceInfoProvider::GetResourceLockServiceConfig() {
  std::shared_lock lock(lockConfigsLock_);
  return lockServiceConfig_;
}

std::unordered_map<uint8_t, QorMisc::ResourceLockServiceConfig>
InstanceInfoProvider::GetBackupResourceLockServiceConfigs() {
  std::shared_lock lock(lockConfigsLock_);
  return backupConfigs_;
}

QorMisc::ResourceLockServiceConfig InstanceInfoProvider::GetBackupResourceLockServiceConfig(uint8_t instanceId) {
  std::shared_lock lock(lockConfigsLock_);
  const auto found = backupConfigs_.find(instanceId);
  return found == backupConfigs_.end() ? QorMisc::ResourceLockServiceConfig{} : found->second;
}

std::vector<QorMisc::ServiceConfig> InstanceInfoProvider::GetServiceConfigs() {
  std::shared_lock lock(serviceConfigsLock_);
  return serviceConfigs_;
}

bool InstanceInfoProvider::WasCleanShutdown() {
  const auto row = table_->RetrieveEntity(CleanShutdownPartition, OwnId());
  if (!row) return false;
  const TableProperty* value = row->Find("Value");
  return value != nullptr && value->AsBoolean();
}

void InstanceInfoProvider::ClearCleanShutdown() {
  Write({CleanShutdownPartition, OwnId(), {{"Value", TableProperty::Boolean(false)}}},
        "Failed to set clean shutdown value.");
}

void InstanceInfoProvider::SetCleanShutdown() {
  Write({CleanShutdownPartition, OwnId(), {{"Value", TableProperty::Boolean(true)}}},
        "Failed to set clean shutdown value.");
}

void InstanceInfoProvider::ReloadServiceConfigs() {
  std::unique_lock lock(serviceConfigsLock_);
  std::vector<QorMisc::ServiceConfig> configs;
  for (const TableEntity& row : table_->QueryEntitiesByProperty(ServerPartition, -1)) {
    const uint8_t id = AzureTableHandle::ParseInstanceIdRowKey(row.RowKey);
    if (id == instanceId_) continue;
    const auto address = AddressOf(row, id);
    configs.push_back({address.Port, address.Address, id});
  }
  serviceConfigs_ = std::move(configs);
}

void InstanceInfoProvider::ReloadResourceLockServiceConfig() {
  std::unique_lock lock(lockConfigsLock_);
  if (const auto row = table_->RetrieveEntity(LockPartition, LockRow)) lockServiceConfig_ = AddressOf(*row, LockServiceId);
}

void InstanceInfoProvider::ReloadBackupResourceLockServiceConfigs() {
  std::unique_lock lock(lockConfigsLock_);
  std::unordered_map<uint8_t, QorMisc::ResourceLockServiceConfig> configs;
  for (const TableEntity& row : table_->QueryEntitiesByProperty(BackupLockPartition, -1)) {
    const uint8_t id = AzureTableHandle::ParseInstanceIdRowKey(row.RowKey);
    configs[id] = AddressOf(row, id);
  }
  backupConfigs_ = std::move(configs);
}

void InstanceInfoProvider::ReloadBackupResourceLockServiceConfig(uint8_t instanceId) {
  std::unique_lock lock(lockConfigsLock_);
  const auto row = table_->RetrieveEntity(BackupLockPartition, std::to_string(static_cast<int32_t>(instanceId)));
  if (row) {
    backupConfigs_[instanceId] = AddressOf(*row, instanceId);
  } else {
    backupConfigs_.erase(instanceId);
  }
}

bool InstanceInfoProvider::TestAndSetResourceLockServiceFirstTimeStartFlag() {
  const TableEntity flag{FirstStartPartition, "0", {{"Value", TableProperty::Boolean(true)}}};
  if (const auto row = table_->RetrieveEntity(FirstStartPartition, "0")) {
    const TableProperty* value = row->Find("Value");
    if (value != nullptr && value->AsBoolean()) return true;
    Write(flag, "Failed to set ResourceLockServiceFirstTimeStartFlag value.");
    return false;
  }
  // Conditional, so that of racing first starts exactly one sees false.
  return table_->InsertEntity(flag) == QorAzureStorage::InsertResult::AlreadyExists;
}

void InstanceInfoProvider::PersistDatastoreId(uint32_t, uint32_t value) {
  Write({DatastoreIdPartition, OwnId(), {{"Value", TableProperty::Int32(static_cast<int32_t>(value))}}},
        "Failed to persist datastore id.");
}

void InstanceInfoProvider::PersistSimpleFileId(uint64_t value) {
  Write({SimpleFileIdKey, SimpleFileIdKey, {{"Value", TableProperty::Int64(static_cast<int64_t>(value))}}},
        "Failed to persist simple file id.");
}

uint32_t InstanceInfoProvider::ReadDatastoreId(uint32_t) {
  const auto row = table_->RetrieveEntity(DatastoreIdPartition, OwnId());
  const TableProperty* value = row ? row->Find("Value") : nullptr;
  return value != nullptr ? static_cast<uint32_t>(value->AsInt32()) : 0;
}

uint64_t InstanceInfoProvider::ReadSimpleFileId() {
  const auto row = table_->RetrieveEntity(SimpleFileIdKey, SimpleFileIdKey);
  const TableProperty* value = row ? row->Find("Value") : nullptr;
  return value != nullptr ? static_cast<uint64_t>(value->AsInt64()) : 0;
}

boost::uuids::uuid InstanceInfoProvider::GetServiceUuid() { return QorMisc::NewRandomUuid(); }

bool InstanceInfoProvider::IsServiceConfigStored() {
  return table_->RetrieveEntity(ServerPartition, OwnId()).has_value();
}

}  // namespace QorAzure
