/*
 * Turns the client's lock calls into calls on an in-process lock service, translating a datastore
 * id or table name into a resource type, a name and a lock mode. A lock call makes a fresh
 * operation id, passes it along with a client identity built for the requester, and hands it to
 * the caller, who must bring it back for the unlock. No record of holds is kept here, so an unlock
 * depends wholly on the arguments it is given.
 */
#include "server/coordination/client/QorResourceLockServiceClientImplLocal.h"

#include "server/coordination/locks/ResourceKey.h"
#include "server/coordination/messages/InstanceAddress.h"
#include "server/foundation/errors/Assert.h"
#include "server/coordination/client/IInstanceInfoProvider.h"

namespace QorCore::QorResourceLock {

namespace {
// The lock service takes resource types and lock modes as plain integers, so the enum values are
// converted once here; a lock and its unlock must use the same pair.
constexpr int32_t DatastoreType = static_cast<int32_t>(ResourceType::Datastore);
constexpr int32_t AzureTableType = static_cast<int32_t>(ResourceType::AzureTable);
constexpr int32_t Read = static_cast<int32_t>(LockType::Read);
constexpr int32_t Write = static_cast<int32_t>(LockType::Write);
}  // namespace

// The address members depend on their declaration order in the class: _localAddress is picked
// first, then parsed into _address.
QorResourceLockServiceClientImplLocal::QorResourceLockServiceClientImplLocal(
    std::shared_ptr<::QorResourceLock::IQorResourceLockService> lockService,
    QorMisc::IInstanceInfoProvider* instanceInfoProvider)
    : _lockService(std::move(lockService)),
      _instanceInfoProvider(instanceInfoProvider),
      _localAddress(PickInstanceAddress()),
      // The picked text is always an address, so parsing it once is enough.
      _address(QorRemoteCommon::OverNetworkStructures::ParseClientAddress(_localAddress)) {
  // Checks the member, because the parameter was moved from in the initializer list.
  QOR_ASSERT(_lockService != nullptr);
  QOR_ASSERT(_instanceInfoProvider != nullptr);
}

QorRemoteCommon::OverNetworkStructures::ClientId QorResourceLockServiceClientImplLocal::MakeClientId(
    uint32_t requester) const {
  // The instance id is asked for at each call, while the address stays as picked at construction.
  // Requesters 7 and 9 thus give identities that differ only in the last field.
  return {_instanceInfoProvider->GetInstanceId(), _address, requester};
}

OperationId QorResourceLockServiceClientImplLocal::LockDatastoreRead(const uint64_t& datastoreId, uint32_t requester) {
  const OperationId operationId = NewOperationId();
  // If this throws, the caller never receives the id and so has nothing to unlock.
  _lockService->LockResource(DatastoreType, ::QorResourceLock::DecimalResourceName(datastoreId), Read,
                             MakeClientId(requester), operationId, false);
  return operationId;
}

void QorResourceLockServiceClientImplLocal::UnlockDatastoreRead(const uint64_t& datastoreId,
                                                                const OperationId& operationId, uint32_t requester) {
  // The identity is rebuilt, not remembered: it matches that of the lock only if the caller passes
  // the same requester.
  _lockService->UnlockResource(DatastoreType, ::QorResourceLock::DecimalResourceName(datastoreId), Read,
                               MakeClientId(requester), operationId, false);
}

OperationId QorResourceLockServiceClientImplLocal::LockDatastoreWrite(const uint64_t& datastoreId,
                                                                      uint32_t requester) {
  const OperationId operationId = NewOperationId();
  _lockService->LockResource(DatastoreType, ::QorResourceLock::DecimalResourceName(datastoreId), Write,
                             MakeClientId(requester), operationId, false);
  return operationId;
}

bool QorResourceLockServiceClientImplLocal::LockDatastoreWriteWithTimeout(const uint64_t& datastoreId,
                                                                          uint32_t requester, uint32_t timeoutMs,
                                                                          OperationId& operationId) {
  // Set before the attempt, so the caller's variable is overwritten even when the lock is not
  // taken; only the return value tells whether there is a hold to release.
  operationId = NewOperationId();
  return _lockService->LockResourceWTimeout(DatastoreType, ::QorResourceLock::DecimalResourceName(datastoreId), Write,
                                            timeoutMs, MakeClientId(requester), operationId, false);
}

void QorResourceLockServiceClientImplLocal::UnlockDatastoreWrite(const uint64_t& datastoreId,
                                                                 const OperationId& operationId, uint32_t requester) {
  _lockService->UnlockResource(DatastoreType, ::QorResourceLock::DecimalResourceName(datastoreId), Write,
                               MakeClientId(requester), operationId, false);
}

OperationId QorResourceLockServiceClientImplLocal::LockDatastoreNotifyCompaction(const uint64_t&, uint32_t) {
  // The client still counts this call as an active lock, so a mode switch waits for the matching
  // unlock although nothing is held here.
  return NewOperationId();
}

// Never blocks, so a mode-switch callback can call it while the client's mutex is held. Two calls
// for one service both succeed, each with its own id.
OperationId QorResourceLockServiceClientImplLocal::LockRefCountLogs(uint8_t) { return NewOperationId(); }

bool QorResourceLockServiceClientImplLocal::TryLockRefCountLogs(uint8_t, OperationId& operationId) {
  operationId = NewOperationId();
  return true;
}

OperationId QorResourceLockServiceClientImplLocal::LockAzureTable(const std::u16string& tableName,
                                                                  uint32_t requester) {
  const OperationId operationId = NewOperationId();
  _lockService->LockResourceWTimeout(AzureTableType, tableName, Write, 0, MakeClientId(requester), operationId, false);
  return operationId;
}

void QorResourceLockServiceClientImplLocal::UnlockAzureTable(const std::u16string& tableName,
                                                             const OperationId& operationId, uint32_t requester) {
  // Must name the table exactly as the lock call did, since the name is passed on unchanged.
  _lockService->UnlockResource(AzureTableType, tableName, Write, MakeClientId(requester), operationId, false);
}

}  // namespace QorCore::QorResourceLock
