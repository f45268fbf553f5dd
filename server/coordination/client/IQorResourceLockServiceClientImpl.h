#pragma once
// A back-end of the resource lock client: the in-process one of
// single-instance mode, or the one that asks the network lock server in
// multi-instance mode. The arguments are those of the client slot of the same
// name.

#include "server/coordination/client/ResourceLockTypes.h"

#include <cstdint>
#include <string>

namespace QorCore::QorResourceLock {

class IQorResourceLockServiceClientImpl {
 public:
  virtual ~IQorResourceLockServiceClientImpl() = default;
  virtual OperationId LockDatastoreRead(const uint64_t& datastoreId, uint32_t requester) = 0;
  virtual void UnlockDatastoreRead(const uint64_t& datastoreId, const OperationId& operationId, uint32_t requester) = 0;
  virtual OperationId LockDatastoreWrite(const uint64_t& datastoreId, uint32_t requester) = 0;
  virtual bool LockDatastoreWriteWithTimeout(const uint64_t& datastoreId, uint32_t requester, uint32_t timeoutMs,
                                             OperationId& operationId) = 0;
  virtual void UnlockDatastoreWrite(const uint64_t& datastoreId, const OperationId& operationId,
                                    uint32_t requester) = 0;
  virtual void ExplicitlyConnect() = 0;
  virtual void StopLockServiceInstance() = 0;
  virtual OperationId LockDatastoreNotifyCompaction(const uint64_t& datastoreId, uint32_t requester) = 0;
  virtual void UnlockDatastoreNotifyCompaction(const uint64_t& datastoreId, const OperationId& operationId,
                                               uint32_t requester) = 0;
  virtual OperationId LockRefCountLogs(uint8_t serviceId) = 0;
  virtual bool TryLockRefCountLogs(uint8_t serviceId, OperationId& operationId) = 0;
  virtual void UnlockRefCountLogs(const OperationId& operationId, uint8_t serviceId) = 0;
  virtual OperationId LockAzureTable(const std::u16string& tableName, uint32_t requester) = 0;
  virtual void UnlockAzureTable(const std::u16string& tableName, const OperationId& operationId,
                                uint32_t requester) = 0;
};

}  // namespace QorCore::QorResourceLock
