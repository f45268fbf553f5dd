#pragma once
// The services inline reference counting works through: those of its
// compaction steps (configuration, locks, notices, datastores, metadata
// cache, registry, compressor, statistics), the write sessions (changes to
// uncommitted active datastores), the work items and the dedupe cache (the
// keys of erased records) and the global compaction queue (datastores whose
// counts may reach 0 are held there first). None is owned; all outlive the
// service, whose destructor only stops its own queues.

#include "server/compaction/CompactionServices.h"

namespace QorCore {
class IDatastoreCompactionQueue;
class IDedupeCacheService;
class IExecutionQueueItemsFactory;
class WriteSessionHolder;

struct RefCountInlineServices {
  CompactionServices Compaction;
  WriteSessionHolder& Sessions;
  IExecutionQueueItemsFactory& WorkItems;
  IDedupeCacheService& DedupeCache;
  IDatastoreCompactionQueue& CompactionQueue;
};

}  // namespace QorCore
