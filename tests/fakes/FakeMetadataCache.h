#pragma once
// An in-memory datastore metadata cache for tests, with no on-disk level:
// Put stores (after BeforePut runs), Get answers what was put, Remove and
// Clear drop, and every Remove is recorded. GetRecordsMetadata answers
// FileAnswer, when set, as if it came from the on-disk level (readFromFile
// set); otherwise it answers as Get. Restore, Persist and the cleanup do
// nothing.
//
// Thread safety: every call may come from any thread; set BeforePut and
// FileAnswer before the code under test runs.

#include "server/datastores/interfaces/IDatastoreMetadataCache.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace QorTest {

class FakeMetadataCache : public QorCore::IDatastoreMetadataCache {
 public:
  using MetadataPtr = std::shared_ptr<QorDataStructs::DatastoreMetadata>;

  MetadataPtr Get(uint64_t datastoreId) override;
  MetadataPtr GetRecordsMetadata(uint64_t datastoreId, const std::vector<QorDataStructs::QorRecordId>& recordIds,
                                 bool& readFromFile) override;
  void Put(uint64_t datastoreId, MetadataPtr metadata) override;
  void Remove(const uint64_t& datastoreId) override;
  void Clear() override;
  void UpdateConfiguration(const QorMisc::DatastoreMetadataCacheConfiguration&) override {}
  void Restore() override {}
  void Persist() override {}
  void StartCacheCleanup() override {}
  void StopCacheCleanup() override {}

  bool Has(uint64_t datastoreId) { return Get(datastoreId) != nullptr; }
  // The ids of every Remove, in call order.
  std::vector<uint64_t> Removed();

  std::function<void(uint64_t)> BeforePut;
  MetadataPtr FileAnswer;

 private:
  std::mutex mutex_;
  std::map<uint64_t, MetadataPtr> entries_;
  std::vector<uint64_t> removed_;
};

}  // namespace QorTest
