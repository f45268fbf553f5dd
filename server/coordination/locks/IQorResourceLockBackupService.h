#pragma once
// Fills a backup copy of lock contexts, entry by entry or as a whole, with a
// flag kept beside it. Slots 1 to 4 need an attached backup table.

#include "server/coordination/locks/LocksCollection.h"

#include <memory>
#include <vector>

namespace QorResourceLock {

class IQorResourceLockBackupService {
 public:
  virtual ~IQorResourceLockBackupService() = default;
  virtual void SetLockContext(const ResourceKey& key, const std::shared_ptr<LockContext>& context) = 0;
  virtual void RemoveLockContext(const ResourceKey& key) = 0;
  virtual void GetAllLocks(LocksSnapshot& snapshot) = 0;
  virtual void SetAllLocksExplicitly(const std::vector<ResourceKey>& resources,
                                     const std::vector<std::shared_ptr<LockContext>>& lockContexts) = 0;
  virtual bool GetBackupFlag() = 0;
  virtual void ClearBackupFlag() = 0;
  virtual void SetBackupFlag() = 0;
};

}  // namespace QorResourceLock
