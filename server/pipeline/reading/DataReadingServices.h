#pragma once
// The services the data reading service works through, filled once by the
// assembly: the configuration (the instance mode and "PrefersSingleLargeRead",
// read per request), the datastore factory, the lock client (datastore read
// locks), the metadata cache and the statistics. None is owned; all outlive
// the reading service, whose destructor calls none of them.

namespace QorMisc {
class IServiceConfigurationProvider;
class IStatService;
}  // namespace QorMisc

namespace QorCore {

class IDatastoreFactory;
class IDatastoreMetadataCache;
namespace QorResourceLock {
class IQorResourceLockServiceClient;
}  // namespace QorResourceLock

struct DataReadingServices {
  QorMisc::IServiceConfigurationProvider& Configuration;
  IDatastoreFactory& Datastores;
  QorResourceLock::IQorResourceLockServiceClient& Locks;
  // Null reads every datastore's metadata from the datastore and caches none
  // (readers that must see each datastore as it is stored).
  IDatastoreMetadataCache* MetadataCache = nullptr;
  // Null in a process without statistics: nothing is counted.
  QorMisc::IStatService* Statistics = nullptr;
};

}  // namespace QorCore
