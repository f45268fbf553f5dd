#pragma once
// Dedupe-cache lookup of a batch's record keys (type 0, queue "DedupeCache").
// The item owns copies of the keys; the dedupe cache is asked by each key's
// Md5Key (bytes 32 to 47).

#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/WriteSession.h"
#include "server/datastores/records/Md5Key.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class AskRecordIds : public QorMisc::ExecutionQueueItem, public DedupeCacheServiceItem {
 public:
  AskRecordIds(uint64_t keysCount, std::vector<QorDataStructs::Md5Key> md5Keys,
               std::vector<QorDataStructs::QorRecordKey> recordKeys, const QorRemoteCommon::WriteSession& session)
      : KeysCount(keysCount), Md5Keys(std::move(md5Keys)), RecordKeys(std::move(recordKeys)), Session(session) {}

  uint64_t ElementsCount() const override { return KeysCount; }
  uint32_t ElementWeight() const override { return 48; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::AskRecordIds); }

  uint64_t KeysCount;
  std::vector<QorDataStructs::Md5Key> Md5Keys;
  std::vector<QorDataStructs::QorRecordKey> RecordKeys;
  QorRemoteCommon::WriteSession Session;
};

// One id and one error per key, in item order: QorNoError found in the dedupe
// cache, QorRecordInPendingCache found among the session's written but not yet
// committed records, QorNoRecord not found (the id then is empty).
class AskRecordIdsResult : public DedupeCacheServiceItem {
 public:
  std::vector<QorDataStructs::QorRecordId> RecordIds;
  std::vector<QorDataStructs::QorErrorCodes> Errors;
  // Some key was found with QorNoError.
  bool AnyInDedupeCache = false;
  // Some key was found (dedupe cache or pending).
  bool AnyExisting = false;
  // Every key was found.
  bool AllExisting = false;

  // The ids answered QorRecordInPendingCache: the ask added a reference to
  // each, in its datastore and never logged, which a caller that cannot use
  // the answer gives back.
  std::vector<QorDataStructs::QorRecordId> PendingIds() const {
    std::vector<QorDataStructs::QorRecordId> pending;
    for (size_t i = 0; i < RecordIds.size() && i < Errors.size(); ++i) {
      if (Errors[i] == QorDataStructs::QorRecordInPendingCache && !RecordIds[i].IsEmpty()) {
        pending.push_back(RecordIds[i]);
      }
    }
    return pending;
  }
};

}  // namespace QorCore::ExecutionQueueItems
