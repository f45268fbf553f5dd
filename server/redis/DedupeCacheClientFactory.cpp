/*
 * Assembles a connected client in a fixed order: instance list, settings, one shared outage object
 * per instance, cluster, client, connect. The outage map outlives single clients, which is how a
 * later client learns what an earlier one found out.
 */
#include "server/redis/DedupeCacheClientFactory.h"

#include "server/config/IServiceConfigurationProvider.h"
#include "server/foundation/errors/QorException.h"
#include "server/redis/DedupeCacheClient.h"
#include "server/redis/RedisCluster.h"

#include <algorithm>

namespace QorCore {

DedupeCacheClientFactory::DedupeCacheClientFactory(const DedupeCacheClientFactoryServices& services,
                                                   std::optional<Redis::ClientSettings> clientSettings)
    : services_(services), clientSettings_(std::move(clientSettings)) {}

Redis::ClientSettings DedupeCacheClientFactory::SettingsFor(uint32_t seconds) {
  Redis::ClientSettings settings;
  settings.GiveUpAfter = std::chrono::seconds(seconds);
  // 10 seconds keep the one-second delay; 0 gives a delay of 0, and a failed connect then reaches
  // its deadline at once.
  settings.RetryDelay = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), settings.GiveUpAfter / 4);
  return settings;
}

std::shared_ptr<Redis::InstanceOutage> DedupeCacheClientFactory::OutageOf(const std::string& host, uint32_t port) {
  std::lock_guard lock(outagesMutex_);
  // An unseen address inserts a null pointer, filled under the same lock, so simultaneous callers
  // get the same object.
  auto& outage = outages_[host + ":" + std::to_string(port)];
  if (!outage) outage = std::make_shared<Redis::InstanceOutage>();
  return outage;
}

std::shared_ptr<DedupeCache::IDedupeCacheClient> DedupeCacheClientFactory::Create() {
  const auto& provider = services_.Configuration;
  auto instances = provider.GetDeduplicationCacheInstances();
  // Explicit settings win, then the configuration; with neither, the struct's defaults stay.
  Redis::ClientSettings settings;
  if (clientSettings_) {
    settings = *clientSettings_;
  } else if (const auto configuration = provider.GetConfiguration()) {
    settings = SettingsFor(configuration->GetRedisGiveUpSeconds());
  }
  std::vector<std::shared_ptr<Redis::InstanceOutage>> outages;
  outages.reserve(instances.size());
  // Entry i belongs to instance i, and the list must be read before it is moved below.
  for (const auto& instance : instances) outages.push_back(OutageOf(instance.Host, instance.Port));
  auto cluster = std::make_unique<RedisCache::RedisCluster>(std::move(instances), settings, std::move(outages));
  // Ownership passes to the client next; this pointer stays usable because the client keeps the
  // cluster alive.
  auto* clusterView = cluster.get();
  auto client = std::make_shared<DedupeCache::DedupeCacheClient>(std::move(cluster));
  // A failure destroys the client, which closes what was opened.
  clusterView->Connect();
  return client;
}

}  // namespace QorCore
