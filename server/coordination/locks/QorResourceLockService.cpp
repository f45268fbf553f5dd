/*
 * Forwards lock requests to the in-process lock table and backup requests to a separate backup
 * table. The two tables are not linked here: a grant or release does not write to the backup
 * table. What joins them is the flag, raised after a client's connection has ended, provided a
 * backup table is attached. The lock calls add no checks or state of their own, so their results
 * and exceptions are the table's.
 */
#include "server/coordination/locks/QorResourceLockService.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"

namespace QorResourceLock {

using QorLogger::LogService;
using QorLogger::LogSeverity;

QorResourceLockService::QorResourceLockService(std::shared_ptr<ResourceLockContainer> lockTable)
    : _lockTable(std::move(lockTable)) {}

void QorResourceLockService::TouchReaderWriter() {
  // Without a lock table this does nothing.
  if (_lockTable) _lockTable->ReaderWriter().Touch();
}

bool QorResourceLockService::LockResourceWTimeout(int32_t resourceType, const std::u16string& name, int32_t lockType,
                                                  uint32_t waitMs, const ClientId& clientId,
                                                  const OperationId& operationId, bool repeated) {
  // The wait goes between the client and the operation id here; the table's overload without it
  // serves LockResource below.
  return _lockTable->LockResource(resourceType, name, lockType, clientId, waitMs, operationId, repeated);
}

void QorResourceLockService::LockResource(int32_t resourceType, const std::u16string& name, int32_t lockType,
                                          const ClientId& clientId, const OperationId& operationId, bool repeated) {
  _lockTable->LockResource(resourceType, name, lockType, clientId, operationId, repeated);
}

bool QorResourceLockService::TryLockResource(int32_t resourceType, const std::u16string& name, int32_t lockType,
                                             const ClientId& clientId, const OperationId& operationId,
                                             bool repeated) {
  return _lockTable->TryLockResource(resourceType, name, lockType, clientId, operationId, repeated);
}

void QorResourceLockService::UnlockResource(int32_t resourceType, const std::u16string& name, int32_t lockType,
                                            const ClientId& clientId, const OperationId& operationId,
                                            bool repeated) {
  _lockTable->UnlockTheResource(resourceType, name, lockType, clientId, operationId, repeated);
}

// Releases what the client left behind, then raises the backup flag. The flag is raised even when
// the removal failed with a logged QorException, because that exception ends in the handler.
void QorResourceLockService::HandleClientDroppedConnection(const ClientId& clientId) {
  if (_lockTable) {
    try {
      _lockTable->RemoveClientLocks(clientId);
    } catch (const QorMisc::QorException& e) {
      // The id is cast to int to match the %d in the format text.
      QOR_LOG_EXCEPTION(LogService::ResourceLockService, LogSeverity::Error, e,
                        "Failed to remove client locks for client with id %d.", static_cast<int>(clientId.ServiceId));
    } catch (...) {
      // Only QorException is an expected failure; anything else trips the assertion.
      QOR_ASSERT(false && "Unexpected exception type.");
    }
  }
  if (_backupTable) SetBackupFlag();
}

// Every backup call that reads or writes entries passes through here, so using one without an
// attached table fails the assertion before the pointer is dereferenced. The flag methods do not
// come this way and work without a table.
ResourceLockBackupContainer& QorResourceLockService::BackupTable() {
  QOR_ASSERT(_backupTable != nullptr);
  return *_backupTable;
}

void QorResourceLockService::SetLockContext(const ResourceKey& key, const std::shared_ptr<LockContext>& context) {
  BackupTable().SetLockContext(key, context);
}

void QorResourceLockService::RemoveLockContext(const ResourceKey& key) { BackupTable().RemoveLockContext(key); }

void QorResourceLockService::GetAllLocks(LocksSnapshot& snapshot) { BackupTable().GetAllLocks(snapshot); }

void QorResourceLockService::SetAllLocksExplicitly(const std::vector<ResourceKey>& resources,
                                                   const std::vector<std::shared_ptr<LockContext>>& lockContexts) {
  BackupTable().SetAllLocksExplicitly(resources, lockContexts);
}

// Needs no table: the flag starts false and SetBackupFlag leaves it so while none is attached.
bool QorResourceLockService::GetBackupFlag() { return _backupFlag.load(); }

void QorResourceLockService::ClearBackupFlag() {
  // The previous value returned by exchange is not used; the call serves as an atomic store.
  if (_backupTable) _backupFlag.exchange(false);
}

void QorResourceLockService::SetBackupFlag() {
  if (_backupTable) _backupFlag.exchange(true);
}

}  // namespace QorResourceLock
