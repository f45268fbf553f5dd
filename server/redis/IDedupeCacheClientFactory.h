#pragma once
// Makes dedupe cache clients for the Redis dedupe cache service, which keeps a
// pool of them. Kept in the services structure on every start, whichever
// dedupe cache is configured.
//
// Thread safety: Create may be called from several threads at once.

#include "server/redis/IDedupeCacheClient.h"

#include <memory>

namespace QorCore {

class IDedupeCacheClientFactory {
 public:
  virtual ~IDedupeCacheClientFactory() = default;

  // A new client connected to every configured instance, or an exception
  // (RedisOperationException 30 when an instance cannot be reached or
  // refuses the password, 37 for no instances, ArgumentException 8 for a
  // port outside 1 to 65535); nothing stays open then.
  virtual std::shared_ptr<DedupeCache::IDedupeCacheClient> Create() = 0;
};

}  // namespace QorCore
