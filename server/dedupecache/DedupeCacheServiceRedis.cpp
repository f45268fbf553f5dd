#include "server/dedupecache/DedupeCacheServiceRedis.h"

#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/RandomUuid.h"
#include "server/redis/IDedupeCacheClientFactory.h"
#include "server/redis/RedisOperationException.h"

#include <exception>
#include <utility>

namespace QorCore {

using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;

namespace {

constexpr const char* kRedisServiceFunction = "QorCore::DedupeCacheServiceRedis::DoWithDedupeClient";
constexpr int kRedisServiceAttempts = 5;

const QorMisc::ExecutionQueueSize& RedisServiceQueueSize(const QorMisc::ExecutionQueueSize& queueSize) {
  // A pool without clients would keep every borrower waiting for ever.
  if (queueSize.Size == 0) {
    throw QorMisc::InvalidOperationException("The DedupeCache queue of the redis dedupe cache needs a size above 0",
                                             QorDataStructs::QorInvalidParameter);
  }
  return queueSize;
}

}  // namespace

DedupeCacheServiceRedis::DedupeCacheServiceRedis(const QorMisc::ExecutionQueueSize& queueSize,
                                                 const RedisDedupeCacheServices& services)
    : DedupeCacheServiceBase(RedisServiceQueueSize(queueSize), services.Records),
      clients_(services.Clients),
      poolSize_(queueSize.Size),
      pool_(queueSize.Size) {
  RecreateClientPool(poolSize_);
}

DedupeCacheServiceRedis::~DedupeCacheServiceRedis() {
  // Items still running borrow clients: none may run once the pool goes.
  StopQueue();
  pool_.CompleteAdding();
}

void DedupeCacheServiceRedis::RecreateClientPool(uint32_t count) {
  std::vector<ClientPointer> clients;
  clients.reserve(count);
  for (uint32_t i = 0; i < count; ++i) clients.push_back(clients_.Create());
  const boost::uuids::uuid newId = QorMisc::NewRandomUuid();
  // Every client is back in the pool: the constructor runs before any
  // borrower, and a refill holds the exclusive hold.
  const uint64_t present = pool_.Count();
  for (uint64_t i = 0; i < present; ++i) {
    ClientPointer old;
    pool_.Take(old);
  }
  for (auto& client : clients) pool_.Add(client);
  poolId_ = newId;
}

void DedupeCacheServiceRedis::ReturnClient(const ClientPointer& client) {
  try {
    pool_.Add(client);
  } catch (const QorMisc::QorException&) {
    // Completed: the service is going away and drops its clients.
  }
}

boost::uuids::uuid DedupeCacheServiceRedis::GetPoolId() {
  auto guard = poolLock_.LockShared();
  return poolId_;
}

bool DedupeCacheServiceRedis::RefillFailedLately(uint64_t failedRefillsSeen) const {
  return failedRefills_ != failedRefillsSeen || std::chrono::steady_clock::now() < refillsPausedUntil_;
}

void DedupeCacheServiceRedis::ThrowRefillFailedLately() {
  throw RedisCache::RedisOperationException(QorDataStructs::QorRedisNotConnectedExceptionCode,
                                            "The dedupe cache clients could not be made again a moment ago");
}

void DedupeCacheServiceRedis::RefillClientPool() {
  const auto start = std::chrono::steady_clock::now();
  try {
    RecreateClientPool(poolSize_);
  } catch (...) {
    // A refused password or a missing instance costs a refill the whole
    // give-up time: as long again, the instances are taken as down.
    const auto end = std::chrono::steady_clock::now();
    refillsPausedUntil_ = end + (end - start);
    ++failedRefills_;
    throw;
  }
}

void DedupeCacheServiceRedis::DoWithDedupeClient(const std::function<void(ClientPointer&)>& work) {
  auto guard = std::make_unique<ReadWriteLock::ReadGuard>(poolLock_.LockShared());
  boost::uuids::uuid idSeen = poolId_;
  const uint64_t failedRefillsSeen = failedRefills_;
  int attemptsLeft = kRedisServiceAttempts;
  for (;;) {
    --attemptsLeft;
    ClientPointer client;
    pool_.Take(client);
    bool returned = false;
    try {
      work(client);
      pool_.Add(client);
      returned = true;
      return;
    } catch (const std::exception& error) {
      if (!returned) ReturnClient(client);
      client.reset();
      // An instance that its connections gave up on: the outage is logged
      // once, and neither another try nor a new pool would find it now.
      if (IsOutage(error)) throw;
      if (auto* log = QorLogger::LogWriter::GetInstance(); log != nullptr) {
        log->WriteException(QorLogger::LogService::DedupeCacheService, kRedisServiceFunction,
                            QorLogger::LogSeverity::Error, "", error);
      }
      if (attemptsLeft == 0) throw;
      // A refill that failed since this call began would fail again: a
      // caller that tried it anyway would wait its whole give-up time, one
      // after another, while writes could go on without the cache.
      if (poolId_ == idSeen && RefillFailedLately(failedRefillsSeen)) ThrowRefillFailedLately();
      auto writeGuard = poolLock_.UpgradeToWrite(*guard);
      if (poolId_ == idSeen) {
        if (RefillFailedLately(failedRefillsSeen)) ThrowRefillFailedLately();
        RefillClientPool();
        idSeen = poolId_;
      }
      guard = poolLock_.DowngradeToRead(*writeGuard);
    } catch (...) {
      if (auto* log = QorLogger::LogWriter::GetInstance(); log != nullptr) {
        log->Write(QorLogger::LogService::DedupeCacheService, kRedisServiceFunction, QorLogger::LogSeverity::Error,
                   "Caught unidentified exception.");
      }
      if (!returned) ReturnClient(client);
      throw;
    }
  }
}

void DedupeCacheServiceRedis::Get(const std::vector<Md5Key>& keys, std::vector<QorRecordId>& results) {
  DoWithDedupeClient([&keys, &results](ClientPointer& client) {
    const ClientPointer borrowed = client;
    // A failed attempt may have filled entries; every attempt starts empty.
    results.assign(keys.size(), QorDataStructs::gEmptyRecordId);
    borrowed->Get(keys, results);
  });
}

void DedupeCacheServiceRedis::InsertOrReplace(const std::vector<Md5Key>& keys,
                                              const std::vector<QorRecordId>& recordIds) {
  DoWithDedupeClient([&keys, &recordIds](ClientPointer& client) {
    const ClientPointer borrowed = client;
    borrowed->InsertOrReplace(keys, recordIds);
  });
}

void DedupeCacheServiceRedis::Delete(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& recordIds) {
  DoWithDedupeClient([&keys, &recordIds](ClientPointer& client) {
    const ClientPointer borrowed = client;
    std::vector<QorRecordId> stored;
    borrowed->Get(keys, stored);
    std::vector<Md5Key> owned;
    owned.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      if (stored[i] == recordIds[i]) owned.push_back(keys[i]);
    }
    borrowed->Delete(owned);
  });
}

bool DedupeCacheServiceRedis::IsOutage(const std::exception& error) {
  const auto* qorError = dynamic_cast<const QorMisc::QorException*>(&error);
  return qorError != nullptr && qorError->GetErrorCode() == QorDataStructs::QorRedisNotConnectedExceptionCode;
}

bool DedupeCacheServiceRedis::IsCacheUnavailableError(const std::shared_ptr<QorMisc::QorException>& error) {
  if (!error) return false;
  const uint64_t code = error->GetErrorCode();
  return code > QorDataStructs::QorRedisStart && code < QorDataStructs::QorRedisEnd;
}

QorDataStructs::DedupeCacheProperties DedupeCacheServiceRedis::GetDedupeCacheProperties() { return {}; }

void DedupeCacheServiceRedis::StartResizingDedupeCache(uint64_t) {
  throw QorMisc::InvalidOperationException("Redis does not support resizing");
}

DedupeCacheServiceRedis::ResizeProgress DedupeCacheServiceRedis::GetResizeDedupeCacheProgress() {
  throw QorMisc::InvalidOperationException("Redis does not support resizing");
}

}  // namespace QorCore
