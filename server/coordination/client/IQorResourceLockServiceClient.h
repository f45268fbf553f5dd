#pragma once
// The one object through which the server's parts take named reader/writer
// locks on datastores, datastore compaction notices, the ref-count logs of an
// instance and cloud tables. Usually called through the lock handles.
//
// Datastore ids are the 64-bit datastore id; every lock call returns a fresh
// operation id that the matching unlock passes back.

#include "server/coordination/client/ResourceLockTypes.h"

#include <cstdint>
#include <functional>
#include <string>

namespace QorCore::QorResourceLock {

class IQorResourceLockServiceClient {
 public:
  virtual ~IQorResourceLockServiceClient() = default;
  virtual OperationId LockDatastoreRead(const uint64_t& datastoreId, uint32_t requester) = 0;
  virtual void UnlockDatastoreRead(const uint64_t& datastoreId, const OperationId& operationId, uint32_t requester) = 0;
  virtual OperationId LockDatastoreWrite(const uint64_t& datastoreId, uint32_t requester) = 0;
  // operationId is nil on entry and receives the new id whether or not the
  // lock was taken in time.
  virtual bool LockDatastoreWriteWithTimeout(const uint64_t& datastoreId, uint32_t requester, uint32_t timeoutMs,
                                             OperationId& operationId) = 0;
  virtual void UnlockDatastoreWrite(const uint64_t& datastoreId, const OperationId& operationId,
                                    uint32_t requester) = 0;
  virtual OperationId LockDatastoreNotifyCompaction(const uint64_t& datastoreId, uint32_t requester) = 0;
  virtual void UnlockDatastoreNotifyCompaction(const uint64_t& datastoreId, const OperationId& operationId,
                                               uint32_t requester) = 0;
  virtual OperationId LockRefCountLogs(uint8_t serviceId) = 0;
  virtual bool TryLockRefCountLogs(uint8_t serviceId, OperationId& operationId) = 0;
  virtual void UnlockRefCountLogs(const OperationId& operationId, uint8_t serviceId) = 0;
  virtual OperationId LockAzureTable(const std::u16string& tableName, uint32_t requester) = 0;
  virtual void UnlockAzureTable(const std::u16string& tableName, const OperationId& operationId,
                                uint32_t requester) = 0;
  virtual void SwitchToSingleInstanceMode() = 0;
  virtual void SwitchToMultiInstanceMode() = 0;
  virtual void ExplicitlyConnect() = 0;
  virtual void StopLockServiceInstance() = 0;
  // The callbacks run at every mode switch, before and after the back-end is
  // replaced, on the switching thread while it holds the client's mutex: they
  // must not call client operations other than the *Unsafe ones. An
  // after-part that failed runs again, under the same mutex, on the thread of
  // a later switch or lock call. Returns the registration's id (the first is
  // 1).
  virtual int RegisterModeSwitchCallbacks(std::function<void()> before, std::function<void()> after) = 0;
  // An id that is not registered does nothing.
  virtual void UnregisterModeSwitchCallbacks(int id) = 0;
  // True while every hold this instance was granted and has not released is
  // known to be its own still: a lock server drops the holds of an instance
  // it has lost for its grace period, and a peer may then take them while
  // this instance, cut off from the lock server but not from the storage,
  // goes on under them. A holder whose work a peer would take over with the
  // lock (the instance's own ref-count logs) asks after that work is durable
  // and before it acknowledges it, and fails the work when false: the work
  // may then still be done by the peer, but is never acknowledged and lost.
  // False also while a mode switch owes a holder its lock, and for good once
  // a hold was found given to another. A lease that ended comes back once the
  // lock server answers again and every hold is found still this instance's.
  // Never throws; any thread; may wait for a mode switch under way.
  virtual bool IsLeaseValid() = 0;
  // Called by the start once it has written this instance's registry record:
  // from then on a record found missing when the lock server is reached again
  // means a peer took this instance's ref-count logs over (it removes the
  // record), and the lock-server back-end is fenced, without waiting for its
  // keep-alive to have seen the record. Holds for back-ends of later mode
  // switches too. Never throws; any thread.
  virtual void OwnRecordStored() = 0;
};

}  // namespace QorCore::QorResourceLock
