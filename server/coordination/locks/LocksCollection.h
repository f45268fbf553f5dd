#pragma once
// One shard of a lock table, and a copy of a whole table's entries.

#include "server/coordination/locks/LockContext.h"
#include "server/coordination/locks/ResourceKey.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace QorResourceLock {

using LockContextMap = std::unordered_map<ResourceKey, std::shared_ptr<LockContext>, ResourceKeyHash>;

// Its mutex guards its map.
struct LocksCollection {
  LockContextMap Locks;
  std::mutex Mutex;
};

// Shares the contexts with the table; contexts are never copied.
using LocksSnapshot = LockContextMap;

// The index of a key's collection in a table of `count` collections.
inline size_t CollectionIndex(const ResourceKey& key, size_t count) {
  return static_cast<size_t>(HashResourceKey(key) % count);
}

}  // namespace QorResourceLock
