#include "server/refcount/RefCountTarget.h"

#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/refcount/RefCountKeptDatastores.h"

#include <atomic>
#include <exception>

namespace QorCore {

namespace {

// The spare brought up to `current` in place, or null when it cannot be used:
// another owner may still read it, or its records are not laid out as
// `current`'s (then the caller copies).
std::shared_ptr<QorDataStructs::DatastoreMetadata> RefCountTargetUpdatedSpare(
    RefCountKeptDatastores::Spare& spare, const QorDataStructs::DatastoreMetadata& current) {
  std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata = std::move(spare.Metadata);
  if (!metadata || metadata.use_count() != 1) return nullptr;
  // Whoever held it last let go with a release; their reads come before the
  // writes below.
  std::atomic_thread_fence(std::memory_order_acquire);
  auto& records = metadata->RecordsStored;
  const auto& from = current.RecordsStored;
  if (records.GetSlotCount() != from.GetSlotCount() || records.GetCount() != from.GetCount()) return nullptr;
  for (const uint16_t index : spare.Behind) {
    if (!records.IsPresent(index) || !from.IsPresent(index)) return nullptr;
  }
  for (const uint16_t index : spare.Behind) {
    records.At(index).Get<QorDataStructs::QorRecordRawMetadata>() =
        from.At(index).Get<QorDataStructs::QorRecordRawMetadata>();
  }
  metadata->RecordType = current.RecordType;
  metadata->DatastoreId = current.DatastoreId;
  metadata->Header = current.Header;
  metadata->Footer = current.Footer;
  return metadata;
}

}  // namespace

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
  RefCountKeptDatastores::Spare spare;
  if (kept_ != nullptr) opened_ = kept_->Take(datastoreId_, sessionId_, cached, &spare);
  if (cached) {
    metadata_ = RefCountTargetUpdatedSpare(spare, *cached);
    if (!metadata_) metadata_ = std::make_shared<QorDataStructs::DatastoreMetadata>(*cached);
    if (kept_ != nullptr) displaced_ = cached;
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
  // Noted first: whatever part of a failed write-back reached the copy.
  if (displaced_) written_.insert(written_.end(), changedIndexes.begin(), changedIndexes.end());
  Datastore().UpdateRecordsMetadata(changedIndexes, Metadata());
}

bool RefCountTarget::WriteBackFailedInPart() const noexcept {
  if (activeMutable_ != nullptr) return activeMutable_->LastUpdateFailedInPart();
  return opened_ && opened_->LastUpdateFailedInPart();
}

void RefCountTarget::PutIntoCache() {
  if (IsActive() || !metadata_) return;
  try {
    services_.MetadataCache.Put(datastoreId_, metadata_);
  } catch (const std::exception& e) {
    // The counts are written: failing the change now would have a retry
    // apply it twice. What the cache held is older than them and goes (its
    // failure does fail the change: the cache may still hand that out).
    services_.MetadataCache.Remove(datastoreId_);
    QOR_LOG_EXCEPTION(QorLogger::LogService::InlineRefCountProcessingService, QorLogger::LogSeverity::Warning, e,
                      "The metadata cache refused the changed metadata of datastore %s; dropped it instead",
                      datastoreId_);
    return;
  }
  if (kept_ == nullptr || !opened_) return;
  try {
    kept_->Keep(datastoreId_, sessionId_, std::move(opened_), metadata_,
                RefCountKeptDatastores::Spare{std::move(displaced_), std::move(written_)});
  } catch (...) {
    // Not kept (out of memory): the next change opens the datastore again.
  }
}

}  // namespace QorCore
