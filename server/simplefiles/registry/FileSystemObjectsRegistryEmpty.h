#pragma once

#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"

namespace QorCore {

// The registry when none is configured: writes are ignored, reads return
// nothing, nothing ever throws.
class FileSystemObjectsRegistryEmpty final : public IFileSystemObjectsRegistryInternal {
 public:
  void AddObject(const IFileSystemObject&) override {}
  void RemoveObject(const IFileSystemObject&) override {}
  std::vector<std::shared_ptr<IFileSystemObject>> GetAllObjects() override { return {}; }
  std::vector<std::shared_ptr<IFileSystemObject>> GetDatastores() override { return {}; }
  std::shared_ptr<IFileSystemObject> FindDatastore(const uint64_t&) override { return nullptr; }
  void Flush() override {}
  void Stop() override {}
};

}  // namespace QorCore
