#pragma once
// One connection of the dedupe cache to one Redis instance: connects and
// authenticates with retries, re-opens a lost connection before a command,
// sends every command as a binary-safe argument vector (keys are the 16 raw
// bytes, values the 8 bytes of the record id, little-endian), repeats a
// command that got no usable answer, and turns every library answer into a
// Redis::Reply.
//
// Retries (ClientSettings; 10, 10 and 1 s by default): Connect tries up to
// ConnectAttempts connections, RetryDelay apart. ExecuteCommand repeats a
// command that got no reply (or a nil one where nil is no answer), or an
// error reply on a connection that broke meanwhile, up to CommandRetries
// times, RetryDelay apart; each repeat first re-opens the connection. An error
// reply on a healthy connection (a refused command) comes back at once.
//
// Passwords travel only as command arguments (AUTH, MIGRATE ... AUTH) and
// appear in no log and no reply text.
//
// Failures are reported by results and reply kinds, never by exceptions
// (allocation failures aside). Every reply without a library answer is logged
// as "Redis command %s reply is null. Internal error %d str %s", every error
// reply as "Redis command %s reply error: %s" (service DedupeCacheService,
// severity error).
//
// Thread safety: connecting, closing and sending run under the client's
// recursive lock; any thread may call any member. A migration pipeline holds
// the lock for its whole exchange, so a SCAN on the same connection waits.

#include "qor/QorRecordId.h"
#include "server/foundation/util/Md5Key.h"
#include "server/redis/RedisReply.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct redisContext;

namespace Redis {

struct ClientSettings {
  // How many times ExecuteCommand repeats a command without a usable answer.
  int8_t CommandRetries = 10;
  // How many connections Connect tries.
  int8_t ConnectAttempts = 10;
  // The wait before every repeated command and every connect attempt but the
  // first; 0 or less waits not at all.
  std::chrono::milliseconds RetryDelay{1000};
};

enum class ConnectResult : int32_t {
  Connected = 0,
  NoConnection = 1,
  PasswordRefused = 2,
};

class Client {
 public:
  // Tests pass short delays; the server uses the defaults.
  explicit Client(const ClientSettings& settings = {});
  // Closes the connection.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Remembers the settings for reconnecting, then tries to connect: every
  // attempt replaces the handle. The timeout of connecting and of every later
  // command is `timeoutSeconds` plus half a second. With a password, AUTH is
  // sent on each new connection; a refusal is PasswordRefused (the connection
  // stays open, unauthenticated). An empty password sends no AUTH.
  ConnectResult Connect(const std::string& host, const std::string& password, uint16_t port, int32_t timeoutSeconds);
  void Disconnect();
  // True while the client holds a connection handle, healthy or not.
  bool IsConnected();
  // Re-opens the connection with the remembered settings when there is no
  // handle or it reports an error.
  void EnsureConnected();

  // arguments[0] is the command name; `commandName` names the command in the
  // log. `attempt` counts the repeats already made.
  Reply ExecuteCommand(const std::string& commandName, const std::vector<const char*>& arguments,
                       const std::vector<size_t>& lengths, uint8_t attempt, bool acceptNil);
  Reply ExecuteKeysCommand(const char* commandName, const std::vector<QorDataStructs::Md5Key>& keys, bool acceptNil);
  // values[i] is stored under keys[i]; values has at least as many entries.
  Reply ExecuteKeyValuesCommand(const char* commandName, const std::vector<QorDataStructs::Md5Key>& keys,
                                const std::vector<QorDataStructs::QorRecordId>& values, bool acceptNil);

  // Kind 0 at once, touching no connection, for an empty key list.
  Reply MGET(const std::vector<QorDataStructs::Md5Key>& keys);
  Reply DEL(const std::vector<QorDataStructs::Md5Key>& keys);
  Reply MSET(const std::vector<QorDataStructs::Md5Key>& keys, const std::vector<QorDataStructs::QorRecordId>& values);

  // "SCAN <cursor> COUNT <count>". A nil or error reply, or none, becomes an
  // own error reply "SCAN <cursor> COUNT <count> Failed".
  Reply Scan(uint64_t cursor, uint64_t count);

  // Moves `keys` from this instance to host:port (database 0, 5000 ms per
  // key), pipelined: every MIGRATE is appended, then the replies are read in
  // order. With a password the destination is authenticated ("AUTH"). A key
  // no longer here counts as moved. The first failure ends the exchange with
  // an own error reply ("redisAppendCommand failed error %d message %s",
  // "redisAppendCommand got null reply" or "Migration to %s:%d failed with
  // message %s") and closes the connection, which the next command re-opens,
  // so that no unread reply is taken for the answer to a later command.
  // Status "OK" otherwise.
  Reply Migrate(const std::vector<QorDataStructs::Md5Key>& keys, const std::string& host, uint16_t port,
                const std::string& password);

  // Wraps a library answer (taken over; null: none). Unknown types become
  // kind 4 and are freed. A server may quote a refused command's arguments
  // in its error text: `secret` (when not empty) is masked in what is logged.
  Reply ParseRedisReply(void* libraryReply, const std::string& commandName, const std::string& secret = {});

  // `text` with every occurrence of `secret` replaced by "(hidden)"; the
  // text itself when the secret is empty.
  static std::string MaskSecret(std::string text, const std::string& secret);

  const ClientSettings& GetSettings() const { return settings_; }

 private:
  // With the lock held: a handle that reports no error.
  bool HasHealthyConnectionLocked() const;
  void Pause() const;

  redisContext* context_ = nullptr;
  const ClientSettings settings_;
  std::recursive_mutex mutex_;
  std::string host_;
  std::string password_;
  uint16_t port_ = 0;
  int32_t timeoutSeconds_ = 0;
};

}  // namespace Redis
