#pragma once
// The services one compaction step works through: the configuration (single-
// or multi-instance mode, the check after compaction), the datastore write
// lock and the notices to the other instances, the datastores and their
// cached metadata, the file-system objects registry (a deleted datastore
// leaves it), the compressor (the check after compaction) and the statistics.
// None is owned; all outlive the service that runs the steps.

namespace QorMisc {
class IServiceConfigurationProvider;
class IStatService;
}  // namespace QorMisc

namespace QorCore {
class IDataCompressor;
class IDatastoreFactory;
class IDatastoreMetadataCache;
class IFileSystemObjectsRegistry;
namespace InterInstanceCommunication {
class IInterInstanceCommunicationClient;
}  // namespace InterInstanceCommunication
namespace QorResourceLock {
class IQorResourceLockServiceClient;
}  // namespace QorResourceLock

struct CompactionServices {
  QorMisc::IServiceConfigurationProvider& Configuration;
  QorResourceLock::IQorResourceLockServiceClient& Locks;
  InterInstanceCommunication::IInterInstanceCommunicationClient& Peers;
  IDatastoreFactory& Datastores;
  IDatastoreMetadataCache& MetadataCache;
  IFileSystemObjectsRegistry& Registry;
  const IDataCompressor& Compressor;
  // Null in a process without a statistics service of its own: the steps
  // then count nothing.
  QorMisc::IStatService* Stats = nullptr;
};

}  // namespace QorCore
