#pragma once
// Builds dedupe cache clients from the configuration: each Create reads the
// Redis instance list ("DeduplicationCacheInstances") afresh, makes a cluster
// over it and connects every instance in list order.
//
// Thread safety: keeps no state besides the services structure and the
// connection settings; Create may run on several threads at once.

#include "server/redis/IDedupeCacheClientFactory.h"
#include "server/redis/RedisClient.h"

namespace QorCore {

struct ServiceContext;

class DedupeCacheClientFactory : public IDedupeCacheClientFactory {
 public:
  // `services` (not owned) must give the configuration provider and outlive
  // the factory. `clientSettings` go to every connection; tests shorten them.
  explicit DedupeCacheClientFactory(ServiceContext* services, const Redis::ClientSettings& clientSettings = {});

  std::shared_ptr<DedupeCache::IDedupeCacheClient> Create() override;

 private:
  ServiceContext* services_;
  const Redis::ClientSettings clientSettings_;
};

}  // namespace QorCore
