#pragma once
// Removes keys from the dedupe cache (type 15, queue "DedupeCache"), after
// records were erased or found unusable: Md5Keys[i] goes only while it still
// names RecordIds[i] (see ErasedRecord). Both lists are equally long.

#include "qor/QorRecordId.h"
#include "server/datastores/records/Md5Key.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class DeleteKeys : public QorMisc::ExecutionQueueItem, public DedupeCacheServiceItem {
 public:
  DeleteKeys(std::vector<QorDataStructs::Md5Key> md5Keys, std::vector<QorDataStructs::QorRecordId> recordIds)
      : Md5Keys(std::move(md5Keys)), RecordIds(std::move(recordIds)) {}

  uint64_t ElementsCount() const override { return Md5Keys.size(); }
  uint32_t ElementWeight() const override { return 16; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::DeleteKeys); }

  std::vector<QorDataStructs::Md5Key> Md5Keys;
  std::vector<QorDataStructs::QorRecordId> RecordIds;
};

// Signals completion only.
class DeleteKeysResult : public DedupeCacheServiceItem {};

}  // namespace QorCore::ExecutionQueueItems
