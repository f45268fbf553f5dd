#pragma once
// The services of the deferred compaction service: those of its compaction
// steps, the global compaction queue it empties, and the work items and the
// dedupe cache that drop the erased records' keys. None is owned; all
// outlive the service, whose destructor only ends its own threads.

#include "server/compaction/CompactionServices.h"

namespace QorCore {
class IDatastoreCompactionQueue;
class IDedupeCacheService;
class IExecutionQueueItemsFactory;

struct DeferredCompactionServices {
  CompactionServices Compaction;
  IDatastoreCompactionQueue& CompactionQueue;
  IExecutionQueueItemsFactory& WorkItems;
  IDedupeCacheService& DedupeCache;
};

}  // namespace QorCore
