#pragma once
// A datastore metadata cache that keeps nothing: Get and GetRecordsMetadata
// answer null, everything else does nothing. For tests whose services must
// read every datastore's metadata from storage, as a server without a cache
// would. Thread-safe (it has no state).

#include "server/datastores/interfaces/IDatastoreMetadataCache.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorTest {

class NoMetadataCache : public QorCore::IDatastoreMetadataCache {
 public:
  std::shared_ptr<QorDataStructs::DatastoreMetadata> Get(uint64_t) override { return nullptr; }
  std::shared_ptr<QorDataStructs::DatastoreMetadata> GetRecordsMetadata(uint64_t,
                                                                        const std::vector<QorDataStructs::QorRecordId>&,
                                                                        bool& readFromFile) override {
    readFromFile = false;
    return nullptr;
  }
  void Put(uint64_t, std::shared_ptr<QorDataStructs::DatastoreMetadata>) override {}
  void Remove(const uint64_t&) override {}
  void Clear() override {}
  void UpdateConfiguration(const QorMisc::DatastoreMetadataCacheConfiguration&) override {}
  void Restore() override {}
  void Persist() override {}
  void StartCacheCleanup() override {}
  void StopCacheCleanup() override {}
};

}  // namespace QorTest
