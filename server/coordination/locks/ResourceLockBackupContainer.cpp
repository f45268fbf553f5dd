/*
 * Stores shared lock contexts in a fixed number of collections, each with its own mutex.
 * Single-entry calls lock only the key's collection, while whole-table calls visit the collections
 * one after another and never hold two mutexes at once.
 */
#include "server/coordination/locks/ResourceLockBackupContainer.h"

#include "server/foundation/errors/Assert.h"

#include <mutex>

namespace QorResourceLock {

ResourceLockBackupContainer::ResourceLockBackupContainer(size_t collectionsCount) {
  QOR_ASSERT(collectionsCount > 0);
  // Each collection sits behind a pointer because its mutex makes it immovable, which a growing
  // vector would not accept.
  for (size_t i = 0; i < collectionsCount; ++i) _locksCollections.push_back(std::make_unique<LocksCollection>());
}

LocksCollection& ResourceLockBackupContainer::CollectionFor(const ResourceKey& key) {
  // The vector does not change after construction, so it is read without a lock. A hash of 10 with
  // 4 collections picks index 2.
  return *_locksCollections[CollectionIndex(key, _locksCollections.size())];
}

void ResourceLockBackupContainer::SetLockContext(const ResourceKey& key, const std::shared_ptr<LockContext>& context) {
  LocksCollection& collection = CollectionFor(key);
  std::lock_guard lock(collection.Mutex);
  collection.Locks[key] = context;
}

void ResourceLockBackupContainer::RemoveLockContext(const ResourceKey& key) {
  LocksCollection& collection = CollectionFor(key);
  std::lock_guard lock(collection.Mutex);
  collection.Locks.erase(key);
}

// Entries changed during the walk may or may not appear, since collections are copied at different
// moments.
void ResourceLockBackupContainer::GetAllLocks(LocksSnapshot& snapshot) {
  snapshot.clear();
  for (const auto& collection : _locksCollections) {
    std::lock_guard lock(collection->Mutex);
    snapshot.insert(collection->Locks.begin(), collection->Locks.end());
  }
}

void ResourceLockBackupContainer::SetAllLocksExplicitly(const std::vector<ResourceKey>& resources,
                                                        const std::vector<std::shared_ptr<LockContext>>& lockContexts) {
  // Checked before anything is cleared, as the loop below indexes both vectors by one counter.
  QOR_ASSERT(resources.size() == lockContexts.size());
  for (const auto& collection : _locksCollections) {
    std::lock_guard lock(collection->Mutex);
    collection->Locks.clear();
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    LocksCollection& collection = CollectionFor(resources[i]);
    std::lock_guard lock(collection.Mutex);
    collection.Locks.emplace(resources[i], lockContexts[i]);
  }
}

}  // namespace QorResourceLock
