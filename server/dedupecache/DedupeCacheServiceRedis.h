#pragma once
// The dedupe cache service over Redis (UseBuiltInDedupeCache off). Every key
// operation borrows a dedupe cache client (DedupeCache::IDedupeCacheClient,
// one connection to every configured instance) from a fixed pool of N
// clients, N being the size of the DedupeCache queue; clients are used in
// turn and a borrower waits while all are lent out.
//
// A failing client operation is logged (DedupeCacheService, error, the
// exception's type and text only) and tried again, five attempts in all,
// except an outage (31: every instance the operation failed on was given up
// by its connections after their give-up time, and that was logged once),
// which reaches the caller at once, unlogged, with the pool kept.
// Before each retry the whole pool is replaced by N new clients, once for
// all the failures that happen together (a pool id tells a caller whether
// another one replaced the pool already). The new clients are made before
// the old ones go: when one cannot be made, the old clients stay (they
// reconnect on their next command) and the creation error reaches the
// caller; the pool never holds fewer than N clients. A failed refill is
// remembered for as long as it took (a refused password keeps a refill
// trying for the connections' whole give-up time): a failing caller that
// began before it failed, or that fails within that time, does not refill
// but gets an outage (31) at once; later, one caller at a time refills
// again. The fifth failure reaches the caller unchanged. The base then goes on without the cache for
// the codes 20 to 39 (IsCacheUnavailableError), so a Redis outage makes
// writes store their records again instead of failing.
//
// Delete forgets a key only while it still names the erased record: the
// stored ids are read first and only matching keys are deleted. A put of the
// same key between the two steps by another writer can still be deleted;
// that costs one lost dedupe entry, never a wrong one.
//
// Resizing exists only for the built-in cache: StartResizingDedupeCache and
// GetResizeDedupeCacheProgress throw InvalidOperationException "Redis does
// not support resizing" (7); persist and stop do nothing; the properties are
// all zero.
//
// Construction fills the pool; a client that cannot be made fails it with
// that exception (30 when an instance cannot be reached, 37 for no
// instances, 8 for a port out of range or a queue size of 0). The destructor
// stops the queue first, then completes the pool.
//
// Thread safety: the key operations may run on any number of threads; the
// pool is replaced only under the exclusive hold of the pool lock, while no
// client is lent out.

#include "server/dedupecache/DedupeCacheServiceBase.h"
#include "server/datastores/collections/BlockingCollection.h"
#include "server/foundation/concurrency/ReadWriteLock.h"
#include "server/redis/IDedupeCacheClient.h"

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace QorCore {

class DedupeCacheServiceRedis : public DedupeCacheServiceBase {
 public:
  using ClientPointer = std::shared_ptr<DedupeCache::IDedupeCacheClient>;
  using ResizeProgress = QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse;

  // Makes the pool's clients at once (a client that cannot connect fails the
  // construction).
  DedupeCacheServiceRedis(const QorMisc::ExecutionQueueSize& queueSize, const RedisDedupeCacheServices& services);
  ~DedupeCacheServiceRedis() override;

  void PersistDedupeCache() override {}
  void Stop() override {}
  QorDataStructs::DedupeCacheProperties GetDedupeCacheProperties() override;
  void StartResizingDedupeCache(uint64_t newSizeInBytes) override;
  ResizeProgress GetResizeDedupeCacheProgress() override;

  // The id of the pool's present clients: a new one with every refill.
  boost::uuids::uuid GetPoolId();

 protected:
  void Get(const std::vector<QorDataStructs::Md5Key>& keys, std::vector<QorDataStructs::QorRecordId>& results) override;
  void InsertOrReplace(const std::vector<QorDataStructs::Md5Key>& keys,
                       const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  void Delete(const std::vector<QorDataStructs::Md5Key>& keys,
              const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  // Codes 20 to 39: the Redis range without its bounds.
  bool IsCacheUnavailableError(const std::shared_ptr<QorMisc::QorException>& error) override;

  // Runs `work` on a borrowed client with the retries described above.
  void DoWithDedupeClient(const std::function<void(ClientPointer&)>& work);
  // Code 31: the instances are down and the outage was logged.
  static bool IsOutage(const std::exception& error);

 private:
  // Makes `count` new clients, then swaps them for the pool's and draws a new
  // pool id. Runs before the service is in use or under the exclusive hold.
  void RecreateClientPool(uint32_t count);
  // RecreateClientPool under the exclusive hold, remembering a failure.
  void RefillClientPool();
  // Whether a refill failed since `failedRefillsSeen` was read, or so lately
  // that another would fail too. Under any hold of the pool lock.
  bool RefillFailedLately(uint64_t failedRefillsSeen) const;
  [[noreturn]] static void ThrowRefillFailedLately();
  // Back to the pool; a pool completed by the destructor takes nothing.
  void ReturnClient(const ClientPointer& client);

  IDedupeCacheClientFactory& clients_;
  const uint32_t poolSize_;
  QorMisc::BlockingCollection<ClientPointer> pool_;
  boost::uuids::uuid poolId_{};
  // Written under the exclusive hold only.
  uint64_t failedRefills_ = 0;
  std::chrono::steady_clock::time_point refillsPausedUntil_{};
  ReadWriteLock poolLock_;
};

}  // namespace QorCore
