/*
 * Builds the dependency structures for write sessions, data writing and the active datastore
 * finder from the services structure. Required members go through WiringNeed, which throws while
 * one is empty; optional ones are handed over unchecked. The order matters: the write sessions
 * must be stored in the structure before data writing is wired, while the finder can be wired
 * ahead of them.
 */
#include "server/api/server/wiring/WritingWiring.h"

#include "server/api/server/wiring/WiringNeeds.h"
#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/dedupecache/IPendingDedupeCache.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"

namespace QorServer {

// The first four members are bound through WiringNeed, so an empty one throws before the structure
// exists. The pointers taken with get() may be null and own nothing, so the services structure has
// to keep those objects alive.
QorCore::WriteSessionServices WireWriteSessions(QorCore::ServiceContext& services) {
  return QorCore::WriteSessionServices{
      .Locks = WiringNeed(services.ResourceLockClient, "the resource lock client"),
      .Datastores = WiringNeed(services.DatastoreFactory, "the datastore factory"),
      .WorkItems = WiringNeed(services.ExecutionQueueItemsFactory, "the work-item factory"),
      .DedupeCache = WiringNeed(services.DedupeCacheService, "the dedupe cache service"),
      .Scheduler = services.Scheduler.get(),
      .Registry = services.FileSystemObjectsRegistry.get(),
      .MetadataCache = services.DatastoreMetadataCache.get(),
      .Statistics = services.StatService,
      .CompactionQueue = services.DatastoreCompactionQueue.get(),
  };
}

QorCore::DataWritingServices WireDataWriting(QorCore::ServiceContext& services) {
  // Called for its throw alone: Sessions below takes the holder member itself, which would be
  // accepted even while empty.
  WiringNeed(services.WriteSessionHolder, "the write sessions");
  return QorCore::DataWritingServices{
      .Sessions = services.WriteSessionHolder,
      .Locks = WiringNeed(services.ResourceLockClient, "the resource lock client"),
      .Pending = WiringNeed(services.PendingDedupeCache, "the pending dedupe cache"),
      .MetadataCache = services.DatastoreMetadataCache.get(),
      .Statistics = services.StatService,
  };
}

QorCore::WriteSessionActiveDatastoreFinderServices WireActiveDatastoreFinder(QorCore::ServiceContext& services) {
  // No WiringNeed here, because an empty holder is a valid state at this point.
  return QorCore::WriteSessionActiveDatastoreFinderServices{.Sessions = services.WriteSessionHolder};
}

}  // namespace QorServer
