#pragma once
// One Redis instance of the external dedupe cache.
//
// The password is a secret: it is never written to a log.

#include <cstdint>
#include <string>
#include <vector>

namespace QorMisc::RedisCache {

struct RedisInstanceDescriptor {
  std::string Host;
  // Empty: the client does not authenticate.
  std::string Password;
  // Both configuration readers refuse a port above 65535.
  uint32_t Port = 0;

  bool operator==(const RedisInstanceDescriptor&) const = default;
};

}  // namespace QorMisc::RedisCache

namespace QorMisc {
using RedisInstanceList = std::vector<RedisCache::RedisInstanceDescriptor>;
}  // namespace QorMisc
