#include "server/refcount/RefCountKeptDatastores.h"

#include <algorithm>

namespace QorCore {

RefCountKeptDatastores::RefCountKeptDatastores(size_t capacity, size_t spareSlots)
    : capacity_(std::max<size_t>(capacity, 1)), spareSlotLimit_(spareSlots) {}

void RefCountKeptDatastores::Drop(Entries::iterator at, Entries& into) {
  spareSlots_ -= at->SpareSlots;
  at->SpareSlots = 0;
  index_.erase(at->Id);
  into.splice(into.end(), entries_, at);
}

std::unique_ptr<IMutableDatastore> RefCountKeptDatastores::Take(
    uint64_t datastoreId, const QorDataStructs::Uuid& session,
    const std::shared_ptr<QorDataStructs::DatastoreMetadata>& cached, Spare* spare) {
  if (spare != nullptr) *spare = Spare{};
  Entries taken;
  {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(Key{datastoreId, session.Bytes});
    if (found == index_.end()) return nullptr;
    Drop(found->second, taken);
  }
  Entry& entry = taken.front();
  if (!cached || entry.Witness != cached) return nullptr;
  if (spare != nullptr) *spare = std::move(entry.Held);
  return std::move(entry.Datastore);
}

void RefCountKeptDatastores::Keep(uint64_t datastoreId, const QorDataStructs::Uuid& session,
                                  std::unique_ptr<IMutableDatastore> datastore,
                                  std::shared_ptr<QorDataStructs::DatastoreMetadata> putIntoCache, Spare spare) {
  if (!datastore || !putIntoCache) return;
  if (spare.Metadata == putIntoCache) spare = Spare{};
  const size_t slots = spare.Metadata ? spare.Metadata->RecordsStored.GetSlotCount() : 0;
  if (slots > spareSlotLimit_) spare = Spare{};
  Entries dropped;
  // Spares given up for room go after the lock, as dropped entries do.
  std::vector<Spare> released;
  std::lock_guard lock(mutex_);
  const Key id{datastoreId, session.Bytes};
  if (const auto found = index_.find(id); found != index_.end()) Drop(found->second, dropped);
  while (entries_.size() >= capacity_) Drop(entries_.begin(), dropped);
  if (spare.Metadata) {
    // The least recently kept give up their spares first.
    for (auto it = entries_.begin(); it != entries_.end() && spareSlots_ + slots > spareSlotLimit_; ++it) {
      if (!it->Held.Metadata) continue;
      spareSlots_ -= it->SpareSlots;
      it->SpareSlots = 0;
      released.push_back(std::move(it->Held));
      it->Held = Spare{};
    }
  }
  const size_t kept = spare.Metadata ? slots : 0;
  entries_.push_back(Entry{id, std::move(datastore), std::move(putIntoCache), std::move(spare), kept});
  spareSlots_ += kept;
  index_[id] = std::prev(entries_.end());
  // `dropped` and `released` go after the lock (declared before it).
}

void RefCountKeptDatastores::Clear() {
  Entries dropped;
  std::lock_guard lock(mutex_);
  dropped.splice(dropped.end(), entries_);
  index_.clear();
  spareSlots_ = 0;
}

size_t RefCountKeptDatastores::Size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace QorCore
