#pragma once
// The registry of the objects the storage is supposed to hold: every committed
// datastore and every simple file. An object is added when it comes into being
// and removed before the system deletes it, so that the integrity check can
// tell an object that vanished from one the system deleted.
//
// Returned entries are separate objects owned by the caller.

#include "server/simplefiles/registry/IFileSystemObject.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

class IFileSystemObjectsRegistry {
 public:
  virtual ~IFileSystemObjectsRegistry() = default;
  virtual void AddObject(const IFileSystemObject& object) = 0;
  // Rows are found by name alone; removing a name that is not there is no error.
  virtual void RemoveObject(const IFileSystemObject& object) = 0;
  // Datastores first, then simple files.
  virtual std::vector<std::shared_ptr<IFileSystemObject>> GetAllObjects() = 0;
  virtual std::vector<std::shared_ptr<IFileSystemObject>> GetDatastores() = 0;
  // Empty when the registry has no such datastore.
  virtual std::shared_ptr<IFileSystemObject> FindDatastore(const uint64_t& datastoreId) = 0;
  virtual void Flush() = 0;
};

// The registry as the server holds it: with the end of its life.
class IFileSystemObjectsRegistryInternal : public IFileSystemObjectsRegistry {
 public:
  // Every later operation but Flush and Stop fails.
  virtual void Stop() = 0;
};

}  // namespace QorCore
