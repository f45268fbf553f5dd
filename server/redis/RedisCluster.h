#pragma once
// The dedupe cache's keys (16-byte Md5Key) and values (8-byte record ids) in
// one or several standalone Redis instances. The instance of a key is
// CRC-16/XMODEM of its 16 bytes modulo the number of instances (no hash
// slots, no Redis Cluster): changing the number or the order of the
// instances moves keys, and only a migration moves them back into place.
//
// Get, InsertOrReplace and Delete send one MGET, MSET or DEL per instance
// that has keys, all keys of that instance in the caller's order. With one
// instance the command runs on the calling thread; with several, one task per
// instance runs on the global thread pool and the operation waits for every
// task it scheduled before it returns or throws. A failing instance does not
// stop the others: their lookups are stored and their writes done, then the
// operation throws RedisOperationException with its code (Get 22, MSET 25,
// DEL 23) and "Redis operation failed with '<error text>'" of the last
// failing instance (empty text for a failure without an error reply); when
// every failing instance is down (its connection gave up on it, see
// Redis::Client), the code is 31 (QorRedisNotConnectedExceptionCode) instead,
// which tells the caller that trying again now is pointless. Only
// an answer that proves the command ran counts as success: MSET status "OK",
// DEL an integer, MGET an array of exactly one element per key sent, each nil
// (key absent: the entry is left as it was) or an 8-byte string. An MGET
// answer of another shape fails with 20 and stores nothing of that instance.
//
// Construction refuses an empty instance list (37) and a port outside 1 to
// 65535 (8, ArgumentException "Port"), before anything is connected.
// Connect makes one connection per instance, in list order; an instance that
// cannot be reached or refuses the password fails it with 30.
//
// Migration support: BeginScan/Scan list the keys of every instance with
// SCAN (34 on a failed or malformed answer; keys that are not 16 bytes long
// are skipped with a warning); Migrate, called on the destination cluster,
// moves keys out of one source instance to the instances that own them here
// (35 on a failed MIGRATE).
//
// No password reaches a log or an exception text.
//
// Thread safety: one operation at a time (the dedupe cache service lends a
// cluster to one caller at a time); the cluster parallelises internally.

#include "qor/QorRecordId.h"
#include "server/config/RedisInstanceDescriptor.h"
#include "server/foundation/util/Md5Key.h"
#include "server/redis/RedisClient.h"
#include "server/redis/RedisClientContext.h"
#include "server/redis/RedisReply.h"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace RedisCache {

class RedisCluster {
 public:
  using ContextPointer = std::shared_ptr<RedisClientContext>;

  // One source instance of a scan.
  struct ScanEntry {
    ContextPointer Context;
    uint64_t Cursor = 0;
    bool Started = false;
  };
  using ScanState = std::vector<ScanEntry>;

  // `clientSettings` go to every connection (tests shorten the retries).
  // `outages` holds one entry per instance, shared with other clusters over
  // the same instances; empty (or a null entry) gives each connection its
  // own.
  explicit RedisCluster(QorMisc::RedisInstanceList instances, const Redis::ClientSettings& clientSettings = {},
                        std::vector<std::shared_ptr<Redis::InstanceOutage>> outages = {});
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // recordIds holds one entry per key; entry i gets the id stored for key i.
  void Get(const std::vector<QorDataStructs::Md5Key>& keys, std::vector<QorDataStructs::QorRecordId>& recordIds);
  // recordIds holds at least one entry per key.
  void InsertOrReplace(const std::vector<QorDataStructs::Md5Key>& keys,
                       const std::vector<QorDataStructs::QorRecordId>& recordIds);
  // Absent keys are no error.
  void Delete(const std::vector<QorDataStructs::Md5Key>& keys);

  // Drops the present connections, then connects every instance in order.
  // On a failure the connections made so far stay until Disconnect.
  void Connect();
  void TryConnect(const QorMisc::RedisCache::RedisInstanceDescriptor& descriptor, const ContextPointer& context);
  void Disconnect();

  // One entry per instance, in instance order, cursor 0, not started.
  ScanState BeginScan() const;
  // True once every instance has been scanned at least once and is back at
  // cursor 0.
  static bool IsScanFinished(const ScanState& state);
  // One SCAN pass (COUNT `count`) on every unfinished instance, in parallel on
  // the global thread pool; the keys of entry i are appended to keys[i]
  // (resized to the entry count).
  static void Scan(ScanState& state, std::vector<std::vector<QorDataStructs::Md5Key>>& keys, uint64_t count);
  // Moves `keys` out of `source` to the instances of this cluster that own
  // them; keys whose owner is the source itself stay.
  void Migrate(const std::vector<QorDataStructs::Md5Key>& keys, const ContextPointer& source);

  // "Redis operation failed with '<error text>'"; the text is empty for a
  // reply that is no error.
  static std::string FormatReplyError(const Redis::Reply& reply);
  // Waits for a shard's command; a broken or empty future becomes an own
  // error reply with the future error's description (logged).
  static Redis::Reply ExecuteCommandSafely(std::future<Redis::Reply> future, const std::string& operationName);

  // The instance index of `key` among `instanceCount` instances.
  static uint32_t ShardOf(const QorDataStructs::Md5Key& key, size_t instanceCount);

  const std::vector<ContextPointer>& GetContexts() const { return contexts_; }
  const QorMisc::RedisInstanceList& GetInstances() const { return instances_; }

 private:
  struct ShardReply {
    uint32_t Shard;
    Redis::Reply Reply;
  };
  // Runs `command` for every shard of `shards` on the global thread pool and
  // returns the replies in the same order, after every task has ended. A
  // command that throws gives an own error reply `failureText`.
  static std::vector<ShardReply> RunOnShards(const std::vector<uint32_t>& shards,
                                             const std::function<Redis::Reply(uint32_t)>& command,
                                             const char* failureText, const std::string& operationName);
  // The shards that received keys.
  template <typename Batch>
  static std::vector<uint32_t> ShardsWithKeys(const std::vector<Batch>& batches);

  // The code of a failed operation whose failing shards are `failedShards`:
  // 31 when each of them is down, else `code`.
  uint64_t FailureCode(const std::vector<uint32_t>& failedShards, uint64_t code) const;

  QorMisc::RedisInstanceList instances_;
  std::vector<std::shared_ptr<Redis::InstanceOutage>> outages_;
  std::vector<ContextPointer> contexts_;
  bool singleInstance_;
  Redis::ClientSettings clientSettings_;
};

}  // namespace RedisCache
