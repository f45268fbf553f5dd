#pragma once
// The dedupe cache client over a Redis cluster that it owns. A failed
// command of the cluster (RedisOperationException) reaches the caller as
// DedupeCacheClientException with the operation's name ("GET KEY VALUES",
// "SET OR REPLACE KEY VALUES", "DELETE KEYS") and the cluster's code; every
// other failure passes unchanged. Destruction closes every connection.
//
// Thread safety: one caller at a time (the cluster parallelises internally).

#include "server/redis/IDedupeCacheClient.h"
#include "server/redis/RedisCluster.h"

#include <memory>

namespace DedupeCache {

class DedupeCacheClient : public IDedupeCacheClient {
 public:
  explicit DedupeCacheClient(std::unique_ptr<RedisCache::RedisCluster> cluster);
  ~DedupeCacheClient() override;
  DedupeCacheClient(const DedupeCacheClient&) = delete;
  DedupeCacheClient& operator=(const DedupeCacheClient&) = delete;

  void Get(const std::vector<QorDataStructs::Md5Key>& keys,
           std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  void InsertOrReplace(const std::vector<QorDataStructs::Md5Key>& keys,
                       const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  void Delete(const std::vector<QorDataStructs::Md5Key>& keys) override;

  RedisCache::RedisCluster& GetCluster() { return *cluster_; }

 private:
  std::unique_ptr<RedisCache::RedisCluster> cluster_;
};

}  // namespace DedupeCache
