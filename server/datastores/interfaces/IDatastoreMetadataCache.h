#pragma once
// The cache of datastores' metadata, in memory and spilled to disk, as the
// services reach it through the services structure. DatastoreMetadataCache
// (server/datastores/cache) is the implementation and says what each
// operation does in detail.
//
// Thread safety: implementations accept calls from any thread; Restore and
// Persist are for start-up and shutdown, while no service runs.

#include "qor/QorRecordId.h"
#include "server/config/DatastoreMetadataCacheConfiguration.h"
#include "server/datastores/metadata/DatastoreMetadata.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

class IDatastoreMetadataCache {
 public:
  virtual ~IDatastoreMetadataCache() = default;

  // The datastore's whole cached metadata, or null.
  virtual std::shared_ptr<QorDataStructs::DatastoreMetadata> Get(uint64_t datastoreId) = 0;
  // The whole metadata when it is in memory; else, from the spilled copy, a
  // partial metadata holding only the requested records (`readFromFile` is
  // then set to true); else null. A partial metadata is never stored by Put.
  virtual std::shared_ptr<QorDataStructs::DatastoreMetadata> GetRecordsMetadata(
      uint64_t datastoreId, const std::vector<QorDataStructs::QorRecordId>& recordIds, bool& readFromFile) = 0;
  // Stores the datastore's current metadata, superseding any spilled copy.
  virtual void Put(uint64_t datastoreId, std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata) = 0;
  // Drops the cached metadata of one datastore (memory and spilled copy); the
  // next read of it reads the datastore again.
  virtual void Remove(const uint64_t& datastoreId) = 0;
  // Drops everything the cache keeps, in memory and on disk.
  virtual void Clear() = 0;
  virtual void UpdateConfiguration(const QorMisc::DatastoreMetadataCacheConfiguration& configuration) = 0;
  // Loads the memory level saved by Persist.
  virtual void Restore() = 0;
  // Saves the memory level for the next start.
  virtual void Persist() = 0;
  // The periodic trimming of the spilled copies.
  virtual void StartCacheCleanup() = 0;
  virtual void StopCacheCleanup() = 0;
};

}  // namespace QorCore
