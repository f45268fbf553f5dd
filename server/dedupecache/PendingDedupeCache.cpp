#include "server/dedupecache/PendingDedupeCache.h"

#include "qor/QorRecordRawMetadata.h"

#include <utility>

namespace QorCore {

using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;

PendingDedupeCache::PendingDedupeCache() { sessions_.max_load_factor(MaxLoadFactor); }

PendingDedupeCache::~PendingDedupeCache() = default;

void PendingDedupeCache::FindRecordIds(const std::vector<QorRecordKey>& keys, std::vector<QorRecordId>& results,
                                       const boost::uuids::uuid& sessionId) {
  // Sized before the mutex is taken, so the locked part does not allocate.
  results.assign(keys.size(), QorDataStructs::gEmptyRecordId);
  std::lock_guard lock(mutex_);
  const auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return;
  const RecordMap& records = session->second;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto found = records.find(keys[i]);
    if (found != records.end()) results[i] = found->second;
  }
}

void PendingDedupeCache::AddRecordIds(const QorRecordKey* keys, const QorRecordId* recordIds, uint64_t count,
                                      const boost::uuids::uuid& sessionId) {
  std::lock_guard lock(mutex_);
  auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) {
    RecordMap records;
    records.max_load_factor(MaxLoadFactor);
    session = sessions_.emplace(sessionId, std::move(records)).first;
  }
  RecordMap& records = session.value();
  // Grown once for the whole batch instead of rehashing step by step as the
  // keys arrive (keys already present make it overshoot by at most the
  // batch). Only when it must grow: reserve always rebuilds the table.
  const uint64_t wanted = records.size() + count;
  if (static_cast<double>(wanted) > static_cast<double>(records.bucket_count()) * records.max_load_factor()) {
    records.reserve(wanted);
  }
  for (uint64_t i = 0; i < count; ++i) records.emplace(keys[i], recordIds[i]);
}

void PendingDedupeCache::ExecuteUnderLock(std::function<void()> function) {
  if (!function) return;
  {
    std::lock_guard lock(mutex_);
    function();
  }
}

void PendingDedupeCache::RemoveDatastoreRecords(const QorDataStructs::DatastoreMetadata& metadata,
                                                const boost::uuids::uuid& sessionId) {
  auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return;
  RecordMap& records = session.value();
  for (const auto& [index, holder] : metadata.RecordsStored) {
    records.erase(holder.Get<QorDataStructs::QorRecordRawMetadata>().Key);
  }
  if (records.empty()) sessions_.erase(session);
}

void PendingDedupeCache::RemoveSession(const boost::uuids::uuid& sessionId) {
  std::lock_guard lock(mutex_);
  sessions_.erase(sessionId);
}

size_t PendingDedupeCache::GetSessionsCount() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace QorCore
