#pragma once
// A lock table without lock logic: a copy of lock contexts placed in
// collections exactly as the lock table places them. The contexts are shared
// with whoever passed them; none is copied.
//
// Thread safety: any thread; each collection is touched only under its mutex.

#include "server/coordination/locks/LocksCollection.h"

#include <memory>
#include <vector>

namespace QorResourceLock {

class ResourceLockBackupContainer {
 public:
  // collectionsCount must be at least 1.
  explicit ResourceLockBackupContainer(size_t collectionsCount);

  // Inserts the pair, or makes an existing entry refer to the given context.
  void SetLockContext(const ResourceKey& key, const std::shared_ptr<LockContext>& context);
  void RemoveLockContext(const ResourceKey& key);
  void GetAllLocks(LocksSnapshot& snapshot);
  // Replaces the whole content; the vectors must be of equal length
  // (assertion, the content unchanged). A key given twice keeps its first pair.
  void SetAllLocksExplicitly(const std::vector<ResourceKey>& resources,
                             const std::vector<std::shared_ptr<LockContext>>& lockContexts);

 private:
  LocksCollection& CollectionFor(const ResourceKey& key);

  std::vector<std::unique_ptr<LocksCollection>> _locksCollections;
};

}  // namespace QorResourceLock
