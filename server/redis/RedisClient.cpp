#include "server/redis/RedisClient.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/logging/LogWriter.h"

#include <hiredis/hiredis.h>

#include <sys/time.h>

#include <thread>

namespace Redis {

using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;

namespace {

// The names log records of this class carry; operators' filters match them.
constexpr const char* kRedisClientParseFunction =
    "Redis::Client<struct QorDataStructs::Md5Key,struct QorDataStructs::QorRecordId>::ParseRedisReply";
// Names the AUTH command in the log; the password is an argument, never text.
constexpr const char* kRedisClientAuthName = "AUTH %s";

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

Client::Client(const ClientSettings& settings) : settings_(settings) {}

Client::~Client() { Disconnect(); }

void Client::Pause() const {
  if (settings_.RetryDelay.count() > 0) std::this_thread::sleep_for(settings_.RetryDelay);
}

bool Client::HasHealthyConnectionLocked() const { return context_ != nullptr && context_->err == 0; }

ConnectResult Client::Connect(const std::string& host, const std::string& password, uint16_t port,
                              int32_t timeoutSeconds) {
  std::lock_guard lock(mutex_);
  host_ = host;
  password_ = password;
  port_ = port;
  timeoutSeconds_ = timeoutSeconds;
  const timeval timeout{timeoutSeconds, 500000};
  ConnectResult result = ConnectResult::NoConnection;
  for (int attempt = 0; attempt < settings_.ConnectAttempts; ++attempt) {
    if (attempt > 0) Pause();
    redisContext* connection = redisConnectWithTimeout(host.c_str(), port, timeout);
    if (context_ != nullptr) redisFree(context_);
    context_ = connection;
    if (connection == nullptr || connection->err != 0 || redisSetTimeout(connection, timeout) == REDIS_ERR ||
        redisEnableKeepAlive(connection) == REDIS_ERR) {
      continue;
    }
    if (password.empty()) return ConnectResult::Connected;
    const char* arguments[] = {"AUTH", password.c_str()};
    const size_t lengths[] = {4, password.size()};
    const Reply reply =
        ParseRedisReply(redisCommandArgv(connection, 2, arguments, lengths), kRedisClientAuthName, password);
    if (reply.GetKind() != ReplyKind::Nil && reply.GetKind() != ReplyKind::Error) return ConnectResult::Connected;
    result = ConnectResult::PasswordRefused;
  }
  return result;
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
  if (HasHealthyConnectionLocked()) return;
  Disconnect();
  Connect(host_, password_, port_, timeoutSeconds_);
}

Reply Client::ExecuteCommand(const std::string& commandName, const std::vector<const char*>& arguments,
                             const std::vector<size_t>& lengths, uint8_t attempt, bool acceptNil) {
  for (;;) {
    EnsureConnected();
    void* answer = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (HasHealthyConnectionLocked()) {
        answer = redisCommandArgv(context_, static_cast<int>(arguments.size()),
                                  const_cast<const char**>(arguments.data()), lengths.data());
      }
    }
    Reply reply = ParseRedisReply(answer, commandName);
    bool broken = false;
    if (reply.GetKind() == ReplyKind::Error) {
      std::lock_guard lock(mutex_);
      broken = !HasHealthyConnectionLocked();
    }
    const bool repeat = (!acceptNil && reply.GetKind() == ReplyKind::Nil) || broken;
    if (!repeat) return reply;
    ++attempt;
    if (attempt > settings_.CommandRetries) return reply;
    Pause();
  }
}

Reply Client::ExecuteKeysCommand(const char* commandName, const std::vector<Md5Key>& keys, bool acceptNil) {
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
  return ExecuteCommand(commandName, arguments, lengths, 0, acceptNil);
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
  return ExecuteCommand(commandName, arguments, lengths, 0, acceptNil);
}

Reply Client::MGET(const std::vector<Md5Key>& keys) {
  if (keys.empty()) return Reply::NothingSent();
  return ExecuteKeysCommand("MGET", keys, false);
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
  Reply reply = ExecuteCommand("SCAN", arguments, lengths, 0, false);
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
  std::vector<const char*> arguments = {"MIGRATE", host.c_str(), portText.c_str(), nullptr, "0", "5000"};
  std::vector<size_t> lengths = {7, host.size(), portText.size(), 16, 1, 4};
  if (!password.empty()) {
    arguments.insert(arguments.end(), {"AUTH", password.c_str()});
    lengths.insert(lengths.end(), {4, password.size()});
  }
  std::string failure;
  auto connectionFailure = [this] {
    return QorMisc::FormatString("redisAppendCommand failed error %d message %s", context_ ? context_->err : 0,
                                 context_ ? context_->errstr : "no connection");
  };
  size_t appended = 0;
  if (!HasHealthyConnectionLocked()) {
    failure = connectionFailure();
  } else {
    for (const Md5Key& key : keys) {
      arguments[3] = reinterpret_cast<const char*>(key.Bytes.data());
      if (redisAppendCommandArgv(context_, static_cast<int>(arguments.size()), arguments.data(), lengths.data()) !=
          REDIS_OK) {
        failure = connectionFailure();
        break;
      }
      ++appended;
    }
  }
  for (size_t i = 0; failure.empty() && i < appended; ++i) {
    void* answer = nullptr;
    if (redisGetReply(context_, &answer) != REDIS_OK) {
      failure = connectionFailure();
    } else if (answer == nullptr) {
      failure = "redisAppendCommand got null reply";
    } else {
      const auto* reply = static_cast<const redisReply*>(answer);
      if (reply->type == REDIS_REPLY_ERROR) {
        // A refused MIGRATE is answered with its arguments, the password among them.
        failure = QorMisc::FormatString(
            "Migration to %s:%d failed with message %s", host, port,
            MaskSecret(std::string(reply->str != nullptr ? reply->str : "", reply->len), password));
      }
    }
    if (answer != nullptr) freeReplyObject(answer);
  }
  if (!failure.empty()) {
    // Commands or replies may be left in the connection; a fresh one is made
    // for the next command rather than reading them as its answer.
    Disconnect();
    return Reply::OwnError(std::move(failure));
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

Reply Client::ParseRedisReply(void* libraryReply, const std::string& commandName, const std::string& secret) {
  auto* reply = static_cast<redisReply*>(libraryReply);
  if (reply == nullptr) {
    int error = 0;
    std::string errorText = "no connection";
    {
      std::lock_guard lock(mutex_);
      if (context_ != nullptr) {
        error = context_->err;
        errorText = context_->errstr;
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
