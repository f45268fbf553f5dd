/*
 * Sends commands to Redis over one blocking hiredis connection and turns the replies into strings,
 * optionals and numbers. The constructor opens the connection that later calls reuse, and the
 * queries go through Command, which frees each reply after copying out what is needed. Counters
 * from INFO are found in its text by a marker.
 */
#include "tests/support/RedisProbe.h"

#include "tests/support/Eventually.h"
#include "tests/support/RedisServerProcess.h"

#include <hiredis/hiredis.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace QorTest {

RedisProbe::RedisProbe(const RedisServerProcess& server) {
  context_ = redisConnect("127.0.0.1", server.Port());
  if (context_ == nullptr || context_->err != 0) throw std::runtime_error("the probe cannot connect to redis");
  if (!server.Password().empty()) Command({"AUTH", server.Password()});
}

RedisProbe::~RedisProbe() {
  if (context_ != nullptr) redisFree(context_);
}

// Returns empty text for a nil or an array reply, so a caller that must tell a missing value from
// an empty one passes nil, as Get does. Array items are appended to elements, which is not cleared
// first.
std::string RedisProbe::Command(const std::vector<std::string>& arguments, std::vector<std::string>* elements,
                                bool* nil) {
  // Each argument goes with its length, so keys and values may hold zero bytes.
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& argument : arguments) {
    argv.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  auto* reply =
      static_cast<redisReply*>(redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  if (reply == nullptr) throw std::runtime_error("the probe lost its redis connection");
  std::string text;
  if (reply->type == REDIS_REPLY_ERROR) {
    // Copied out first, because freeing the reply frees its text too.
    text = std::string(reply->str, reply->len);
    freeReplyObject(reply);
    throw std::runtime_error("redis refused " + arguments[0] + ": " + text);
  }
  if (nil != nullptr) *nil = reply->type == REDIS_REPLY_NIL;
  if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS) text.assign(reply->str, reply->len);
  if (reply->type == REDIS_REPLY_INTEGER) text = std::to_string(reply->integer);
  if (reply->type == REDIS_REPLY_ARRAY && elements != nullptr) {
    for (size_t i = 0; i < reply->elements; ++i) elements->emplace_back(reply->element[i]->str, reply->element[i]->len);
  }
  freeReplyObject(reply);
  return text;
}

std::optional<std::string> RedisProbe::Get(const std::string& key) {
  bool nil = false;
  std::string value = Command({"GET", key}, nullptr, &nil);
  if (nil) return std::nullopt;
  return value;
}

void RedisProbe::Set(const std::string& key, const std::string& value) { Command({"SET", key, value}); }

std::vector<std::string> RedisProbe::Keys() {
  std::vector<std::string> keys;
  Command({"KEYS", "*"}, &keys);
  return keys;
}

uint64_t RedisProbe::DbSize() { return std::stoull(Command({"DBSIZE"})); }

uint64_t RedisProbe::Calls(const std::string& command) {
  const std::string info = Command({"INFO", "commandstats"});
  // The prefix and the colon keep similar names apart: for get, neither cmdstat_mget nor
  // cmdstat_getrange matches. From "cmdstat_get:calls=12,usec=40" stoull starts at 12 and stops at
  // the comma.
  const std::string marker = "cmdstat_" + command + ":calls=";
  const auto at = info.find(marker);
  if (at == std::string::npos) return 0;
  return std::stoull(info.substr(at + marker.size()));
}

uint64_t RedisProbe::ConnectedClients() {
  const std::string info = Command({"INFO", "clients"});
  const std::string marker = "connected_clients:";
  const auto at = info.find(marker);
  if (at == std::string::npos) throw std::runtime_error("no client count in INFO");
  return std::stoull(info.substr(at + marker.size()));
}

uint64_t RedisProbe::ConnectedClientsSettlingAt(uint64_t expected) {
  uint64_t count = 0;
  // The lambda stores each reading, so count still holds the last one when the expected value
  // never comes.
  Eventually([&] { return (count = ConnectedClients()) == expected; });
  return count;
}

}  // namespace QorTest
