#pragma once
// The instance registry: the values of one server instance that must outlive
// a restart (whether the last shutdown was clean, the service UUID, the
// current datastore number of each storage location, the current simple-file
// id) and, where several instances share storage, where the other instances
// and the resource-lock services listen.
//
// The storage plug-in creates it (IPluginApi::CreateInstanceInfoProvider) and
// the services structure owns it. A registry of a single instance keeps no
// addresses: its address operations do nothing and its queries answer empty
// records, so it lists no other instance.
//
// Numbers are stored, never counted: their owners read them at start-up,
// count on their own and hand back the current value; 0 read back means that
// nothing was stored.
//
// Thread safety: implementations accept calls from any thread. Failures of
// the underlying store throw (SqLiteException for the single-node registry;
// InvalidOperationException with a "Failed to ..." text for a shared one).

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace QorMisc {

// One server instance's record. Two records are equal when all three fields are.
struct ServiceConfig {
  uint32_t Port = 0;      // the port of the instance's inter-instance server
  std::string IpAddress;  // its address text
  uint8_t ServiceId = 0;  // its instance id

  bool operator==(const ServiceConfig& other) const = default;
};

// Where a resource-lock service listens. The empty record (empty address,
// port 0, id 0) means "not known".
struct ResourceLockServiceConfig {
  std::string Address;
  uint32_t Port = 0;
  uint8_t ServiceId = 0;

  bool operator==(const ResourceLockServiceConfig& other) const = default;
};

class IInstanceInfoProvider {
 public:
  // 0.
  virtual ~IInstanceInfoProvider() = default;

  // 1. This instance's service id.
  virtual uint8_t GetInstanceId() = 0;
  // 2-4. Record where a service listens.
  virtual void WriteResourceLockServiceConfig(const ResourceLockServiceConfig& config) = 0;
  virtual void WriteBackupResourceLockServiceConfig(const ResourceLockServiceConfig& config) = 0;
  virtual void WriteServiceConfig(const ServiceConfig& config) = 0;
  // 5-7. Remove those records. For a service config only its id matters; a
  // shared registry throws InvalidOperationException "Failed to remove qor
  // service config." when it cannot.
  virtual void RemoveResourceLockServiceConfig() = 0;
  virtual void RemoveBackupResourceLockServiceConfig() = 0;
  virtual void RemoveServiceConfig(const ServiceConfig& config) = 0;
  // 8-11. The cached records, as last reloaded.
  virtual ResourceLockServiceConfig GetResourceLockServiceConfig() = 0;
  virtual std::unordered_map<uint8_t, ResourceLockServiceConfig> GetBackupResourceLockServiceConfigs() = 0;
  // The empty record when the instance has none.
  virtual ResourceLockServiceConfig GetBackupResourceLockServiceConfig(uint8_t instanceId) = 0;
  // A copy of the other instances' records; never this one's.
  virtual std::vector<ServiceConfig> GetServiceConfigs() = 0;
  // 12-14. The clean-shutdown flag: false until SetCleanShutdown stored true.
  virtual bool WasCleanShutdown() = 0;
  virtual void ClearCleanShutdown() = 0;
  virtual void SetCleanShutdown() = 0;
  // 15-18. Reload the cached records from the store (this instance's own
  // service record left out).
  virtual void ReloadServiceConfigs() = 0;
  virtual void ReloadResourceLockServiceConfig() = 0;
  virtual void ReloadBackupResourceLockServiceConfigs() = 0;
  virtual void ReloadBackupResourceLockServiceConfig(uint8_t instanceId) = 0;
  // 19. True when the resource-lock service's first-start flag was already
  // set (and sets it).
  virtual bool TestAndSetResourceLockServiceFirstTimeStartFlag() = 0;
  // 20. Stores the current datastore number of storage location `key`.
  virtual void PersistDatastoreId(uint32_t key, uint32_t value) = 0;
  // 21.
  virtual void PersistSimpleFileId(uint64_t value) = 0;
  // 22. 0 when nothing was stored for `key`.
  virtual uint32_t ReadDatastoreId(uint32_t key) = 0;
  // 23. 0 when nothing was stored.
  virtual uint64_t ReadSimpleFileId() = 0;
  // 24. The service's UUID.
  virtual boost::uuids::uuid GetServiceUuid() = 0;
  // 25. True when this instance's own service record is in the store now
  // (read from it, not from a cache): false once its stop, or a peer that took
  // its ref-count logs over, removed it. A registry of a single instance
  // always answers true.
  virtual bool IsServiceConfigStored() = 0;
};

}  // namespace QorMisc
