#pragma once
// The lock service of single-instance mode: one in-process lock table offered
// through IQorResourceLockService. The backup interface works only once a
// backup table is attached; the system attaches none, so its flag stays false.
//
// Thread safety: no lock of its own; the table guards itself. Exceptions of
// the table pass unchanged.

#include "server/coordination/locks/IQorResourceLockBackupService.h"
#include "server/coordination/locks/IQorResourceLockService.h"
#include "server/coordination/locks/ResourceLockBackupContainer.h"
#include "server/coordination/locks/ResourceLockContainer.h"

#include <atomic>
#include <memory>

namespace QorResourceLock {

class QorResourceLockService : public IQorResourceLockService, public IQorResourceLockBackupService {
 public:
  explicit QorResourceLockService(std::shared_ptr<ResourceLockContainer> lockTable);

  void TouchReaderWriter() override;
  bool LockResourceWTimeout(int32_t resourceType, const std::u16string& name, int32_t lockType, uint32_t waitMs,
                            const ClientId& clientId, const OperationId& operationId, bool repeated) override;
  void LockResource(int32_t resourceType, const std::u16string& name, int32_t lockType, const ClientId& clientId,
                    const OperationId& operationId, bool repeated) override;
  bool TryLockResource(int32_t resourceType, const std::u16string& name, int32_t lockType, const ClientId& clientId,
                       const OperationId& operationId, bool repeated) override;
  void UnlockResource(int32_t resourceType, const std::u16string& name, int32_t lockType, const ClientId& clientId,
                      const OperationId& operationId, bool repeated) override;
  // A failure of the table is logged ("Failed to remove client locks for
  // client with id %d.") and not raised.
  void HandleClientDroppedConnection(const ClientId& clientId) override;

  void SetLockContext(const ResourceKey& key, const std::shared_ptr<LockContext>& context) override;
  void RemoveLockContext(const ResourceKey& key) override;
  void GetAllLocks(LocksSnapshot& snapshot) override;
  void SetAllLocksExplicitly(const std::vector<ResourceKey>& resources,
                             const std::vector<std::shared_ptr<LockContext>>& lockContexts) override;
  bool GetBackupFlag() override;
  void ClearBackupFlag() override;
  void SetBackupFlag() override;

 private:
  ResourceLockBackupContainer& BackupTable();

  std::shared_ptr<ResourceLockContainer> _lockTable;
  std::shared_ptr<ResourceLockBackupContainer> _backupTable;
  std::atomic<bool> _backupFlag{false};
};

}  // namespace QorResourceLock
