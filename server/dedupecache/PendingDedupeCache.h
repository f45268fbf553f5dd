#pragma once
// The pending dedupe cache over two levels of robin-hood hash maps (maximum
// load factor 0.5): session id -> (record key -> record id). See
// IPendingDedupeCache for the contract.

#include "server/dedupecache/IPendingDedupeCache.h"

#include <boost/functional/hash.hpp>
#include <tsl/robin_map.h>

#include <mutex>

namespace QorCore {

class PendingDedupeCache : public IPendingDedupeCache {
 public:
  PendingDedupeCache();
  ~PendingDedupeCache() override;
  PendingDedupeCache(const PendingDedupeCache&) = delete;
  PendingDedupeCache& operator=(const PendingDedupeCache&) = delete;

  void FindRecordIds(const std::vector<QorDataStructs::QorRecordKey>& keys,
                     std::vector<QorDataStructs::QorRecordId>& results, const boost::uuids::uuid& sessionId) override;
  void AddRecordIds(const QorDataStructs::QorRecordKey* keys, const QorDataStructs::QorRecordId* recordIds,
                    uint64_t count, const boost::uuids::uuid& sessionId) override;
  void ExecuteUnderLock(std::function<void()> function) override;
  void RemoveDatastoreRecords(const QorDataStructs::DatastoreMetadata& metadata,
                              const boost::uuids::uuid& sessionId) override;
  void RemoveSession(const boost::uuids::uuid& sessionId) override;

  // Sessions that have pending records; for diagnostics and tests.
  size_t GetSessionsCount();

 private:
  struct SessionIdHash {
    size_t operator()(const boost::uuids::uuid& id) const { return boost::hash_range(id.begin(), id.end()); }
  };
  using RecordMap = tsl::robin_map<QorDataStructs::QorRecordKey, QorDataStructs::QorRecordId,
                                   QorDataStructs::QorRecordKeyHash>;
  using SessionMap = tsl::robin_map<boost::uuids::uuid, RecordMap, SessionIdHash>;

  static constexpr float MaxLoadFactor = 0.5f;

  std::mutex mutex_;
  SessionMap sessions_;
};

}  // namespace QorCore
