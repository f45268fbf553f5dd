#pragma once
// Builds dedupe cache clients from the configuration: each Create reads the
// Redis instance list ("DeduplicationCacheInstances") afresh, makes a cluster
// over it and connects every instance in list order.
//
// Every client the factory makes shares one InstanceOutage per instance
// (host and port): once a connection gave up on an instance, the connections
// of the other pooled clients try it once per call instead of waiting again.
// Without explicit settings the give-up time is the configuration's
// RedisGiveUpSeconds (10 by default), with tries a second apart (a quarter of
// the give-up time when that is shorter; 0 makes one try only).
//
// Thread safety: Create may run on several threads at once; the outage book
// is guarded by its own mutex.

#include "server/redis/DedupeCacheClientFactoryServices.h"
#include "server/redis/IDedupeCacheClientFactory.h"
#include "server/redis/InstanceOutage.h"
#include "server/redis/RedisClient.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace QorCore {

class DedupeCacheClientFactory : public IDedupeCacheClientFactory {
 public:
  // `clientSettings` (tests shorten them) replace the ones the configuration
  // gives.
  explicit DedupeCacheClientFactory(const DedupeCacheClientFactoryServices& services,
                                    std::optional<Redis::ClientSettings> clientSettings = std::nullopt);

  std::shared_ptr<DedupeCache::IDedupeCacheClient> Create() override;

  // The connection settings for a give-up time of `seconds`.
  static Redis::ClientSettings SettingsFor(uint32_t seconds);

 private:
  std::shared_ptr<Redis::InstanceOutage> OutageOf(const std::string& host, uint32_t port);

  const DedupeCacheClientFactoryServices services_;
  const std::optional<Redis::ClientSettings> clientSettings_;
  std::mutex outagesMutex_;
  std::map<std::string, std::shared_ptr<Redis::InstanceOutage>> outages_;
};

}  // namespace QorCore
