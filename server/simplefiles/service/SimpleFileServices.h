#pragma once
// The services the simple file service works through, filled once by the
// assembly: the configuration (the simple-files location type, read per
// operation), the simple-files and the local file factories, the instance
// registry (the id counter, the clean-shutdown flag) and the file-system
// objects registry (every file created is added, every file deleted
// removed). None is owned; all outlive the simple file service, whose
// destructor calls none of them.

namespace QorMisc {
class IServiceConfigurationProvider;
class IInstanceInfoProvider;
namespace Filesystem {
class IFileFactory;
}  // namespace Filesystem
}  // namespace QorMisc

namespace QorCore {

class IFileSystemObjectsRegistryInternal;

struct SimpleFileServices {
  QorMisc::IServiceConfigurationProvider& Configuration;
  QorMisc::Filesystem::IFileFactory& SimpleFiles;
  QorMisc::Filesystem::IFileFactory& LocalFiles;
  QorMisc::IInstanceInfoProvider& InstanceRegistry;
  IFileSystemObjectsRegistryInternal& ObjectsRegistry;
};

}  // namespace QorCore
