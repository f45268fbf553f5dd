#pragma once
// A failed operation of the Redis cluster client (RedisCache::RedisCluster):
// MGET (22, or 20 for a reply of the wrong shape), MSET (25), DEL (23), a
// connection that could not be made or authenticated (30), SCAN (34),
// MIGRATE (35), an empty instance list (37). what() is the QorException's
// composed message: the text ("Redis operation failed with '<reply error>'"
// for a failed command), the type and the code.
//
// No password ever reaches the text.

#include "server/foundation/errors/QorException.h"

#include <cstdint>
#include <string>

namespace RedisCache {

class RedisOperationException : public QorMisc::QorException {
 public:
  RedisOperationException(uint64_t code, const std::string& message);
};

}  // namespace RedisCache
