#pragma once
// The services the integrity check works through, filled once by the
// assembly: the configuration (the registry type, read per check), the
// file-system objects registry, the datastore factory, the lock client
// (datastore read locks), the data compressor (validation), and for the
// snapshot check's simple files the simple file service or, without one,
// the simple files' file factory. None is owned; all outlive the check,
// whose destructor only stops and waits for its own run.

namespace QorMisc {
class IServiceConfigurationProvider;
namespace Filesystem {
class IFileFactory;
}  // namespace Filesystem
}  // namespace QorMisc

namespace QorCore {

class IDataCompressor;
class IDatastoreFactory;
class IFileSystemObjectsRegistryInternal;
class ISimpleFileService;
namespace QorResourceLock {
class IQorResourceLockServiceClient;
}  // namespace QorResourceLock

struct IntegrityCheckServices {
  QorMisc::IServiceConfigurationProvider& Configuration;
  IFileSystemObjectsRegistryInternal& ObjectsRegistry;
  IDatastoreFactory& Datastores;
  QorResourceLock::IQorResourceLockServiceClient& Locks;
  const IDataCompressor& Compressor;
  QorMisc::Filesystem::IFileFactory& SimpleFilesFiles;
  // Null when the configuration names no simple-files location: a simple
  // file is then looked for through SimpleFilesFiles.
  ISimpleFileService* SimpleFiles = nullptr;
};

}  // namespace QorCore
