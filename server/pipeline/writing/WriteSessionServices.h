#pragma once
// The services the write-session set works through, filled once by the
// assembly: the lock client and the datastore factory (every session's
// holder takes its datastores through them; retirement syncs a session's
// reference changes through the factory), the work-item factory and the
// dedupe cache (the keys of every committed datastore), and, where a server
// may go without them, the scheduler, the file-system objects registry, the
// datastore metadata cache, the statistics and the compaction queue. None is
// owned; all outlive the set.

namespace QorMisc {
class IStatService;
class ScheduledCall;
}  // namespace QorMisc

namespace QorCore {

class IDatastoreCompactionQueue;
class IDatastoreFactory;
class IDatastoreMetadataCache;
class IDedupeCacheService;
class IExecutionQueueItemsFactory;
class IFileSystemObjectsRegistry;
namespace QorResourceLock {
class IQorResourceLockServiceClient;
}  // namespace QorResourceLock

struct WriteSessionServices {
  QorResourceLock::IQorResourceLockServiceClient& Locks;
  IDatastoreFactory& Datastores;
  IExecutionQueueItemsFactory& WorkItems;
  IDedupeCacheService& DedupeCache;
  // Null: nothing samples, rebalances or retires on a timer; the owner calls
  // the periodic work itself (tests).
  QorMisc::ScheduledCall* Scheduler = nullptr;
  // Null for a registry type the server does not know: committed datastores
  // are then not registered.
  IFileSystemObjectsRegistry* Registry = nullptr;
  // Null in a server without a metadata cache: committed metadata is read
  // back from storage.
  IDatastoreMetadataCache* MetadataCache = nullptr;
  // Null in a process without statistics: nothing is counted.
  QorMisc::IStatService* Statistics = nullptr;
  // Where a committed datastore goes when one of its counts is 0 already (a
  // record released by its own session before the commit, which no
  // compaction could take then). Null: nothing is queued.
  IDatastoreCompactionQueue* CompactionQueue = nullptr;
};

}  // namespace QorCore
