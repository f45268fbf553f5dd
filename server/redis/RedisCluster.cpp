/*
 * Spreads Md5Key to QorRecordId entries over a list of Redis instances and turns their replies
 * into results or a RedisOperationException. Get, InsertOrReplace and Delete sort their keys by
 * ShardOf into one batch per instance, run a command for each non-empty batch through RunOnShards,
 * and judge the replies once all tasks have ended; with a single instance they call its client
 * directly. They share contexts_, which Connect fills and Disconnect empties: its index is the
 * shard number, so Connect comes first. Scans keep their cursors in a state the caller holds, and
 * Migrate moves keys from a given source to their owners here.
 */
#include "server/redis/RedisCluster.h"

#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/Crc16.h"
#include "server/redis/RedisClientError.h"
#include "server/redis/RedisOperationException.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>

namespace RedisCache {

using QorDataStructs::Md5Key;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using Redis::Reply;
using Redis::ReplyKind;

namespace {

// The names log records and operations of the cluster carry; operators'
// filters match them.
#define QOR_REDIS_CLUSTER_NAME \
  "RedisCache::RedisCluster<struct QorDataStructs::Md5Key,struct QorDataStructs::QorRecordId>::"
constexpr const char* kClusterGetName = QOR_REDIS_CLUSTER_NAME "Get";
constexpr const char* kClusterInsertName = QOR_REDIS_CLUSTER_NAME "InsertOrReplace";
constexpr const char* kClusterDeleteName = QOR_REDIS_CLUSTER_NAME "Delete";
constexpr const char* kClusterTryConnectName = QOR_REDIS_CLUSTER_NAME "TryConnect";
constexpr const char* kClusterDisconnectName = QOR_REDIS_CLUSTER_NAME "Disconnect";
constexpr const char* kClusterSafelyName = QOR_REDIS_CLUSTER_NAME "ExecuteCommandSafely";
constexpr const char* kClusterScanName = QOR_REDIS_CLUSTER_NAME "Scan";
#undef QOR_REDIS_CLUSTER_NAME

// The sizes accepted from the instances are those of the structs, so a member added to either
// struct changes which stored values and keys are recognised.
constexpr size_t kClusterValueSize = sizeof(QorRecordId);
constexpr size_t kClusterKeySize = sizeof(Md5Key);

// Drops the text when there is no log writer or the severity is switched off; callers have built
// the text by then either way.
void ClusterLog(LogService service, const char* functionName, LogSeverity severity, const std::string& text) {
  if (auto* log = QorLogger::LogWriter::GetInstance(); log != nullptr && log->IsEnabled(severity)) {
    log->Write(service, functionName, severity, text);
  }
}

// Puts the id together byte by byte, lowest first, so the result does not depend on the byte order
// of the host: bytes 01 02 followed by six zeros give 1 + 2 * 256 = 513. The caller must have
// checked that 8 bytes are there.
QorRecordId ClusterDecodeId(const char* bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < kClusterValueSize; ++i)
    value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  return QorRecordId{value};
}

// Why an MGET answer for `count` keys cannot be used, or an empty text when
// it is an array of exactly `count` elements, each nil or an 8-byte string.
std::string ClusterCheckValues(const Reply& reply, size_t count) {
  if (reply.GetKind() != ReplyKind::Array) return "MGET answered no array";
  if (reply.GetElementCount() != count) {
    return QorMisc::FormatString("MGET answered %u elements for %u keys", reply.GetElementCount(), count);
  }
  for (size_t k = 0; k < count; ++k) {
    const redisReply* element = reply.GetElement(k);
    if (element == nullptr) return QorMisc::FormatString("MGET answer element %u is missing", k);
    // Nil means the instance does not have the key, which is an ordinary answer and no failure.
    if (element->type == REDIS_REPLY_NIL) continue;
    // The exact length matters because ClusterDecodeId reads 8 bytes without a check of its own.
    if (element->type != REDIS_REPLY_STRING || element->str == nullptr || element->len != kClusterValueSize) {
      return QorMisc::FormatString("MGET answer element %u is no record id", k);
    }
  }
  return {};
}

// Stores the elements of a checked MGET answer: element k goes to the entry
// `position(k)`; nil leaves the entry.
template <typename Position>
void ClusterStoreValues(const Reply& reply, std::vector<QorRecordId>& recordIds, Position position) {
  // Elements are used without a null or length test, so ClusterCheckValues must have passed the
  // reply first.
  for (size_t k = 0; k < reply.GetElementCount(); ++k) {
    const redisReply* element = reply.GetElement(k);
    if (element->type == REDIS_REPLY_STRING) recordIds[position(k)] = ClusterDecodeId(element->str);
  }
}

bool ClusterIsStatusOk(const Reply& reply) { return reply.GetKind() == ReplyKind::Status && reply.GetString() == "OK"; }

// Keys and Positions run in parallel: Positions[k] is the index in the caller's list of Keys[k],
// which is how an answer finds its way back.
struct ClusterGetBatch {
  std::vector<Md5Key> Keys;
  std::vector<uint32_t> Positions;
};

// RecordIds[k] belongs to Keys[k]; Delete uses the same type and leaves RecordIds empty.
struct ClusterWriteBatch {
  std::vector<Md5Key> Keys;
  std::vector<QorRecordId> RecordIds;
};

}  // namespace

// Checks and stores the settings but opens no connection; that is left to Connect. singleInstance_
// is computed from the member because the parameter has been moved from, so instances_ has to be
// declared before it.
RedisCluster::RedisCluster(QorMisc::RedisInstanceList instances, const Redis::ClientSettings& clientSettings,
                           std::vector<std::shared_ptr<Redis::InstanceOutage>> outages)
    : instances_(std::move(instances)),
      outages_(std::move(outages)),
      singleInstance_(instances_.size() == 1),
      clientSettings_(clientSettings) {
  if (instances_.empty()) {
    throw RedisOperationException(QorDataStructs::QorNoRedisInstances, "The list of redis instances is empty");
  }
  // Gives each instance an entry at its own index. Missing ones become null, for which the client
  // creates an outage record of its own.
  outages_.resize(instances_.size());
  for (const auto& instance : instances_) {
    // This range is what lets Connect and TryConnect narrow the port to 16 bits without changing
    // its value.
    if (instance.Port < 1 || instance.Port > 65535) throw QorMisc::ArgumentException("Port");
  }
}

RedisCluster::~RedisCluster() { Disconnect(); }

// Picks the code to throw: the "not connected" one only if the instance of every failed shard is
// known to be down, otherwise the operation's own. With shards 0 and 2 failed, 0 down and 2 up,
// the result is `code`, as it is for an empty list.
uint64_t RedisCluster::FailureCode(const std::vector<uint32_t>& failedShards, uint64_t code) const {
  for (const uint32_t shard : failedShards) {
    if (!contexts_.at(shard)->Client->GetOutage().IsDown()) return code;
  }
  return failedShards.empty() ? code : uint64_t{QorDataStructs::QorRedisNotConnectedExceptionCode};
}

// The shard is the CRC16 of the key's bytes modulo the number of instances: a CRC of 12739 goes to
// shard 1 of 3 but to shard 3 of 4. Changing the number or the order of the instances therefore
// changes where keys are looked up, and existing entries have to be migrated. instanceCount must
// not be 0.
uint32_t RedisCluster::ShardOf(const Md5Key& key, size_t instanceCount) {
  return static_cast<uint32_t>(Crc16Xmodem(key.Bytes.data(), key.Bytes.size()) % instanceCount);
}

std::string RedisCluster::FormatReplyError(const Reply& reply) {
  std::string text;
  try {
    text = reply.GetErrorText();
  } catch (...) {
    // A failure to read the error text must not replace the exception the caller is about to
    // throw.
    text = "Unknown error";
  }
  return "Redis operation failed with '" + text + "'";
}

// Takes the reply out of the future and turns a std::future_error, such as a promise dropped
// without a value, into an error reply, so that it is handled like a refused command. Other
// exceptions pass through.
Reply RedisCluster::ExecuteCommandSafely(std::future<Reply> future, const std::string& operationName) {
  Reply result;
  try {
    // Calling get() on a future without shared state is undefined, so that case is raised here as
    // the error the handler below expects.
    if (!future.valid()) throw std::future_error(std::future_errc::no_state);
    result = future.get();
    return result;
  } catch (const std::future_error& error) {
    ClusterLog(LogService::DedupeCacheService, kClusterSafelyName, LogSeverity::Error,
               "Redis cluster operation: " + operationName + " was failed with future error: " + error.what() +
                   ". Originally it means redis client communication error.\n");
    return Reply::OwnError(error.what());
  }
}

// Lists the shards in ascending order and leaves out empty batches, so that no command without
// keys is sent.
template <typename Batch>
std::vector<uint32_t> RedisCluster::ShardsWithKeys(const std::vector<Batch>& batches) {
  std::vector<uint32_t> shards;
  for (uint32_t shard = 0; shard < batches.size(); ++shard) {
    if (!batches[shard].Keys.empty()) shards.push_back(shard);
  }
  return shards;
}

// Runs `command` once per listed shard on the global pool and returns the replies in the order of
// `shards`. An exception inside a task becomes an error reply with `failureText`, so one failing
// shard does not hide the answers of the others.
std::vector<RedisCluster::ShardReply> RedisCluster::RunOnShards(const std::vector<uint32_t>& shards,
                                                                const std::function<Reply(uint32_t)>& command,
                                                                const char* failureText,
                                                                const std::string& operationName) {
  auto& pool = QorMisc::Concurrency::GetGlobalThreadPool();
  std::vector<std::pair<uint32_t, std::future<Reply>>> pending;
  // Room for every future is made first: if emplace_back had to allocate and failed, the future of
  // a task already scheduled would be lost and waitForAll could not wait for it.
  pending.reserve(shards.size());
  // The tasks use the caller's batches: every task scheduled has ended before
  // this returns, also when scheduling fails part-way.
  auto waitForAll = [&pending] {
    for (auto& [shard, future] : pending) {
      if (future.valid()) future.wait();
    }
  };
  try {
    for (const uint32_t shard : shards) {
      // `command` outlives the tasks because of the wait below and is captured by reference;
      // `shard` is copied, as the loop variable changes with each round.
      pending.emplace_back(shard, pool.ExecuteAsync([&command, shard, failureText]() -> Reply {
        try {
          return command(shard);
        } catch (...) {
          return Reply::OwnError(failureText);
        }
      }));
    }
  } catch (...) {
    waitForAll();
    throw;
  }
  // Waiting for all before the first reply is taken means that an exception from
  // ExecuteCommandSafely finds no task still using the batches.
  waitForAll();
  std::vector<ShardReply> replies;
  replies.reserve(pending.size());
  for (auto& [shard, future] : pending) {
    replies.push_back(ShardReply{shard, ExecuteCommandSafely(std::move(future), operationName)});
  }
  return replies;
}

// recordIds needs an entry for each key. Entries of keys that were not found keep their old value,
// so the caller presets them to whatever stands for "absent".
void RedisCluster::Get(const std::vector<Md5Key>& keys, std::vector<QorRecordId>& recordIds) {
  if (keys.empty()) return;
  if (singleInstance_) {
    const Reply reply = contexts_.at(0)->Client->MGET(keys);
    if (reply.GetKind() == ReplyKind::NothingSent) return;
    if (reply.GetKind() != ReplyKind::Array) {
      throw RedisOperationException(FailureCode({0}, QorDataStructs::QorRedisMGETOperationExceptionCode),
                                    FormatReplyError(reply));
    }
    // Checked as a whole before anything is stored, so an unusable answer leaves recordIds
    // untouched.
    if (const std::string wrong = ClusterCheckValues(reply, keys.size()); !wrong.empty()) {
      throw RedisOperationException(QorDataStructs::QorRedisIncorrectReplyType,
                                    "Redis operation failed with '" + wrong + "'");
    }
    ClusterStoreValues(reply, recordIds, [](size_t k) { return k; });
    return;
  }
  std::vector<ClusterGetBatch> batches(contexts_.size());
  // If three keys fall on shards 1, 0 and 1, batch 1 gets the positions 0 and 2, and element 1 of
  // its answer is later stored in recordIds[2].
  for (uint32_t i = 0; i < keys.size(); ++i) {
    auto& batch = batches[ShardOf(keys[i], contexts_.size())];
    batch.Keys.push_back(keys[i]);
    batch.Positions.push_back(i);
  }
  const auto replies = RunOnShards(
      ShardsWithKeys(batches),
      [this, &batches](uint32_t shard) { return contexts_[shard]->Client->MGET(batches[shard].Keys); }, "MGET Failed",
      kClusterGetName);
  uint64_t failureCode = 0;
  std::string failure;
  std::vector<uint32_t> unanswered;
  for (const auto& [shard, reply] : replies) {
    if (reply.GetKind() == ReplyKind::NothingSent) continue;
    if (reply.GetKind() != ReplyKind::Array) {
      // A malformed answer outranks a missing one whatever the shard order, so its code is kept;
      // the text is that of the last failure seen.
      if (failureCode != QorDataStructs::QorRedisIncorrectReplyType) {
        failureCode = QorDataStructs::QorRedisMGETOperationExceptionCode;
      }
      unanswered.push_back(shard);
      failure = FormatReplyError(reply);
      continue;
    }
    const auto& batch = batches[shard];
    if (const std::string wrong = ClusterCheckValues(reply, batch.Keys.size()); !wrong.empty()) {
      failureCode = QorDataStructs::QorRedisIncorrectReplyType;
      failure = "Redis operation failed with '" + wrong + "'";
      continue;
    }
    ClusterStoreValues(reply, recordIds, [&batch](size_t k) { return batch.Positions[k]; });
  }
  // The outage check applies only when every failure was a missing array; a malformed answer keeps
  // its own code.
  if (failureCode == QorDataStructs::QorRedisMGETOperationExceptionCode) {
    failureCode = FailureCode(unanswered, failureCode);
  }
  // Thrown only after the loop, so the ids from shards that did answer are already in recordIds.
  if (failureCode != 0) throw RedisOperationException(failureCode, failure);
}

// recordIds[i] belongs to keys[i] and must exist for each key. The write is not atomic across
// shards: after an exception some instances may hold the new ids, and repeating the call simply
// writes them again.
void RedisCluster::InsertOrReplace(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& recordIds) {
  if (keys.empty()) return;
  if (singleInstance_) {
    const Reply reply = contexts_.at(0)->Client->MSET(keys, recordIds);
    if (!ClusterIsStatusOk(reply)) {
      throw RedisOperationException(FailureCode({0}, QorDataStructs::QorRedisMSETOperationExceptionCode),
                                    FormatReplyError(reply));
    }
    return;
  }
  std::vector<ClusterWriteBatch> batches(contexts_.size());
  // Batches keep the caller's order, and a key given twice lands in the same batch both times, so
  // its last id is the one MSET leaves stored.
  for (size_t i = 0; i < keys.size(); ++i) {
    auto& batch = batches[ShardOf(keys[i], contexts_.size())];
    batch.Keys.push_back(keys[i]);
    batch.RecordIds.push_back(recordIds[i]);
  }
  const auto replies = RunOnShards(
      ShardsWithKeys(batches),
      [this, &batches](uint32_t shard) {
        return contexts_[shard]->Client->MSET(batches[shard].Keys, batches[shard].RecordIds);
      },
      "MSET command was failed", kClusterInsertName);
  std::string failure;
  std::vector<uint32_t> failed;
  for (const auto& [shard, reply] : replies) {
    if (ClusterIsStatusOk(reply)) continue;
    failed.push_back(shard);
    failure = FormatReplyError(reply);
  }
  if (!failed.empty()) {
    throw RedisOperationException(FailureCode(failed, QorDataStructs::QorRedisMSETOperationExceptionCode), failure);
  }
}

// Any integer answer is a success, including 0, so deleting keys that do not exist is no failure.
// As with writes, other shards may have deleted their keys when this throws.
void RedisCluster::Delete(const std::vector<Md5Key>& keys) {
  if (keys.empty()) return;
  if (singleInstance_) {
    const Reply reply = contexts_.at(0)->Client->DEL(keys);
    if (reply.GetKind() != ReplyKind::Integer) {
      throw RedisOperationException(FailureCode({0}, QorDataStructs::QorRedisDELOperationExceptionCode),
                                    FormatReplyError(reply));
    }
    return;
  }
  std::vector<ClusterWriteBatch> batches(contexts_.size());
  for (const Md5Key& key : keys) batches[ShardOf(key, contexts_.size())].Keys.push_back(key);
  const auto replies = RunOnShards(
      ShardsWithKeys(batches),
      [this, &batches](uint32_t shard) { return contexts_[shard]->Client->DEL(batches[shard].Keys); }, "DEL Failed",
      kClusterDeleteName);
  std::string failure;
  std::vector<uint32_t> failed;
  for (const auto& [shard, reply] : replies) {
    if (reply.GetKind() == ReplyKind::Integer) continue;
    failed.push_back(shard);
    failure = FormatReplyError(reply);
  }
  if (!failed.empty()) {
    throw RedisOperationException(FailureCode(failed, QorDataStructs::QorRedisDELOperationExceptionCode), failure);
  }
}

// Replaces all connections, trying the instances one after another. contexts_[i] has to match
// instances_[i], as shard numbers index both. An exception from TryConnect ends the loop with
// later instances lacking a context, so shard numbers are right only once this has returned.
void RedisCluster::Connect() {
  Disconnect();
  for (size_t i = 0; i < instances_.size(); ++i) {
    const auto& instance = instances_[i];
    auto context =
        std::make_shared<RedisClientContext>(std::make_unique<Redis::Client>(clientSettings_, outages_[i]),
                                             instance.Host, instance.Password, static_cast<uint16_t>(instance.Port));
    contexts_.push_back(context);
    TryConnect(instance, context);
  }
}

// An exception from the client is logged and swallowed; the context stays in the list, and its
// client can reconnect at a later command. A returned result other than Connected is thrown.
void RedisCluster::TryConnect(const QorMisc::RedisCache::RedisInstanceDescriptor& descriptor,
                              const ContextPointer& context) {
  const int port = static_cast<int>(descriptor.Port);
  Redis::ConnectResult result;
  try {
    // A timeout of 0 seconds leaves the half second that the client adds itself.
    result = context->Client->Connect(descriptor.Host, descriptor.Password, static_cast<uint16_t>(descriptor.Port), 0);
  } catch (const Redis::RedisClientError& error) {
    if (auto* log = QorLogger::LogWriter::GetInstance(); log != nullptr) {
      log->WriteException(
          LogService::Unspecified, kClusterTryConnectName, LogSeverity::Warning,
          QorMisc::FormatString("Failed to connect to the redis instance %s:%i.", descriptor.Host, port), error);
    }
    return;
  } catch (...) {
    ClusterLog(LogService::Unspecified, kClusterTryConnectName, LogSeverity::Warning,
               QorMisc::FormatString("Failed to connect to the redis instance %s:%i.", descriptor.Host, port));
    return;
  }
  // Both failures carry the authentication code; only the text tells a refused password from an
  // instance that could not be reached.
  if (result != Redis::ConnectResult::Connected) {
    throw RedisOperationException(QorDataStructs::QorRedisAuthenticationExceptionCode,
                                  QorMisc::FormatString(result == Redis::ConnectResult::PasswordRefused
                                                            ? "The redis instance %s:%i refused the password"
                                                            : "Could not connect to the redis instance %s:%i",
                                                        descriptor.Host, port));
  }
  ClusterLog(LogService::Unspecified, kClusterTryConnectName, LogSeverity::Info,
             QorMisc::FormatString("Successfully connected to redis instance %s:%i", descriptor.Host, port));
}

// The exception is caught per client, so that the remaining ones are still closed. No lock guards
// contexts_ in these methods, so this and Connect must not overlap with other calls on the
// cluster.
void RedisCluster::Disconnect() {
  for (const auto& context : contexts_) {
    try {
      context->Client->Disconnect();
    } catch (const Redis::RedisClientError& error) {
      if (auto* log = QorLogger::LogWriter::GetInstance(); log != nullptr) {
        log->WriteException(LogService::Unspecified, kClusterDisconnectName, LogSeverity::Warning,
                            "Failed to disconnect redis cluster client.", error);
      }
    }
  }
  contexts_.clear();
}

// Each entry shares ownership of its context, so the client object outlives a Disconnect for as
// long as the scan state is kept.
RedisCluster::ScanState RedisCluster::BeginScan() const {
  ScanState state;
  state.reserve(contexts_.size());
  for (const auto& context : contexts_) state.push_back(ScanEntry{context, 0, false});
  return state;
}

// Cursor 0 both starts and ends a scan, and Started tells the two apart: {0, false} is still to be
// scanned, {0, true} is done. An empty state counts as finished.
bool RedisCluster::IsScanFinished(const ScanState& state) {
  for (const auto& entry : state) {
    if (!entry.Started || entry.Cursor != 0) return false;
  }
  return true;
}

// Makes one SCAN step on each unfinished instance and appends what it found for state[i] to
// keys[i]; earlier contents stay. When it throws, instances that succeeded have already advanced
// and added their keys, so the caller must not discard `keys`. A failed instance keeps its cursor,
// and the next call repeats that step.
void RedisCluster::Scan(ScanState& state, std::vector<std::vector<Md5Key>>& keys, uint64_t count) {
  keys.resize(state.size());
  std::vector<size_t> entries(state.size());
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = i;
  std::mutex errorMutex;
  std::string failure;
  bool failed = false;
  // Each task writes only its own entry and key list; the failure is what they share, hence the
  // lock. The last one recorded wins.
  auto fail = [&](std::string text) {
    std::lock_guard lock(errorMutex);
    failed = true;
    failure = std::move(text);
  };
  QorMisc::Concurrency::ParallelForEach(
      QorMisc::Concurrency::GetGlobalThreadPool(), entries.begin(), entries.end(), [&](size_t index) {
        ScanEntry& entry = state[index];
        // Sending cursor 0 again would restart a finished instance from the beginning.
        if (entry.Started && entry.Cursor == 0) return;
        const Reply reply = entry.Context->Client->Scan(entry.Cursor, count);
        if (reply.GetKind() == ReplyKind::Error) {
          fail(FormatReplyError(reply));
          return;
        }
        const redisReply* cursor = reply.GetElementCount() == 2 ? reply.GetElement(0) : nullptr;
        const redisReply* found = reply.GetElementCount() == 2 ? reply.GetElement(1) : nullptr;
        uint64_t next = 0;
        const auto readCursor = [cursor, &next] {
          // Every digit, and a value that fits: one beyond 64 bits is left
          // unread and would pass for 0, the end of the scan.
          const auto [end, error] = std::from_chars(cursor->str, cursor->str + cursor->len, next);
          return cursor->len != 0 && error == std::errc() && end == cursor->str + cursor->len;
        };
        // The order counts: readCursor dereferences the cursor and its text, so it runs only after
        // the tests before it. It refuses a text like "17x", where parsing stops before the end.
        if (cursor == nullptr || found == nullptr || cursor->type != REDIS_REPLY_STRING || cursor->str == nullptr ||
            found->type != REDIS_REPLY_ARRAY || !readCursor()) {
          fail("Redis operation failed with 'malformed SCAN reply'");
          return;
        }
        // All elements are checked before the first is added, so a refused answer adds no keys
        // that the repeated step would bring again.
        for (size_t k = 0; k < found->elements; ++k) {
          const redisReply* key = found->element[k];
          if (key == nullptr || key->type != REDIS_REPLY_STRING || key->str == nullptr) {
            fail("Redis operation failed with 'malformed SCAN reply'");
            return;
          }
        }
        auto& target = keys[index];
        for (size_t k = 0; k < found->elements; ++k) {
          const redisReply* key = found->element[k];
          // Keys of another length belong to something else in the same database; they are
          // skipped, since the copy below reads exactly the size of an Md5Key.
          if (key->len != kClusterKeySize) {
            ClusterLog(LogService::Unspecified, kClusterScanName, LogSeverity::Warning,
                       QorMisc::FormatString("Skipped a key of %u bytes on redis instance %s:%i: not a dedupe key",
                                             key->len, entry.Context->Host, static_cast<int>(entry.Context->Port)));
            continue;
          }
          Md5Key md5;
          std::copy_n(reinterpret_cast<const uint8_t*>(key->str), kClusterKeySize, md5.Bytes.begin());
          target.push_back(md5);
        }
        // The cursor moves on only after the keys were taken over. An instance that answers its
        // first step with 0 is finished at once.
        entry.Cursor = next;
        entry.Started = true;
      });
  // Reading `failed` without the lock relies on ParallelForEach returning only after all its calls
  // have ended.
  if (failed) throw RedisOperationException(QorDataStructs::QorRedisScanExceptionCode, failure);
}

// Sends each key from `source` to the instance that ShardOf names among the current contexts_.
// After an exception part of the keys may have moved; repeating the call is possible because the
// client counts keys no longer on the source as moved.
void RedisCluster::Migrate(const std::vector<Md5Key>& keys, const ContextPointer& source) {
  std::vector<std::vector<Md5Key>> groups(contexts_.size());
  for (const Md5Key& key : keys) groups[ShardOf(key, contexts_.size())].push_back(key);
  std::vector<uint32_t> destinations;
  for (uint32_t index = 0; index < groups.size(); ++index) {
    if (!groups[index].empty()) destinations.push_back(index);
  }
  std::mutex errorMutex;
  std::string failure;
  bool failed = false;
  // All tasks use the one source client, whose lock is held for a whole pipeline, so the
  // destinations are served in turn.
  QorMisc::Concurrency::ParallelForEach(
      QorMisc::Concurrency::GetGlobalThreadPool(), destinations.begin(), destinations.end(), [&](uint32_t index) {
        const auto& destination = contexts_[index];
        // These keys already live on the instance that owns them.
        if (destination->Host == source->Host && destination->Port == source->Port) return;
        const Reply reply =
            source->Client->Migrate(groups[index], destination->Host, destination->Port, destination->Password);
        if (reply.GetKind() == ReplyKind::Error) {
          std::lock_guard lock(errorMutex);
          failed = true;
          failure = FormatReplyError(reply);
        }
      });
  if (failed) throw RedisOperationException(QorDataStructs::QorRedisMigrateExceptionCode, failure);
}

}  // namespace RedisCache
