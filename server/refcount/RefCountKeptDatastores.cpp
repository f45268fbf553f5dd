/*
 * Keeps open datastores and spare metadata in two lists, each with a map of list iterators for
 * lookup by key. Take removes what it finds, so the caller alone owns a datastore during a change;
 * Keep brings it back with the metadata object that change put into the cache. Both lists follow
 * the order of Keep, oldest at the front, and one mutex guards lists, maps and the slot total.
 */
#include "server/refcount/RefCountKeptDatastores.h"

#include <algorithm>

namespace QorCore {

// Keep evicts until the size is below the capacity before it adds, so a capacity of 0 would have
// it drop from an empty list.
RefCountKeptDatastores::RefCountKeptDatastores(size_t capacity, size_t spareSlots)
    : capacity_(std::max<size_t>(capacity, 1)), spareSlotLimit_(spareSlots) {}

void RefCountKeptDatastores::Drop(Entries::iterator at, Entries& into) {
  index_.erase(at->Id);
  into.splice(into.end(), entries_, at);
}

void RefCountKeptDatastores::DropSpare(Spares::iterator at, Spares& into) {
  spareSlots_ -= at->Slots;
  spareIndex_.erase(at->DatastoreId);
  into.splice(into.end(), spares_, at);
}

std::unique_ptr<IMutableDatastore> RefCountKeptDatastores::Take(
    uint64_t datastoreId, const QorDataStructs::Uuid& session,
    const std::shared_ptr<QorDataStructs::DatastoreMetadata>& cached, Spare* spare) {
  if (spare != nullptr) *spare = Spare{};
  Entries taken;
  Spares takenSpare;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(Key{datastoreId, session.Bytes}); found != index_.end()) {
      Drop(found->second, taken);
    }
    if (spare != nullptr) {
      if (const auto found = spareIndex_.find(datastoreId); found != spareIndex_.end()) {
        DropSpare(found->second, takenSpare);
      }
    }
  }
  if (!cached) return nullptr;
  // takenSpare is filled only when the caller passed `spare`, so the pointer is not null here.
  if (!takenSpare.empty() && takenSpare.front().Witness == cached) *spare = std::move(takenSpare.front().Held);
  if (taken.empty() || taken.front().Witness != cached) return nullptr;
  return std::move(taken.front().Datastore);
}

void RefCountKeptDatastores::Keep(uint64_t datastoreId, const QorDataStructs::Uuid& session,
                                  std::unique_ptr<IMutableDatastore> datastore,
                                  std::shared_ptr<QorDataStructs::DatastoreMetadata> putIntoCache, Spare spare) {
  if (!datastore || !putIntoCache) return;
  // Copied before the spare may be reset below: the other sessions' entries are matched against it
  // even when no spare is kept.
  const std::shared_ptr<QorDataStructs::DatastoreMetadata> startedFrom = spare.Metadata;
  if (spare.Metadata == putIntoCache) spare = Spare{};
  const size_t slots = spare.Metadata ? spare.Metadata->RecordsStored.GetSlotCount() : 0;
  // A spare above the whole limit could not fit however many others were dropped.
  if (slots > spareSlotLimit_) spare = Spare{};
  const bool fromSourceOnly = datastore->UpdatesEntriesFromSourceOnly();
  // Entries and spares that go are destroyed after the lock (declared before
  // it).
  Entries dropped;
  Spares droppedSpares;
  std::lock_guard lock(mutex_);
  const Key id{datastoreId, session.Bytes};
  if (const auto found = index_.find(id); found != index_.end()) Drop(found->second, dropped);
  if (startedFrom) {
    // This change wrote count entries only, under the datastore's write lock:
    // a datastore that writes entries from its caller's metadata stays as
    // fit for the next change as it was for this one.
    for (auto it = index_.lower_bound(Key{datastoreId, {}}); it != index_.end() && it->first.first == datastoreId;
         ++it) {
      Entry& other = *it->second;
      if (other.FromSourceOnly && other.Witness == startedFrom) other.Witness = putIntoCache;
    }
  }
  while (entries_.size() >= capacity_) Drop(entries_.begin(), dropped);
  // The old spare goes even without a successor: its witness is what an earlier change put into
  // the cache, not this one.
  if (const auto found = spareIndex_.find(datastoreId); found != spareIndex_.end()) {
    DropSpare(found->second, droppedSpares);
  }
  // With a limit of 100 and spares of 60 and 30 slots, one of 20 would make 110: the 60 goes, and
  // 50 are counted afterwards.
  if (spare.Metadata) {
    while (!spares_.empty() && spareSlots_ + slots > spareSlotLimit_) DropSpare(spares_.begin(), droppedSpares);
    spares_.push_back(SpareEntry{datastoreId, std::move(spare), putIntoCache, slots});
    spareSlots_ += slots;
    spareIndex_[datastoreId] = std::prev(spares_.end());
  }
  entries_.push_back(Entry{id, std::move(datastore), std::move(putIntoCache), fromSourceOnly});
  index_[id] = std::prev(entries_.end());
}

void RefCountKeptDatastores::Clear() {
  Entries dropped;
  Spares droppedSpares;
  std::lock_guard lock(mutex_);
  dropped.splice(dropped.end(), entries_);
  droppedSpares.splice(droppedSpares.end(), spares_);
  index_.clear();
  spareIndex_.clear();
  spareSlots_ = 0;
}

size_t RefCountKeptDatastores::Size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace QorCore
