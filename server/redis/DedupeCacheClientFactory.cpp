#include "server/redis/DedupeCacheClientFactory.h"

#include "server/config/IServiceConfigurationProvider.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/QorException.h"
#include "server/redis/DedupeCacheClient.h"
#include "server/redis/RedisCluster.h"

namespace QorCore {

DedupeCacheClientFactory::DedupeCacheClientFactory(ServiceContext* services,
                                                   const Redis::ClientSettings& clientSettings)
    : services_(services), clientSettings_(clientSettings) {}

std::shared_ptr<DedupeCache::IDedupeCacheClient> DedupeCacheClientFactory::Create() {
  if (services_ == nullptr || !services_->ConfigurationProvider) {
    throw QorMisc::InvalidOperationException("The dedupe cache client factory has no configuration");
  }
  auto cluster = std::make_unique<RedisCache::RedisCluster>(
      services_->ConfigurationProvider->GetDeduplicationCacheInstances(), clientSettings_);
  auto* clusterView = cluster.get();
  auto client = std::make_shared<DedupeCache::DedupeCacheClient>(std::move(cluster));
  // A failure destroys the client, which closes what was opened.
  clusterView->Connect();
  return client;
}

}  // namespace QorCore
