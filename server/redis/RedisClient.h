#pragma once
// One connection of the dedupe cache to one Redis instance: connects and
// authenticates, re-opens a lost connection before a command, sends every
// command as a binary-safe argument vector (keys are the 16 raw bytes, values
// the 8 bytes of the record id, little-endian), repeats a command that got no
// usable answer, and turns every library answer into a Redis::Reply.
//
// One bounded retry policy (ClientSettings): a command, or Connect, keeps
// trying an instance that gives no usable answer (no connection, no reply, a
// nil where nil is no answer, an error reply on a connection that broke
// meanwhile) for at most GiveUpAfter (10 s by default), RetryDelay (1 s)
// apart, each try on a freshly opened connection; then it gives up and hands
// back the last answer. A try that failed on a connection opened before the
// command (which may have died unnoticed) is followed at once by one on a
// fresh connection. Giving up puts the instance's InstanceOutage in the
// down state (logged once); while it is down every command or Connect makes
// one try only, so that calls during an outage do not wait, and the first
// usable answer ends the outage (logged once), so the next call after the
// instance is back uses it again. A connection that holds an answer no
// command asked for is replaced before a command is sent on it. A try's
// exchange (the command's writes and every read of its answer) ends at most
// the rest of the give-up time (at least the connect timeout) after it
// began, so a slow instance gives slow answers rather than none, and one
// that sends its answer a byte now and then gives none once that time is
// over. An error reply on a healthy connection (a refused command) comes
// back at once.
//
// Writes on a connection the peer closed never raise SIGPIPE: every library
// call that may write runs inside a SigpipeBlock; the failure is an error of
// the connection, which the next try re-opens.
//
// A reply may hold no more array elements, nested ones included, than its
// command can bring (an MGET one per key, a SCAN a few times its COUNT) or
// ClientSettings::ReplyElements, whichever is more: the library would size
// the arrays by their headers before any element arrives (see
// ReplyElementBudget). A larger header fails the reply as no usable answer;
// the log names the refusal.
//
// Passwords travel only as command arguments (AUTH, MIGRATE ... AUTH) and
// appear in no log and no reply text.
//
// Failures are reported by results and reply kinds, never by exceptions
// (allocation failures aside). A reply without a library answer is logged as
// "Redis command %s reply is null. Internal error %d str %s" unless the
// instance was known to be down when the command began; every error reply as
// "Redis command %s reply error: %s" (service DedupeCacheService, severity
// error).
//
// Thread safety: connecting, closing and sending run under the client's
// recursive lock; any thread may call any member. A migration pipeline holds
// the lock for its whole exchange, so a SCAN on the same connection waits.

#include "qor/QorRecordId.h"
#include "server/foundation/util/Md5Key.h"
#include "server/redis/InstanceOutage.h"
#include "server/redis/RedisReply.h"
#include "server/redis/ReplyElementBudget.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct redisContext;

namespace Redis {

struct ClientSettings {
  // How long a command, or Connect, keeps trying an instance that gives no
  // usable answer before it gives up.
  std::chrono::milliseconds GiveUpAfter{10000};
  // The wait before every repeated try; 0 or less waits not at all.
  std::chrono::milliseconds RetryDelay{1000};
  // The array elements any reply may hold, however few its command asks
  // for (8 bytes of memory each before any element arrives).
  size_t ReplyElements = size_t{1} << 20;
};

enum class ConnectResult : int32_t {
  Connected = 0,
  NoConnection = 1,
  PasswordRefused = 2,
};

class Client {
 public:
  // Tests pass short delays. `outage` is shared with the other connections to
  // the same instance; null gives the client one of its own.
  explicit Client(const ClientSettings& settings = {}, std::shared_ptr<InstanceOutage> outage = nullptr);
  // Closes the connection.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Remembers the settings for reconnecting, then tries to connect until it
  // succeeds or gives up (see above): every attempt replaces the handle. The
  // connect timeout is `timeoutSeconds` plus half a second. With a password,
  // AUTH is sent on each new connection, its answer waited for at most the
  // connect timeout; a refusal is PasswordRefused (the
  // connection stays open, unauthenticated) and no outage. A connection that
  // holds more than the AUTH's answer is closed, a failed attempt. An empty
  // password sends no AUTH.
  ConnectResult Connect(const std::string& host, const std::string& password, uint16_t port, int32_t timeoutSeconds);
  void Disconnect();
  // True while the client holds a connection handle, healthy or not.
  bool IsConnected();
  // One connect attempt with the remembered settings when there is no handle
  // or it reports an error.
  void EnsureConnected();

  // arguments[0] is the command name; `commandName` names the command in the
  // log. `replyElements`: the array elements the command's answer may hold
  // beyond ClientSettings::ReplyElements.
  Reply ExecuteCommand(const std::string& commandName, const std::vector<const char*>& arguments,
                       const std::vector<size_t>& lengths, bool acceptNil, size_t replyElements = 0);
  Reply ExecuteKeysCommand(const char* commandName, const std::vector<QorDataStructs::Md5Key>& keys, bool acceptNil,
                           size_t replyElements = 0);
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
  // key), pipelined in parts of at most 64 KiB of commands, which the
  // connection buffers whole (the instance reads a pipeline only as fast as
  // it runs it): a part's MIGRATEs are appended, then its replies are read
  // in order, also after an error reply, before the next part goes out, so
  // that the answer describes the end state: when it returns, no MIGRATE it
  // sent is still running. With a password the destination is authenticated
  // ("AUTH"). A key no longer here counts as moved. Only the status answers
  // "OK" and "NOKEY" count as moved; any other answer is a refusal. Each
  // reply (a part's writes with its first) takes up to 5000 ms plus the
  // give-up time in all. Refused keys give an own error reply
  // "Migration to %s:%d failed with message %s (%u of %u keys not moved)"
  // naming the first refusal; the connection stays. A part whose every
  // answer is an "IOERR" (the instance could not reach host:port) is the
  // last sent: its keys and those of the parts not sent count as not moved.
  // A connection that
  // breaks (or a reply that does not come) gives "redisAppendCommand failed
  // error %d message %s" or "redisAppendCommand got null reply" and is
  // closed, which the next command re-opens, so that no unread reply is
  // taken for a later command's answer.
  // Status "OK" otherwise.
  Reply Migrate(const std::vector<QorDataStructs::Md5Key>& keys, const std::string& host, uint16_t port,
                const std::string& password);

  // Wraps a library answer (taken over; null: none). Unknown types become
  // kind 4 and are freed. A server may quote a refused command's arguments
  // in its error text: `secret` (when not empty) is masked in what is logged.
  // `quietNull` leaves a missing answer unlogged (an outage already logged).
  Reply ParseRedisReply(void* libraryReply, const std::string& commandName, const std::string& secret = {},
                        bool quietNull = false);

  // `text` with every occurrence of `secret` replaced by "(hidden)"; the
  // text itself when the secret is empty.
  static std::string MaskSecret(std::string text, const std::string& secret);

  const ClientSettings& GetSettings() const { return settings_; }
  const InstanceOutage& GetOutage() const { return *outage_; }

 private:
  using Clock = std::chrono::steady_clock;

  // With the lock held: a handle that reports no error.
  bool HasHealthyConnectionLocked() const;
  // With the lock held: a healthy handle that holds no answer yet to be
  // read. Between commands a connection holds none; one that does (a
  // confused server answered a command twice) would hand it out as the next
  // command's answer, so it is not used again (logged).
  bool HasIdleConnectionLocked() const;
  // With the lock held: one connection attempt with the remembered settings,
  // replacing the handle.
  ConnectResult ConnectOnceLocked();
  // With the lock held: writes what the connection holds to send, then reads
  // the next answer into `answer` (null on failure), the library's blocking
  // exchange bounded as a whole by `deadline`. An exchange not done by then
  // fails and leaves the connection broken (REDIS_ERR), as any failure of a
  // read or a write does.
  int GetReplyLocked(Clock::time_point deadline, void** answer);
  // The connect timeout: `timeoutSeconds_` plus half a second.
  std::chrono::milliseconds ConnectTimeout() const;
  // When tries that begin now end: GiveUpAfter from now, or now when the
  // instance is known to be down (one try only).
  Clock::time_point GiveUpTime() const;
  void Pause() const;
  // With the lock held: the budget of the next reply on the connection.
  void StartReplyLocked(size_t replyElements);

  // Installed on every connection the client opens; outlives them.
  ReplyElementBudget replyBudget_;
  redisContext* context_ = nullptr;
  const ClientSettings settings_;
  const std::shared_ptr<InstanceOutage> outage_;
  std::recursive_mutex mutex_;
  std::string host_;
  std::string password_;
  uint16_t port_ = 0;
  int32_t timeoutSeconds_ = 0;
};

}  // namespace Redis
