/*
 * Guards a map from id to shared datastore with one mutex; a caller keeps what it found alive even
 * after the entry goes.
 */
#include "server/pipeline/writing/ActiveDatastoreIndex.h"

namespace QorCore {

void ActiveDatastoreIndex::Add(uint64_t id, const std::shared_ptr<IActiveDatastore>& datastore) {
  std::lock_guard lock(mutex_);
  datastores_.insert_or_assign(id, datastore);
}

void ActiveDatastoreIndex::Remove(uint64_t id, const IActiveDatastore* datastore) noexcept {
  std::shared_ptr<IActiveDatastore> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found = datastores_.find(id);
    if (found == datastores_.end() || found->second.get() != datastore) return;
    // The map's iterators expose `second` as const; value() allows a move.
    removed = std::move(found.value());
    datastores_.erase(found);
  }
  // The last reference may go here, outside the mutex.
}

std::shared_ptr<IActiveDatastore> ActiveDatastoreIndex::Find(uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto found = datastores_.find(id);
  // The copy is made before the lock ends, so a concurrent Remove cannot free the datastore first.
  return found == datastores_.end() ? nullptr : found->second;
}

size_t ActiveDatastoreIndex::Size() {
  std::lock_guard lock(mutex_);
  return datastores_.size();
}

}  // namespace QorCore
