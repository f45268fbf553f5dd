#pragma once
// A failure of one Redis connection (Redis::Client). Nothing of the Redis
// client raises it today; the cluster catches and logs it around connecting
// and closing, so that a connection layer that does raise it cannot end an
// operation there.

#include "server/foundation/errors/QorException.h"

#include <cstdint>
#include <string>

namespace Redis {

class RedisClientError : public QorMisc::QorException {
 public:
  RedisClientError(uint64_t code, const std::string& message);
};

}  // namespace Redis
