#pragma once
// The cache of datastores' metadata, in memory and spilled to disk.
//
// Thread safety: implementations accept calls from any thread.

#include <cstdint>

namespace QorCore {

class IDatastoreMetadataCache {
 public:
  virtual ~IDatastoreMetadataCache() = default;
  // Drops the cached metadata of one datastore (memory and spilled copy); the
  // next read of it reads the datastore again.
  virtual void Remove(const uint64_t& datastoreId) = 0;
};

}  // namespace QorCore
