#pragma once
// A dedupe-cache migration (type 19, queue "MigrateDedupeCacheMain"; the
// migration queue is declared over this class and its result).

#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/workitems/DedupeCacheMigrationWorkDescriptor.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>
#include <utility>

namespace QorCore::ExecutionQueueItems {

class MigrateRedisCache : public QorMisc::ExecutionQueueItem, public DedupeCacheMigrationServiceItem {
 public:
  explicit MigrateRedisCache(DedupeCacheMigrationWorkDescriptor descriptor) : Descriptor(std::move(descriptor)) {}

  // The instances of both lists.
  uint64_t ElementsCount() const override {
    return Descriptor.ExistingInstances.size() + Descriptor.NewInstances.size();
  }
  uint32_t ElementWeight() const override { return 1; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::MigrateRedisCache); }

  DedupeCacheMigrationWorkDescriptor Descriptor;
};

class MigrateRedisCacheResult : public DedupeCacheMigrationServiceItem {
 public:
  explicit MigrateRedisCacheResult(QorDataStructs::QorErrorCodes outcome = QorDataStructs::QorNoError)
      : Outcome(outcome) {}

  // QorNoError when the migration ended without error.
  QorDataStructs::QorErrorCodes Outcome;
};

}  // namespace QorCore::ExecutionQueueItems
