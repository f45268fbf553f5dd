#pragma once
// Removes keys from the dedupe cache (type 15, queue "DedupeCache"), after
// records were erased or found unusable.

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
  explicit DeleteKeys(std::vector<QorDataStructs::Md5Key> md5Keys) : Md5Keys(std::move(md5Keys)) {}

  uint64_t ElementsCount() const override { return Md5Keys.size(); }
  uint32_t ElementWeight() const override { return 16; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::DeleteKeys); }

  std::vector<QorDataStructs::Md5Key> Md5Keys;
};

// Signals completion only.
class DeleteKeysResult : public DedupeCacheServiceItem {};

}  // namespace QorCore::ExecutionQueueItems
