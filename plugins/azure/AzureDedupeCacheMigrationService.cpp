/*
 * Moves the dedupe cache either straight from Redis to Redis or through a block blob, depending on
 * the descriptor's type and skip flags. Both blob steps have the same shape: one thread reads
 * pairs into a bounded queue, and others empty it into the target, four for the upload and one for
 * Redis. Closing the queue signals both the normal end and a failure on either side, so no thread
 * stays waiting. Persist commits its block list last and restore deletes the blob last, each after
 * its threads have joined.
 */
#include "plugins/azure/AzureDedupeCacheMigrationService.h"

#include "plugins/azure/AzureDedupeCacheMigrationWorkDescriptor.h"
#include "plugins/azure/BlockId.h"
#include "plugins/azure/PersistedDedupeCacheBlock.h"
#include "plugins/azure/PersistedDedupeCacheHeader.h"
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "server/config/IStorageAccountProvider.h"
#include "server/datastores/collections/BlockingCollection.h"
#include "server/foundation/concurrency/ThreadGroup.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/RandomUuid.h"
#include "server/foundation/util/Utf16Text.h"
#include "server/redis/RedisCluster.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace QorAzure {

using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

// The two lists run in parallel: RecordIds[i] is the record of Keys[i], so both must keep the same
// length.
struct MigrationBatch {
  std::vector<Md5Key> Keys;
  std::vector<QorRecordId> RecordIds;
};

// Where one data block of a persisted blob sits and how many pairs it holds.
struct StoredBlock {
  uint64_t Offset = 0;
  uint64_t Pairs = 0;
};

[[noreturn]] void ThrowCorrupted() {
  throw QorMisc::InvalidOperationException("Blob containg dedupe cache is corrupted",
                                           QorDataStructs::QorPersistedDedupeCacheCorrupted);
}

// Tests before adding, as unsigned arithmetic would wrap silently: with sum at UINT64_MAX - 5 a
// value of 6 is refused and sum stays as it was, while 5 still fits.
bool AddWithoutOverflow(uint64_t& sum, uint64_t value) {
  if (sum > UINT64_MAX - value) return false;
  sum += value;
  return true;
}

// The data blocks of the blob, checked against its header before anything is
// stored: the block list and the header come from storage and are trusted
// only as far as they agree.
std::vector<StoredBlock> ReadBlockPlan(const QorAzureStorage::BlobClient& client, const std::string& name) {
  const auto blocks = client.GetBlockList(AzureDedupeCacheMigrationService::ContainerName, name,
                                          QorAzureStorage::BlockListFilter::Committed);
  // The emptiness test has to come first: it guards blocks[0] here and the size() - 1 below, which
  // would wrap to a huge reserve.
  if (blocks.empty() || blocks[0].Size != PersistedDedupeCacheHeader::Size) ThrowCorrupted();
  PersistedDedupeCacheHeader::Bytes headerBytes{};
  client.DownloadRange(AzureDedupeCacheMigrationService::ContainerName, name, 0, headerBytes);
  const auto header = PersistedDedupeCacheHeader::Decode(headerBytes);
  if (!header) ThrowCorrupted();

  std::vector<StoredBlock> plan;
  plan.reserve(blocks.size() - 1);
  // A blob's content follows its block list order, so running sums of the sizes give each block's
  // place. Blocks of 16, 48 and 24 bytes give the plan {16, 2}, {64, 1}, and the header must then
  // say 3 pairs.
  uint64_t offset = PersistedDedupeCacheHeader::Size;
  uint64_t pairs = 0;
  for (size_t i = 1; i < blocks.size(); ++i) {
    const auto count = PersistedDedupeCacheBlock::PairCount(blocks[i].Size);
    if (!count) ThrowCorrupted();
    plan.push_back(StoredBlock{offset, *count});
    if (!AddWithoutOverflow(offset, blocks[i].Size) || !AddWithoutOverflow(pairs, *count)) ThrowCorrupted();
  }
  // A blob with the header alone gives an empty plan and passes when the header says 0 pairs,
  // which is what persisting an empty cache leaves.
  if (pairs != header->TotalPairs) ThrowCorrupted();
  return plan;
}

}  // namespace

AzureDedupeCacheMigrationService::AzureDedupeCacheMigrationService(const QorMisc::ExecutionQueueSize& queueSize,
                                                                   QorCore::IStorageAccountProvider& accounts,
                                                                   const Redis::ClientSettings& clientSettings)
    : DedupeCacheMigrationServiceBase(queueSize, clientSettings), accounts_(accounts) {}

std::string AzureDedupeCacheMigrationService::NewBlobName() {
  return boost::uuids::to_string(QorMisc::NewRandomUuid());
}

std::shared_ptr<QorCore::ExecutionQueueItems::MigrateRedisCacheResult>
AzureDedupeCacheMigrationService::MigrateInternal(const QorCore::DedupeCacheMigrationWorkDescriptor& descriptor) {
  const auto* cloud = dynamic_cast<const AzureDedupeCacheMigrationWorkDescriptor*>(&descriptor);
  // The server's own request carries only the two lists: it names no blob
  // step, so it gets the direct migration rather than a failure.
  if (cloud == nullptr) return DedupeCacheMigrationServiceBase::MigrateInternal(descriptor);

  QorDataStructs::QorErrorCodes code = QorDataStructs::QorNoError;
  try {
    MigrateThroughBlob(*cloud);
  } catch (...) {
    // Looks at the exception being handled, so it has to be called inside this handler. Exception
    // may be null, and then only the plain line is logged.
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    code = failure.Code;
    if (failure.Exception != nullptr) {
      QOR_LOG_EXCEPTION(LogService::DedupeCacheMigrationService, LogSeverity::Error, *failure.Exception,
                        "MigrateInternal failed");
    } else {
      QOR_LOG(LogService::DedupeCacheMigrationService, LogSeverity::Error, "MigrateInternal failed");
    }
  }
  return std::make_shared<QorCore::ExecutionQueueItems::MigrateRedisCacheResult>(code);
}

void AzureDedupeCacheMigrationService::MigrateThroughBlob(const AzureDedupeCacheMigrationWorkDescriptor& descriptor) {
  if (descriptor.ExistingInstances.empty() && !descriptor.SkipPersist) {
    throw QorMisc::InvalidOperationException("Empty existing redis instances list",
                                             QorDataStructs::QorNoRedisInstances);
  }
  if (descriptor.NewInstances.empty() && !descriptor.SkipRestore) {
    throw QorMisc::InvalidOperationException("Empty new redis instances list", QorDataStructs::QorNoRedisInstances);
  }
  // With both steps wanted the keys go directly and no blob is made. Past this point at least one
  // step is skipped, so at most one of the two calls at the end runs.
  if (!descriptor.SkipPersist && !descriptor.SkipRestore) {
    MigrateDedupeCache(descriptor, BatchCapacity);
    return;
  }

  const std::string name = descriptor.BlobName.empty() ? NewBlobName() : QorMisc::Utf16ToUtf8(descriptor.BlobName);
  const QorAzureStorage::BlobClient client(
      std::make_shared<const QorAzureStorage::StorageAccount>(
          QorAzureStorage::StorageAccount::Parse(accounts_.GetMiscStorageAccount().ConnectionString)),
      std::make_shared<QorAzureStorage::CurlHttpTransport>());
  client.CreateContainer(ContainerName);

  if (!descriptor.SkipPersist) PersistDedupeCacheToBlob(descriptor, WriterCount, BatchCapacity, client, name);
  if (!descriptor.SkipRestore) RestoreDedupeCacheFromBlob(descriptor, BatchCapacity, client, name);
}

void AzureDedupeCacheMigrationService::PersistDedupeCacheToBlob(
    const AzureDedupeCacheMigrationWorkDescriptor& descriptor, uint64_t writerCount, uint64_t capacity,
    const QorAzureStorage::BlobClient& client, const std::string& name) {
  RedisCache::RedisCluster cluster(descriptor.ExistingInstances, GetClientSettings());
  cluster.Connect();

  QorMisc::BlockingCollection<MigrationBatch> batches(capacity);
  // Shared by the writers: nextBlock gives each block an id of its own, totalPairs grows to the
  // header's total, and committed, under its mutex, collects the uploaded ids.
  std::atomic<uint64_t> nextBlock{0};
  std::atomic<uint64_t> totalPairs{0};
  std::vector<QorAzureStorage::BlockListItem> committed;
  std::mutex committedMutex;

  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Entire dedupe cache will be persisted to block blob %s",
          name.c_str());

  QorMisc::Concurrency::ThreadGroup threads;
  threads.CreateThread([&cluster, &batches] {
    QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Reading dedupe keys and records from existing cluster");
    try {
      auto scan = cluster.BeginScan();
      while (!RedisCache::RedisCluster::IsScanFinished(scan)) {
        std::vector<std::vector<Md5Key>> perInstance;
        RedisCache::RedisCluster::Scan(scan, perInstance, ScanCount);
        std::vector<Md5Key> keys;
        for (auto& instanceKeys : perInstance) keys.insert(keys.end(), instanceKeys.begin(), instanceKeys.end());
        // Redis may answer a SCAN step with no keys before the scan is over, so an empty round
        // moves on instead of ending the loop.
        if (keys.empty()) continue;
        std::vector<QorRecordId> recordIds(keys.size());
        cluster.Get(keys, recordIds);
        MigrationBatch batch;
        CollectFoundRecords(keys, recordIds, batch.Keys, batch.RecordIds);
        if (!batch.Keys.empty()) batches.Add(batch);
      }
      // Writers still drain the batches already queued; only then does Take throw the completed
      // exception that ends them.
      batches.CompleteAdding();
      QOR_LOG(LogService::Unspecified, LogSeverity::Debug,
              "Finished reading dedupe keys and records from existing cluster");
    } catch (...) {
      // Without this the writers would wait in Take forever and the join would not return.
      batches.CompleteAdding();
      throw;
    }
  });
  for (uint64_t i = 0; i < writerCount; ++i) {
    threads.CreateThread([&] {
      QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Writing dedupe keys to blob");
      try {
        for (;;) {
          MigrationBatch batch;
          try {
            batches.Take(batch);
          } catch (const QorMisc::BlockingCollectionCompletedException&) {
            return;
          }
          const auto bytes = PersistedDedupeCacheBlock::Encode(batch.Keys, batch.RecordIds);
          const std::string id = BlockIdFromNumber(nextBlock.fetch_add(1));
          client.PutBlock(ContainerName, name, id, bytes);
          {
            std::lock_guard lock(committedMutex);
            // Listed only after the upload succeeded, as committing a list fails on an id that was
            // never uploaded. Finishing order may differ from number order, which does not matter
            // because each block holds complete pairs.
            committed.push_back({id, QorAzureStorage::BlockMode::Latest});
          }
          totalPairs.fetch_add(batch.Keys.size());
        }
      } catch (...) {
        // The reader's next Add fails instead of waiting for room.
        batches.CompleteAdding();
        throw;
      }
    });
  }
  threads.JoinAll(true);

  // The header's id is the largest, though it is listed first.
  const auto header = PersistedDedupeCacheHeader{totalPairs.load()}.Encode();
  // After three data blocks with numbers 0, 1 and 2 the header takes 3, and the list may read 3,
  // 1, 0, 2. The header goes first since restore reads it at offset 0.
  const std::string headerId = BlockIdFromNumber(nextBlock.fetch_add(1));
  client.PutBlock(ContainerName, name, headerId, header);
  committed.insert(committed.begin(), {headerId, QorAzureStorage::BlockMode::Latest});
  // Until this call the uploaded blocks are not part of any readable blob, so a run that failed
  // earlier has committed nothing.
  client.PutBlockList(ContainerName, name, committed);
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Finished persisting dedupe cache to blob");
}

void AzureDedupeCacheMigrationService::RestoreDedupeCacheFromBlob(
    const AzureDedupeCacheMigrationWorkDescriptor& descriptor, uint64_t capacity,
    const QorAzureStorage::BlobClient& client, const std::string& name) {
  RedisCache::RedisCluster cluster(descriptor.NewInstances, GetClientSettings());
  cluster.Connect();

  if (!client.Exists(ContainerName, name)) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Blob containing dedupe cache %s does not exist", name.c_str()),
        QorDataStructs::QorNoPersistedDedupeCache);
  }
  const auto plan = ReadBlockPlan(client, name);

  QorMisc::BlockingCollection<MigrationBatch> batches(capacity);
  QorMisc::Concurrency::ThreadGroup threads;
  threads.CreateThread([&] {
    try {
      std::vector<uint8_t> keyBytes;
      std::vector<uint8_t> idBytes;
      for (const auto& block : plan) {
        // Pieces bound the memory one batch takes. A block of 300000 pairs is read in pieces
        // starting at 0, 131072 and 262144, the last with 37856 pairs.
        for (uint64_t first = 0; first < block.Pairs; first += RestorePiecePairs) {
          const uint64_t count = std::min(RestorePiecePairs, block.Pairs - first);
          keyBytes.resize(count * PersistedDedupeCacheBlock::KeySize);
          idBytes.resize(count * PersistedDedupeCacheBlock::IdSize);
          client.DownloadRange(ContainerName, name, block.Offset + PersistedDedupeCacheBlock::KeysOffset(first),
                               keyBytes);
          // Keys and ids lie in separate runs inside a block, so each piece takes two reads. Where
          // the ids begin depends on the pairs of the whole block, hence block.Pairs and not
          // count.
          client.DownloadRange(ContainerName, name,
                               block.Offset + PersistedDedupeCacheBlock::IdsOffset(block.Pairs, first), idBytes);
          MigrationBatch batch;
          PersistedDedupeCacheBlock::Decode(keyBytes, idBytes, batch.Keys, batch.RecordIds);
          batches.Add(batch);
        }
      }
      batches.CompleteAdding();
    } catch (...) {
      batches.CompleteAdding();
      throw;
    }
  });
  threads.CreateThread([&] {
    try {
      for (;;) {
        MigrationBatch batch;
        try {
          batches.Take(batch);
        } catch (const QorMisc::BlockingCollectionCompletedException&) {
          return;
        }
        // Replacing lets a restore be repeated: pairs stored by an earlier, failed run are simply
        // written again.
        cluster.InsertOrReplace(batch.Keys, batch.RecordIds);
      }
    } catch (...) {
      batches.CompleteAdding();
      throw;
    }
  });
  threads.JoinAll(true);

  // Stays after the join, since the downloader reads the blob until then and a failed run needs it
  // again.
  client.DeleteBlob(ContainerName, name);
}

}  // namespace QorAzure
