#include "server/refcount/RefCountTarget.h"

#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/foundation/errors/QorException.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/refcount/RefCountKeptDatastores.h"

namespace QorCore {

RefCountTarget::RefCountTarget(const RefCountTargetServices& services,
                               const QorDataStructs::QorDatastoreId& datastoreId,
                               const QorRemoteCommon::WriteSession& session, uint32_t requester, bool readCache,
                               RefCountKeptDatastores* kept)
    : services_(services),
      datastoreId_(datastoreId.ToUInt64()),
      sessionId_(session.Id),
      writeLock_(services.Locks, datastoreId.ToUInt64(), requester),
      writeHold_(writeLock_) {
  if (auto active = services.Sessions.GetActiveDatastore(datastoreId, session)) {
    std::unique_lock<std::recursive_mutex> hold = active->Lock();
    if (!active->IsCommitted()) {
      auto* mutableBase = dynamic_cast<IMutableDatastoreBase*>(active.get());
      if (mutableBase == nullptr) {
        throw QorMisc::InvalidOperationException("The active datastore does not take reference-count changes");
      }
      active_ = std::move(active);
      activeHold_ = std::move(hold);
      activeMutable_ = mutableBase;
      return;
    }
  }

  std::shared_ptr<QorDataStructs::DatastoreMetadata> cached;
  if (readCache) {
    cached = services.MetadataCache.Get(datastoreId_);
    kept_ = kept;
  }
  // A kept datastore whose cache entry has changed is dropped here: whatever
  // changed its files since also replaced or dropped that entry.
  if (kept_ != nullptr) opened_ = kept_->Take(datastoreId_, sessionId_, cached);
  if (cached) {
    metadata_ = std::make_shared<QorDataStructs::DatastoreMetadata>(*cached);
    if (!opened_) {
      // A datastore to be kept gets metadata of its own: some datastores
      // update the metadata they were opened with in place, which must then
      // be neither this change's copy (it goes to the cache) nor a later one.
      opened_ = services.Datastores.OpenMutableDatastore(
          kept_ != nullptr ? std::make_shared<QorDataStructs::DatastoreMetadata>(*cached) : metadata_, session);
    }
  } else {
    opened_ = services.Datastores.OpenMutableDatastore(datastoreId_, session);
  }
}

RefCountTarget::~RefCountTarget() {
  // Members would go in the reverse order of their declaration anyway; the
  // order is spelled out because callers rely on it.
  if (activeHold_.owns_lock()) activeHold_.unlock();
  opened_.reset();
}

IMutableDatastoreBase& RefCountTarget::Datastore() {
  if (activeMutable_ != nullptr) return *activeMutable_;
  if (!opened_) throw QorMisc::InvalidOperationException("The datastore has been closed");
  return *opened_;
}

QorDataStructs::DatastoreMetadata& RefCountTarget::Metadata() {
  if (!metadata_) {
    const auto current = Datastore().GetMetadata();
    if (!current) throw QorMisc::InvalidOperationException("The datastore has no metadata");
    metadata_ = std::make_shared<QorDataStructs::DatastoreMetadata>(*current);
  }
  return *metadata_;
}

void RefCountTarget::WriteBack(const std::unordered_set<uint16_t>& changedIndexes) {
  Datastore().UpdateRecordsMetadata(changedIndexes, Metadata());
}

void RefCountTarget::PutIntoCache() {
  if (IsActive() || !metadata_) return;
  services_.MetadataCache.Put(datastoreId_, metadata_);
  if (kept_ == nullptr || !opened_) return;
  try {
    kept_->Keep(datastoreId_, sessionId_, std::move(opened_), metadata_);
  } catch (...) {
    // Not kept (out of memory): the next change opens the datastore again.
  }
}

}  // namespace QorCore
