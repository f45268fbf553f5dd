#pragma once
// Enters the records of a committed datastore into the dedupe cache (type 1,
// queue "DedupeCache"): each Md5Key with the record id at the same position.
// The record ids are borrowed: the caller keeps its vector alive, unchanged in
// length, until the item's result has arrived.

#include "qor/QorRecordId.h"
#include "server/datastores/records/Md5Key.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class DedupeRecords : public QorMisc::ExecutionQueueItem, public DedupeCacheServiceItem {
 public:
  DedupeRecords(const std::vector<QorDataStructs::QorRecordId>* recordIds, std::vector<QorDataStructs::Md5Key> md5Keys)
      : RecordIds(recordIds), Md5Keys(std::move(md5Keys)) {}

  // Follows the borrowed vector's current size.
  uint64_t ElementsCount() const override { return RecordIds->size(); }
  uint32_t ElementWeight() const override { return 56; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::DedupeRecords); }

  const std::vector<QorDataStructs::QorRecordId>* RecordIds;
  std::vector<QorDataStructs::Md5Key> Md5Keys;
};

// Signals completion only.
class DedupeRecordsResult : public DedupeCacheServiceItem {};

}  // namespace QorCore::ExecutionQueueItems
