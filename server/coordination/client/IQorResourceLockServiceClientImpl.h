#pragma once
// A back-end of the resource lock client: the in-process one of
// single-instance mode, or the one that asks the network lock server in
// multi-instance mode. The arguments are those of the client slot of the same
// name.

#include "server/coordination/client/ResourceLockTypes.h"

#include <cstdint>
#include <string>
#include <vector>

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

  // Stops the back-end for good, as its destructor would (only destruction
  // may follow), and hands over the releases it still owes the lock server.
  // Such a hold stays there for as long as the instance keeps a connection,
  // which a later back-end of the same instance does: whoever takes them must
  // see them released. Never throws. Called by the owner's thread only.
  virtual std::vector<UnreleasedHold> Retire() { return {}; }
  // Owed releases of an earlier back-end, made as this one's own once it
  // reaches the lock server; returns those it cannot make (the in-process
  // back-end: all of them), for the owner to keep.
  virtual std::vector<UnreleasedHold> AdoptOwedReleases(std::vector<UnreleasedHold> holds) { return holds; }
  // True while the lock server cannot have dropped the holds this back-end's
  // callers were granted (see IQorResourceLockServiceClient::IsLeaseValid).
  // The in-process back-end's holds never go behind its back: always true.
  // Never throws; any thread.
  virtual bool IsLeaseValid() { return true; }
  // This instance's registry record is stored (see
  // IQorResourceLockServiceClient::OwnRecordStored). The in-process back-end
  // has no peer to take its logs over: nothing to do. Never throws.
  virtual void OwnRecordStored() {}
};

}  // namespace QorCore::QorResourceLock
