#pragma once
// The services the dedupe cache services work through, filled once by the
// assembly. Both back-ends answer asks through the pending dedupe cache, the
// finder of active datastores (references to pending records) and the
// statistics; the built-in one keeps its files through its file factory,
// learns keys from the datastores and persists on the scheduler; the Redis
// one makes its clients with the client factory. None is owned; all outlive
// the service, whose destructor calls none of them but the scheduler (to
// cancel the periodic persist).

namespace QorMisc {
class IStatService;
class ScheduledCall;
namespace Filesystem {
class IFileFactory;
}  // namespace Filesystem
}  // namespace QorMisc

namespace QorCore {

class IActiveDatastoreFinder;
class IDatastoreFactory;
class IDedupeCacheClientFactory;
class IPendingDedupeCache;

// What the record operations of either back-end use.
struct DedupeCacheServices {
  IPendingDedupeCache& Pending;
  IActiveDatastoreFinder& ActiveDatastores;
  // Null counts to the process's statistics service, if there is one.
  QorMisc::IStatService* Statistics = nullptr;
};

struct BuiltInDedupeCacheServices {
  DedupeCacheServices Records;
  QorMisc::Filesystem::IFileFactory& Files;
  IDatastoreFactory& Datastores;
  // Needed only to persist every interval: may be null when the interval is
  // 0, and construction refuses null otherwise.
  QorMisc::ScheduledCall* Scheduler = nullptr;
};

struct RedisDedupeCacheServices {
  DedupeCacheServices Records;
  IDedupeCacheClientFactory& Clients;
};

}  // namespace QorCore
