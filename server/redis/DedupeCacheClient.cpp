/*
 * Passes batched lookups, puts and deletes straight to the cluster and changes only how a failed
 * command is reported. Each method catches one exception type and rethrows it under its operation
 * name with the code kept.
 */
#include "server/redis/DedupeCacheClient.h"

#include "server/redis/DedupeCacheClientException.h"
#include "server/redis/RedisOperationException.h"

#include <utility>

namespace DedupeCache {

DedupeCacheClient::DedupeCacheClient(std::unique_ptr<RedisCache::RedisCluster> cluster)
    : cluster_(std::move(cluster)) {}

// Runs before cluster_ is released, and dereferences it unchecked, so the constructor must be
// given a cluster.
DedupeCacheClient::~DedupeCacheClient() { cluster_->Disconnect(); }

void DedupeCacheClient::Get(const std::vector<QorDataStructs::Md5Key>& keys,
                            std::vector<QorDataStructs::QorRecordId>& recordIds) {
  // Sized before the read so that each key has its entry: with 3 keys, 5 old entries lose the last
  // two, and 1 old entry stays first.
  recordIds.resize(keys.size());
  try {
    cluster_->Get(keys, recordIds);
  } catch (const RedisCache::RedisOperationException& error) {
    throw DedupeCacheClientException("GET KEY VALUES", error.GetErrorCode());
  }
}

void DedupeCacheClient::InsertOrReplace(const std::vector<QorDataStructs::Md5Key>& keys,
                                        const std::vector<QorDataStructs::QorRecordId>& recordIds) {
  try {
    cluster_->InsertOrReplace(keys, recordIds);
  } catch (const RedisCache::RedisOperationException& error) {
    throw DedupeCacheClientException("SET OR REPLACE KEY VALUES", error.GetErrorCode());
  }
}

void DedupeCacheClient::Delete(const std::vector<QorDataStructs::Md5Key>& keys) {
  try {
    cluster_->Delete(keys);
  } catch (const RedisCache::RedisOperationException& error) {
    throw DedupeCacheClientException("DELETE KEYS", error.GetErrorCode());
  }
}

}  // namespace DedupeCache
