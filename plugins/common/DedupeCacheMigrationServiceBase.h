#pragma once
// The common base of the storage plug-ins' dedupe-cache migration services:
// moves every key of a Redis dedupe cache from one list of instances (the
// existing ones) to another (the new ones), so that the cache can go on over
// the new list. A key goes to the new instance that owns it under the
// cache's sharding rule (CRC-16/XMODEM of the 16 key bytes modulo the number
// of new instances), so the new list must be given in the order the cache
// will be configured with.
//
// Migrate hands the request to the service's own queue ("MigrateDedupeCacheMain",
// one worker by default, so requests run one at a time in order) and blocks
// until it has run; it returns the result, whose code is the migration's
// outcome (0 for success), or throws what the queue reported (7 once the
// queue has stopped).
//
// The direct migration (MigrateDedupeCache) builds a cluster over each list
// (refusing an empty list with 37 and a port outside 1 to 65535 with 8
// before anything is connected), connects both, then runs two threads: a key
// reader that lists the source instances' keys with SCAN (COUNT 32768, all
// instances in parallel) and posts them in batches (at most 32 waiting), and
// a key mover that sends each batch with pipelined MIGRATEs (5000 ms per key,
// "AUTH <password>" for a password-protected destination) from its source
// instance to the owning new instances; keys already on their owner stay.
// Nothing is undone after a failure: moved keys stay moved. A failing SCAN
// gives 34, a failing MIGRATE 35, both together an aggregate (12).
//
// MigrateInternal turns every failure into the result's code and logs it
// once ("MigrateInternal failed", service DedupeCacheMigrationService,
// error). Host names and ports appear in messages; passwords never do.
//
// Thread safety: Migrate may be called from any thread but the queue's own.
// The destructor waits for the migrations already accepted.

#include "plugins/common/interfaces/IDedupeCacheMigrationService.h"
#include "server/config/ExecutionQueueSize.h"
#include "server/foundation/concurrency/ExecutionQueue.h"
#include "server/foundation/util/Md5Key.h"
#include "server/redis/RedisClient.h"
#include "server/redis/RedisClientContext.h"
#include "server/workitems/DedupeCacheMigrationWorkDescriptor.h"
#include "server/workitems/MigrateRedisCache.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

class DedupeCacheMigrationServiceBase : public IDedupeCacheMigrationService {
 public:
  // The keys one SCAN of one source instance gave, and that instance.
  struct KeyBatch {
    std::vector<QorDataStructs::Md5Key> Keys;
    std::shared_ptr<RedisCache::RedisClientContext> Context;
  };

  static constexpr uint64_t BatchCapacity = 32;
  static constexpr uint64_t ScanCount = 32768;

  // `clientSettings` go to every Redis connection; tests shorten the retries.
  explicit DedupeCacheMigrationServiceBase(const QorMisc::ExecutionQueueSize& queueSize,
                                           const Redis::ClientSettings& clientSettings = {});
  ~DedupeCacheMigrationServiceBase() override;
  DedupeCacheMigrationServiceBase(const DedupeCacheMigrationServiceBase&) = delete;
  DedupeCacheMigrationServiceBase& operator=(const DedupeCacheMigrationServiceBase&) = delete;

  std::shared_ptr<ExecutionQueueItems::MigrateRedisCacheResult> Migrate(
      std::shared_ptr<ExecutionQueueItems::MigrateRedisCache> item) override;

 protected:
  // Runs on a queue worker; never throws: every failure becomes the code.
  virtual std::shared_ptr<ExecutionQueueItems::MigrateRedisCacheResult> MigrateInternal(
      const DedupeCacheMigrationWorkDescriptor& descriptor);
  // The direct Redis-to-Redis migration; throws on failure.
  void MigrateDedupeCache(const DedupeCacheMigrationWorkDescriptor& descriptor, uint64_t batchCapacity);
  // Appends the pairs whose key is not 16 zero bytes and whose id is not the
  // empty id; recordIds holds at least one entry per key.
  static void CollectFoundRecords(const std::vector<QorDataStructs::Md5Key>& keys,
                                  const std::vector<QorDataStructs::QorRecordId>& recordIds,
                                  std::vector<QorDataStructs::Md5Key>& foundKeys,
                                  std::vector<QorDataStructs::QorRecordId>& foundRecordIds);

  // The settings every Redis connection of this service uses.
  const Redis::ClientSettings& GetClientSettings() const { return clientSettings_; }

 private:
  using Queue =
      QorMisc::ExecutionQueue<ExecutionQueueItems::MigrateRedisCache, ExecutionQueueItems::MigrateRedisCacheResult>;

  const QorMisc::ExecutionQueueSize queueSize_;
  const Redis::ClientSettings clientSettings_;
  std::unique_ptr<Queue> queue_;
};

}  // namespace QorCore
