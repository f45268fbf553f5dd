#include "server/redis/RedisClient.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/redis/SigpipeBlock.h"

#include <hiredis/hiredis.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>

namespace Redis {

using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;

namespace {

// The names log records of this class carry; operators' filters match them.
constexpr const char* kRedisClientParseFunction =
    "Redis::Client<struct QorDataStructs::Md5Key,struct QorDataStructs::QorRecordId>::ParseRedisReply";
// Names the AUTH command in the log; the password is an argument, never text.
constexpr const char* kRedisClientAuthName = "AUTH %s";
// How long the source of a MIGRATE waits for its destination, per key.
constexpr std::chrono::milliseconds kRedisClientMigrateTimeout{5000};
// How many times its COUNT a SCAN answer may list.
constexpr uint64_t kRedisClientScanSlack = 8;
// The command bytes of one part of a MIGRATE pipeline: little enough for the
// connection to buffer whole.
constexpr size_t kRedisClientMigratePartBytes = 64 * 1024;

void RedisClientLog(const std::string& text) {
  if (auto* log = QorLogger::LogWriter::GetInstance();
      log != nullptr && log->IsEnabled(QorLogger::LogSeverity::Error)) {
    log->Write(QorLogger::LogService::DedupeCacheService, kRedisClientParseFunction, QorLogger::LogSeverity::Error,
               text);
  }
}

// The 64-bit id as Redis keeps it: 8 bytes, least significant first.
void RedisClientEncodeId(const QorRecordId& id, uint8_t* bytes) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(id.Record >> (8 * i));
}

}  // namespace

Client::Client(const ClientSettings& settings, std::shared_ptr<InstanceOutage> outage)
    : settings_(settings), outage_(outage ? std::move(outage) : std::make_shared<InstanceOutage>()) {}

Client::~Client() { Disconnect(); }

void Client::Pause() const {
  if (settings_.RetryDelay.count() > 0) std::this_thread::sleep_for(settings_.RetryDelay);
}

bool Client::HasHealthyConnectionLocked() const { return context_ != nullptr && context_->err == 0; }

bool Client::HasIdleConnectionLocked() const {
  if (!HasHealthyConnectionLocked()) return false;
  bool unread = context_->reader != nullptr && context_->reader->pos < context_->reader->len;
  if (!unread) {
    // A closed connection reads nothing here; the command finds it broken.
    char byte = 0;
    ssize_t peeked = -1;
    do {
      peeked = ::recv(context_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    unread = peeked > 0;
  }
  if (unread) {
    RedisClientLog(
        QorMisc::FormatString("Redis instance %s:%d sent an answer no command asked for: the connection is replaced",
                              host_, static_cast<int>(port_)));
  }
  return !unread;
}

std::chrono::milliseconds Client::ConnectTimeout() const {
  return std::chrono::seconds(timeoutSeconds_) + std::chrono::milliseconds(500);
}

Client::Clock::time_point Client::GiveUpTime() const {
  const auto now = Clock::now();
  return outage_->IsDown() ? now : now + settings_.GiveUpAfter;
}

void Client::StartReplyLocked(size_t replyElements) {
  replyBudget_.Start(std::max(settings_.ReplyElements, replyElements));
}

int Client::GetReplyLocked(Clock::time_point deadline, void** answer) {
  *answer = nullptr;
  if (context_ == nullptr) return REDIS_ERR;
  // Each read and write waits only for what is left of the exchange's time:
  // an instance that sends a byte now and then would otherwise keep every
  // single read short and the exchange going for ever.
  const auto waitUntilDeadline = [this, deadline] {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // A zero wait would be no limit at all.
    if (left < 1000) {
      // Marks the connection broken: the rest of the answer may still come,
      // and must not be read as a later command's.
      context_->err = REDIS_ERR_IO;
      std::snprintf(context_->errstr, sizeof(context_->errstr), "%s", "the answer did not come whole in time");
      return false;
    }
    const timeval value{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    if (redisSetTimeout(context_, value) == REDIS_OK) return true;
    context_->err = REDIS_ERR_IO;
    std::snprintf(context_->errstr, sizeof(context_->errstr), "%s", "the wait for the answer cannot be set");
    return false;
  };
  const SigpipeBlock quiet;
  // What the library does for a blocking connection, with the deadline.
  if (redisGetReplyFromReader(context_, answer) == REDIS_ERR) return REDIS_ERR;
  if (*answer != nullptr) return REDIS_OK;
  for (int written = 0; written == 0;) {
    if (!waitUntilDeadline() || redisBufferWrite(context_, &written) == REDIS_ERR) return REDIS_ERR;
  }
  while (*answer == nullptr) {
    if (!waitUntilDeadline() || redisBufferRead(context_) == REDIS_ERR ||
        redisGetReplyFromReader(context_, answer) == REDIS_ERR) {
      return REDIS_ERR;
    }
  }
  return REDIS_OK;
}

ConnectResult Client::ConnectOnceLocked() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(ConnectTimeout()).count();
  const timeval timeout{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  redisContext* connection = redisConnectWithTimeout(host_.c_str(), port_, timeout);
  if (context_ != nullptr) redisFree(context_);
  context_ = connection;
  if (connection == nullptr || connection->err != 0 || redisSetTimeout(connection, timeout) == REDIS_ERR ||
      redisEnableKeepAlive(connection) == REDIS_ERR) {
    return ConnectResult::NoConnection;
  }
  replyBudget_.Install(*connection);
  if (password_.empty()) return ConnectResult::Connected;
  const char* arguments[] = {"AUTH", password_.c_str()};
  const size_t lengths[] = {4, password_.size()};
  void* answer = nullptr;
  StartReplyLocked(0);
  if (redisAppendCommandArgv(connection, 2, arguments, lengths) == REDIS_OK) {
    GetReplyLocked(Clock::now() + ConnectTimeout(), &answer);
  }
  const Reply reply = ParseRedisReply(answer, kRedisClientAuthName, password_);
  if (reply.GetKind() != ReplyKind::Nil && reply.GetKind() != ReplyKind::Error) {
    if (HasIdleConnectionLocked()) return ConnectResult::Connected;
    // More came than AUTH's answer: the first command would take the rest
    // for its own. Such a connection is no connection.
    redisFree(std::exchange(context_, nullptr));
    return ConnectResult::NoConnection;
  }
  // A connection that broke during AUTH is no refusal.
  return HasHealthyConnectionLocked() ? ConnectResult::PasswordRefused : ConnectResult::NoConnection;
}

ConnectResult Client::Connect(const std::string& host, const std::string& password, uint16_t port,
                              int32_t timeoutSeconds) {
  std::lock_guard lock(mutex_);
  host_ = host;
  password_ = password;
  port_ = port;
  timeoutSeconds_ = timeoutSeconds;
  const auto start = Clock::now();
  const auto giveUp = GiveUpTime();
  for (;;) {
    const ConnectResult result = ConnectOnceLocked();
    if (result == ConnectResult::Connected) {
      outage_->Answered(host_, port_);
      return result;
    }
    if (Clock::now() + settings_.RetryDelay >= giveUp) {
      // A refused password is an answer: the instance is there.
      if (result == ConnectResult::NoConnection) {
        outage_->GaveUp(host_, port_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
      }
      return result;
    }
    Pause();
  }
}

void Client::Disconnect() {
  std::lock_guard lock(mutex_);
  if (context_ != nullptr) redisFree(std::exchange(context_, nullptr));
}

bool Client::IsConnected() {
  std::lock_guard lock(mutex_);
  return context_ != nullptr;
}

void Client::EnsureConnected() {
  std::lock_guard lock(mutex_);
  if (HasIdleConnectionLocked()) return;
  Disconnect();
  ConnectOnceLocked();
}

Reply Client::ExecuteCommand(const std::string& commandName, const std::vector<const char*>& arguments,
                             const std::vector<size_t>& lengths, bool acceptNil, size_t replyElements) {
  const bool knownDown = outage_->IsDown();
  const auto start = Clock::now();
  const auto giveUp = GiveUpTime();
  bool staleRetried = false;
  for (;;) {
    void* answer = nullptr;
    bool fresh = false;
    {
      std::lock_guard lock(mutex_);
      if (!HasIdleConnectionLocked()) {
        Disconnect();
        ConnectOnceLocked();
        fresh = true;
      }
      if (HasHealthyConnectionLocked()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
        StartReplyLocked(replyElements);
        if (redisAppendCommandArgv(context_, static_cast<int>(arguments.size()),
                                   const_cast<const char**>(arguments.data()), lengths.data()) == REDIS_OK) {
          GetReplyLocked(Clock::now() + std::max(left, ConnectTimeout()), &answer);
        }
      }
    }
    Reply reply = ParseRedisReply(answer, commandName, {}, knownDown);
    bool broken = false;
    if (reply.GetKind() == ReplyKind::Error) {
      std::lock_guard lock(mutex_);
      broken = !HasHealthyConnectionLocked();
    }
    const bool repeat = (!acceptNil && reply.GetKind() == ReplyKind::Nil) || broken;
    if (!repeat) {
      outage_->Answered(host_, port_);
      return reply;
    }
    // A connection opened before this command may have died unnoticed (the
    // instance restarted meanwhile): one more try at once, on a fresh one.
    if (!fresh && !staleRetried) {
      staleRetried = true;
      continue;
    }
    if (Clock::now() + settings_.RetryDelay >= giveUp) {
      outage_->GaveUp(host_, port_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
      return reply;
    }
    Pause();
  }
}

Reply Client::ExecuteKeysCommand(const char* commandName, const std::vector<Md5Key>& keys, bool acceptNil,
                                 size_t replyElements) {
  std::vector<const char*> arguments;
  std::vector<size_t> lengths;
  arguments.reserve(keys.size() + 1);
  lengths.reserve(keys.size() + 1);
  arguments.push_back(commandName);
  lengths.push_back(std::char_traits<char>::length(commandName));
  for (const Md5Key& key : keys) {
    arguments.push_back(reinterpret_cast<const char*>(key.Bytes.data()));
    lengths.push_back(key.Bytes.size());
  }
  return ExecuteCommand(commandName, arguments, lengths, acceptNil, replyElements);
}

Reply Client::ExecuteKeyValuesCommand(const char* commandName, const std::vector<Md5Key>& keys,
                                      const std::vector<QorRecordId>& values, bool acceptNil) {
  std::vector<uint8_t> encoded(keys.size() * 8);
  std::vector<const char*> arguments;
  std::vector<size_t> lengths;
  arguments.reserve(2 * keys.size() + 1);
  lengths.reserve(2 * keys.size() + 1);
  arguments.push_back(commandName);
  lengths.push_back(std::char_traits<char>::length(commandName));
  for (size_t i = 0; i < keys.size(); ++i) {
    RedisClientEncodeId(values[i], encoded.data() + 8 * i);
    arguments.push_back(reinterpret_cast<const char*>(keys[i].Bytes.data()));
    lengths.push_back(keys[i].Bytes.size());
    arguments.push_back(reinterpret_cast<const char*>(encoded.data() + 8 * i));
    lengths.push_back(8);
  }
  return ExecuteCommand(commandName, arguments, lengths, acceptNil);
}

Reply Client::MGET(const std::vector<Md5Key>& keys) {
  if (keys.empty()) return Reply::NothingSent();
  // One element per key.
  return ExecuteKeysCommand("MGET", keys, false, keys.size());
}

Reply Client::DEL(const std::vector<Md5Key>& keys) {
  if (keys.empty()) return Reply::NothingSent();
  return ExecuteKeysCommand("DEL", keys, false);
}

Reply Client::MSET(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& values) {
  if (keys.empty()) return Reply::NothingSent();
  return ExecuteKeyValuesCommand("MSET", keys, values, false);
}

Reply Client::Scan(uint64_t cursor, uint64_t count) {
  const std::string cursorText = std::to_string(cursor);
  const std::string countText = std::to_string(count);
  const std::vector<const char*> arguments = {"SCAN", cursorText.c_str(), "COUNT", countText.c_str()};
  const std::vector<size_t> lengths = {4, cursorText.size(), 5, countText.size()};
  // The cursor and the keys, of which Redis may list more than COUNT asks:
  // it lists whole buckets.
  const uint64_t listed = std::min<uint64_t>(count, SIZE_MAX / kRedisClientScanSlack - 1) * kRedisClientScanSlack + 2;
  Reply reply = ExecuteCommand("SCAN", arguments, lengths, false, static_cast<size_t>(listed));
  if (reply.GetKind() == ReplyKind::Nil || reply.GetKind() == ReplyKind::Error) {
    return Reply::OwnError("SCAN " + cursorText + " COUNT " + countText + " Failed");
  }
  return reply;
}

Reply Client::Migrate(const std::vector<Md5Key>& keys, const std::string& host, uint16_t port,
                      const std::string& password) {
  EnsureConnected();
  std::lock_guard lock(mutex_);
  const std::string portText = std::to_string(port);
  const std::string timeoutText = std::to_string(kRedisClientMigrateTimeout.count());
  std::vector<const char*> arguments = {"MIGRATE", host.c_str(), portText.c_str(), nullptr, "0", timeoutText.c_str()};
  std::vector<size_t> lengths = {7, host.size(), portText.size(), 16, 1, timeoutText.size()};
  if (!password.empty()) {
    arguments.insert(arguments.end(), {"AUTH", password.c_str()});
    lengths.insert(lengths.end(), {4, password.size()});
  }
  std::string connectionFailure;
  auto describeConnection = [this] {
    return QorMisc::FormatString("redisAppendCommand failed error %d message %s", context_ ? context_->err : 0,
                                 context_ ? context_->errstr : "no connection");
  };
  // A source reads a pipeline only as fast as it runs the MIGRATEs: the
  // commands the connection cannot buffer would wait for the run of those
  // ahead of them, and the first answer with them. Each part is buffered
  // whole, and its answers are read before the next part goes out.
  size_t commandBytes = 32;
  for (const size_t length : lengths) commandBytes += length + 32;
  const size_t perPart = std::max<size_t>(1, kRedisClientMigratePartBytes / commandBytes);
  // Every MIGRATE appended is read back, refused or not: the server runs them
  // all, and only their answers tell when it is done.
  // Status and error answers only.
  StartReplyLocked(0);
  std::string refusal;
  size_t refused = 0;
  // The keys of the parts that went out.
  size_t sent = 0;
  // A part whose every MIGRATE failed for want of the destination: each
  // waited out its timeout, and so would every one after it.
  bool unreachable = false;
  if (!HasHealthyConnectionLocked()) connectionFailure = describeConnection();
  while (connectionFailure.empty() && !unreachable && sent < keys.size()) {
    const size_t end = std::min(keys.size(), sent + perPart);
    size_t appended = sent;
    for (; appended < end; ++appended) {
      arguments[3] = reinterpret_cast<const char*>(keys[appended].Bytes.data());
      if (redisAppendCommandArgv(context_, static_cast<int>(arguments.size()), arguments.data(), lengths.data()) !=
          REDIS_OK) {
        connectionFailure = describeConnection();
        break;
      }
    }
    size_t ioErrors = 0;
    for (size_t i = sent; connectionFailure.empty() && i < appended; ++i) {
      void* answer = nullptr;
      const int status = GetReplyLocked(Clock::now() + kRedisClientMigrateTimeout + settings_.GiveUpAfter, &answer);
      if (status != REDIS_OK) {
        connectionFailure = describeConnection();
      } else if (answer == nullptr) {
        connectionFailure = "redisAppendCommand got null reply";
      } else {
        const auto* reply = static_cast<const redisReply*>(answer);
        const std::string_view text =
            reply->str != nullptr ? std::string_view(reply->str, reply->len) : std::string_view();
        // Any other answer proves no move: the key may still be here only.
        const bool moved = reply->type == REDIS_REPLY_STATUS && (text == "OK" || text == "NOKEY");
        if (reply->type == REDIS_REPLY_ERROR && text.substr(0, 6) == "IOERR ") ++ioErrors;
        if (!moved && refused++ == 0) {
          // A refused MIGRATE is answered with its arguments, the password among them.
          refusal = reply->type == REDIS_REPLY_ERROR
                        ? MaskSecret(std::string(text), password)
                        : QorMisc::FormatString("an answer of type %d that is no move", reply->type);
        }
      }
      if (answer != nullptr) freeReplyObject(answer);
    }
    unreachable = appended > sent && ioErrors == appended - sent;
    sent = appended;
  }
  if (!connectionFailure.empty()) {
    // Commands or replies may be left in the connection; a fresh one is made
    // for the next command rather than reading them as its answer.
    Disconnect();
    return Reply::OwnError(std::move(connectionFailure));
  }
  if (refused > 0) {
    // The keys of the parts not sent stay here too.
    return Reply::OwnError(QorMisc::FormatString("Migration to %s:%d failed with message %s (%u of %u keys not moved)",
                                                 host, port, refusal, refused + (keys.size() - sent), keys.size()));
  }
  return Reply(nullptr, ReplyKind::Status, "OK");
}

std::string Client::MaskSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "(hidden)");
    at += 8;
  }
  return text;
}

Reply Client::ParseRedisReply(void* libraryReply, const std::string& commandName, const std::string& secret,
                              bool quietNull) {
  auto* reply = static_cast<redisReply*>(libraryReply);
  if (reply == nullptr && quietNull) return Reply(nullptr, ReplyKind::Nil);
  if (reply == nullptr) {
    int error = 0;
    std::string errorText = "no connection";
    {
      std::lock_guard lock(mutex_);
      if (context_ != nullptr) {
        error = context_->err;
        errorText = context_->errstr;
      }
      if (replyBudget_.Refused()) {
        errorText = QorMisc::FormatString(
            "a header of %lld elements: more array elements than its command can bring (%llu)",
            replyBudget_.RefusedHeader(), static_cast<unsigned long long>(replyBudget_.GetBudget()));
      }
    }
    RedisClientLog(QorMisc::FormatString("Redis command %s reply is null. Internal error %d str %s", commandName, error,
                                         errorText));
    return Reply(nullptr, ReplyKind::Nil);
  }
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_ARRAY:
    case REDIS_REPLY_INTEGER:
    case REDIS_REPLY_NIL:
    case REDIS_REPLY_STATUS:
      return Reply(reply, static_cast<ReplyKind>(reply->type));
    case REDIS_REPLY_ERROR:
      RedisClientLog(
          QorMisc::FormatString("Redis command %s reply error: %s", commandName,
                                MaskSecret(std::string(reply->str != nullptr ? reply->str : "", reply->len), secret)));
      return Reply(reply, ReplyKind::Error);
    default:
      freeReplyObject(reply);
      return Reply(nullptr, ReplyKind::Nil);
  }
}

}  // namespace Redis
