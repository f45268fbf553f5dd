#include "server/refcount/RefCountKeptDatastores.h"

#include <algorithm>

namespace QorCore {

RefCountKeptDatastores::RefCountKeptDatastores(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

std::unique_ptr<IMutableDatastore> RefCountKeptDatastores::Take(
    uint64_t datastoreId, const QorDataStructs::Uuid& session,
    const std::shared_ptr<QorDataStructs::DatastoreMetadata>& cached) {
  Entries taken;
  {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(Key{datastoreId, session.Bytes});
    if (found == index_.end()) return nullptr;
    taken.splice(taken.end(), entries_, found->second);
    index_.erase(found);
  }
  Entry& entry = taken.front();
  if (!cached || entry.Witness != cached) return nullptr;
  return std::move(entry.Datastore);
}

void RefCountKeptDatastores::Keep(uint64_t datastoreId, const QorDataStructs::Uuid& session,
                                  std::unique_ptr<IMutableDatastore> datastore,
                                  std::shared_ptr<QorDataStructs::DatastoreMetadata> putIntoCache) {
  if (!datastore || !putIntoCache) return;
  Entries dropped;
  std::lock_guard lock(mutex_);
  const Key id{datastoreId, session.Bytes};
  if (const auto found = index_.find(id); found != index_.end()) {
    dropped.splice(dropped.end(), entries_, found->second);
    index_.erase(found);
  }
  while (entries_.size() >= capacity_) {
    index_.erase(entries_.front().Id);
    dropped.splice(dropped.end(), entries_, entries_.begin());
  }
  entries_.push_back(Entry{id, std::move(datastore), std::move(putIntoCache)});
  index_[id] = std::prev(entries_.end());
  // `dropped` goes after the lock (declared before it).
}

void RefCountKeptDatastores::Clear() {
  Entries dropped;
  std::lock_guard lock(mutex_);
  dropped.splice(dropped.end(), entries_);
  index_.clear();
}

size_t RefCountKeptDatastores::Size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace QorCore
