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
  // Durable when it returns.
  virtual void AddObject(const IFileSystemObject& object) = 0;
  // Adds the row without waiting for a sync: it is committed (every later
  // read finds it) but may be lost with a power loss until MakeDurable with
  // the returned mark, or a later durable change, has returned. For an object
  // that itself is not durable yet: the row is made durable before the
  // object is (a new simple file, before its first sync). Failures as
  // AddObject's. By default a durable add, marked 0.
  virtual uint64_t AddObjectUnsynced(const IFileSystemObject& object) {
    AddObject(object);
    return 0;
  }
  // Returns once every change up to `mark` is durable; syncs only what no
  // sync has covered yet (mark 0: nothing).
  virtual void MakeDurable(uint64_t mark) { (void)mark; }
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
