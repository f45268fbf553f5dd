/*
 * Answers dedupe requests from a map of MD5 keys to record ids, with an optional pending cache
 * consulted first. Dedupe calls and Know fill the map, deletions take matching entries out, and
 * asks read it. One mutex guards the map, the counters and the list of deleted keys; the hooks and
 * the pending cache are called before it is taken, so they may use this object themselves.
 */
#include "tests/fakes/FakeDedupeCacheService.h"
#include "server/foundation/util/BoostUuid.h"

#include "server/dedupecache/IPendingDedupeCache.h"
#include "server/workitems/AskRecordIds.h"
#include "server/workitems/DedupeRecords.h"
#include "server/workitems/DeleteKeys.h"

namespace QorTest {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;

FakeDedupeCacheService::FakeDedupeCacheService(QorCore::IPendingDedupeCache* pending) : pending_(pending) {}

std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> FakeDedupeCacheService::DoAskExistingRecordsWork(
    std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIds> item) {
  auto result = std::make_shared<QorCore::ExecutionQueueItems::AskRecordIdsResult>();
  const size_t count = item->RecordKeys.size();
  // One slot per key, empty until the pending cache fills it, so without a pending cache each key
  // falls through to the map. RecordKeys and Md5Keys must run in parallel, as index i is used for
  // both.
  std::vector<QorRecordId> pendingIds(count);
  if (pending_ != nullptr) pending_->FindRecordIds(item->RecordKeys, pendingIds, QorMisc::ToBoostUuid(item->Session.Id));
  std::lock_guard lock(mutex_);
  ++asks_;
  // Starts true for a non-empty ask and is cleared by the first empty id. With one pending, one
  // known and one unknown key, AnyExisting and AnyInDedupeCache end true and AllExisting false;
  // with only pending keys, AnyInDedupeCache is not set here.
  result->AllExisting = count > 0;
  for (size_t i = 0; i < count; ++i) {
    QorRecordId id = QorDataStructs::gEmptyRecordId;
    QorErrorCodes code = QorDataStructs::QorNoRecord;
    const auto known = known_.find(item->Md5Keys[i].Bytes);
    if (!pendingIds[i].IsEmpty()) {
      id = pendingIds[i];
      code = QorDataStructs::QorRecordInPendingCache;
    } else if (known != known_.end()) {
      id = known->second;
      code = QorDataStructs::QorNoError;
    }
    result->RecordIds.push_back(id);
    result->Errors.push_back(code);
    if (code == QorDataStructs::QorNoError) result->AnyInDedupeCache = true;
    if (!id.IsEmpty()) result->AnyExisting = true;
    if (id.IsEmpty()) result->AllExisting = false;
  }
  return result;
}

std::shared_ptr<QorCore::ExecutionQueueItems::DedupeRecordsResult> FakeDedupeCacheService::DoDedupeRecordsWork(
    std::shared_ptr<QorCore::ExecutionQueueItems::DedupeRecords> item) {
  // If the hook throws, the call is not counted and no key becomes known.
  if (BeforeDedupeRecords) BeforeDedupeRecords();
  std::lock_guard lock(mutex_);
  ++dedupeCalls_;
  // RecordIds needs an entry for each key. A key that is already known, or repeated in the item,
  // ends up with the last id given.
  for (size_t i = 0; i < item->Md5Keys.size(); ++i) known_[item->Md5Keys[i].Bytes] = (*item->RecordIds)[i];
  return std::make_shared<QorCore::ExecutionQueueItems::DedupeRecordsResult>();
}

std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeysResult> FakeDedupeCacheService::DoDeleteKeysWork(
    std::shared_ptr<QorCore::ExecutionQueueItems::DeleteKeys> item) {
  if (BeforeDeleteKeys) BeforeDeleteKeys();
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < item->Md5Keys.size(); ++i) {
    const auto& key = item->Md5Keys[i];
    // As the real cache: a key that names another record by now stays.
    const auto known = known_.find(key.Bytes);
    // A key without an id at the same index is left in the map, but is still listed as deleted
    // below.
    if (known != known_.end() && i < item->RecordIds.size() && known->second == item->RecordIds[i]) {
      known_.erase(known);
    }
    deleted_.push_back(key);
  }
  return std::make_shared<QorCore::ExecutionQueueItems::DeleteKeysResult>();
}

void FakeDedupeCacheService::Know(const QorDataStructs::QorRecordKey& key, QorRecordId id) {
  std::lock_guard lock(mutex_);
  // Stored under the MD5 form of the key, which is what asks search by.
  known_[QorDataStructs::Md5Key::FromRecordKey(key).Bytes] = id;
}

size_t FakeDedupeCacheService::KnownCount() {
  std::lock_guard lock(mutex_);
  return known_.size();
}

int FakeDedupeCacheService::DedupeCalls() {
  std::lock_guard lock(mutex_);
  return dedupeCalls_;
}

int FakeDedupeCacheService::Asks() {
  std::lock_guard lock(mutex_);
  return asks_;
}

std::vector<QorDataStructs::Md5Key> FakeDedupeCacheService::Deleted() {
  std::lock_guard lock(mutex_);
  return deleted_;
}

}  // namespace QorTest
