/*
 * Passes the code and text on unchanged to the QorException base class.
 */
#include "server/redis/RedisOperationException.h"

namespace RedisCache {

RedisOperationException::RedisOperationException(uint64_t code, const std::string& message)
    : QorException(code, message) {}

}  // namespace RedisCache
