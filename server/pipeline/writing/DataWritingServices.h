#pragma once
// The services the data writing service works through, filled once by the
// assembly: the write-session set, the lock client (datastore write locks),
// the pending dedupe cache (the keys of records left in open datastores),
// and, where a server may go without them, the datastore metadata cache and
// the statistics. None is owned; all but the write-session set outlive the
// service.

#include <memory>

namespace QorMisc {
class IStatService;
}  // namespace QorMisc

namespace QorCore {

class IDatastoreMetadataCache;
class IPendingDedupeCache;
class WriteSessionHolder;
namespace QorResourceLock {
class IQorResourceLockServiceClient;
}  // namespace QorResourceLock

struct DataWritingServices {
  // Weak: the services structure ends the write sessions before this service
  // at shutdown, and an item still running then must fail, not crash.
  std::weak_ptr<WriteSessionHolder> Sessions;
  QorResourceLock::IQorResourceLockServiceClient& Locks;
  IPendingDedupeCache& Pending;
  // Null in a server without a metadata cache: committed metadata is read
  // back from storage.
  IDatastoreMetadataCache* MetadataCache = nullptr;
  // Null in a process without statistics: nothing is counted.
  QorMisc::IStatService* Statistics = nullptr;
};

}  // namespace QorCore
