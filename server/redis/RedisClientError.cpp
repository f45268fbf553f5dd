/*
 * Hands code and message unchanged to the QorException base class.
 */
#include "server/redis/RedisClientError.h"

namespace Redis {

RedisClientError::RedisClientError(uint64_t code, const std::string& message) : QorException(code, message) {}

}  // namespace Redis
