#pragma once
// A test's own plain connection to a Redis server, to look at what the code
// under test stored or sent there (binary keys and values, command counts)
// and to prepare data it should find. Failures throw std::runtime_error.
//
// Not thread-safe: one test thread uses it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct redisContext;

namespace QorTest {

class RedisServerProcess;

class RedisProbe {
 public:
  // Connects (and authenticates with the server's password) at once.
  explicit RedisProbe(const RedisServerProcess& server);
  ~RedisProbe();
  RedisProbe(const RedisProbe&) = delete;
  RedisProbe& operator=(const RedisProbe&) = delete;

  // The value of a binary key; nothing when it is absent.
  std::optional<std::string> Get(const std::string& key);
  void Set(const std::string& key, const std::string& value);
  // Every key of database 0 (KEYS *).
  std::vector<std::string> Keys();
  uint64_t DbSize();
  // How many times the server ran `command` (lower case, "mget") since it
  // started, from INFO commandstats; 0 when never.
  uint64_t Calls(const std::string& command);
  // How many clients are connected now, this probe included.
  uint64_t ConnectedClients();
  // The count once it reads `expected`, or when the tests' patience has run
  // out the last one read: a connection closed by the client leaves the
  // server's list a moment later.
  uint64_t ConnectedClientsSettlingAt(uint64_t expected);

 private:
  // The reply's string or integer as text; throws on an error reply.
  std::string Command(const std::vector<std::string>& arguments, std::vector<std::string>* elements = nullptr,
                      bool* nil = nullptr);

  redisContext* context_ = nullptr;
};

}  // namespace QorTest
