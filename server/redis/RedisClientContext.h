#pragma once
// One instance of a Redis cluster: its connection and the instance's address
// and password, copied from the instance descriptor. Held through shared
// pointers (the cluster's list, and briefly the operations using it); the
// last one closes the connection.

#include "server/redis/RedisClient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace RedisCache {

struct RedisClientContext {
  RedisClientContext(std::unique_ptr<Redis::Client> client, std::string host, std::string password, uint16_t port)
      : Client(std::move(client)), Host(std::move(host)), Password(std::move(password)), Port(port) {}

  std::unique_ptr<Redis::Client> Client;
  std::string Host;
  // A secret: never logged.
  std::string Password;
  uint16_t Port;
};

}  // namespace RedisCache
