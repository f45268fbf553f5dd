/*
 * Moves the keys of a Redis cache from one set of instances to another. A request waits in a queue
 * while its caller blocks; a worker checks the instance lists, runs the migration and turns a
 * failure into a result code. The migration is a producer and a consumer thread joined by a
 * bounded collection: one scans the source, the other sends each batch on to the destination.
 * Whichever thread fails closes the collection, so that the other does not wait forever.
 */
#include "plugins/common/DedupeCacheMigrationServiceBase.h"

#include "server/datastores/collections/BlockingCollection.h"
#include "server/foundation/concurrency/ThreadGroup.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/redis/RedisCluster.h"

#include <exception>
#include <utility>

namespace QorCore {

using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

constexpr const char* kMigrationInternalName = "QorCore::DedupeCacheMigrationServiceBase::MigrateInternal";
constexpr const char* kMigrationReaderName = "QorCore::DedupeCacheMigrationServiceBase::MigrateDedupeCache::KeyReader";
constexpr const char* kMigrationMoverName = "QorCore::DedupeCacheMigrationServiceBase::MigrateDedupeCache::KeyMover";

// Writes nothing while no log writer is attached or the severity is switched off, so callers need
// no check of their own.
void MigrationLog(LogService service, const char* functionName, LogSeverity severity, const std::string& text) {
  if (auto* log = QorLogger::LogWriter::GetInstance(); log != nullptr && log->IsEnabled(severity)) {
    log->Write(service, functionName, severity, text);
  }
}

// With a null error only the fixed message is written. Unlike MigrationLog, this does not ask
// whether the severity is enabled.
void MigrationLogFailure(const std::exception* error) {
  auto* log = QorLogger::LogWriter::GetInstance();
  if (log == nullptr) return;
  if (error != nullptr) {
    log->WriteException(LogService::DedupeCacheMigrationService, kMigrationInternalName, LogSeverity::Error,
                        "MigrateInternal failed", *error);
  } else {
    log->Write(LogService::DedupeCacheMigrationService, kMigrationInternalName, LogSeverity::Error,
               "MigrateInternal failed");
  }
}

}  // namespace

DedupeCacheMigrationServiceBase::DedupeCacheMigrationServiceBase(const QorMisc::ExecutionQueueSize& queueSize,
                                                                 const Redis::ClientSettings& clientSettings)
    : queueSize_(queueSize),
      clientSettings_(clientSettings),
      queue_(std::make_unique<Queue>(queueSize.Size, static_cast<QorMisc::ExecutionQueueType>(queueSize.QueueType))) {}

DedupeCacheMigrationServiceBase::~DedupeCacheMigrationServiceBase() {
  // Migrations already accepted run to their end first.
  queue_.reset();
}

std::shared_ptr<ExecutionQueueItems::MigrateRedisCacheResult> DedupeCacheMigrationServiceBase::Migrate(
    std::shared_ptr<ExecutionQueueItems::MigrateRedisCache> item) {
  // The callback runs on a queue worker while the caller waits here. A call made from the queue's
  // only worker would therefore wait for itself.
  return queue_->PushAndWait(std::move(item), [this](const ExecutionQueueItems::MigrateRedisCache& request) {
    return MigrateInternal(request.Descriptor);
  });
}

std::shared_ptr<ExecutionQueueItems::MigrateRedisCacheResult> DedupeCacheMigrationServiceBase::MigrateInternal(
    const DedupeCacheMigrationWorkDescriptor& descriptor) {
  QorDataStructs::QorErrorCodes code = QorDataStructs::QorNoError;
  try {
    // Thrown inside the try block, so an empty list ends as a result code like any other failure
    // and does not reach the caller as an exception.
    if (descriptor.ExistingInstances.empty()) {
      throw QorMisc::InvalidOperationException("Empty existing redis instances list",
                                               QorDataStructs::QorNoRedisInstances);
    }
    if (descriptor.NewInstances.empty()) {
      throw QorMisc::InvalidOperationException("Empty new redis instances list", QorDataStructs::QorNoRedisInstances);
    }
    MigrateDedupeCache(descriptor, BatchCapacity);
  } catch (...) {
    // Classifying and logging both stay inside the handler, because they work on the exception
    // being handled.
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    code = failure.Code;
    MigrationLogFailure(failure.Exception);
  }
  return std::make_shared<ExecutionQueueItems::MigrateRedisCacheResult>(code);
}

void DedupeCacheMigrationServiceBase::MigrateDedupeCache(const DedupeCacheMigrationWorkDescriptor& descriptor,
                                                         uint64_t batchCapacity) {
  // Both lists are checked before anything is connected.
  auto source = std::make_unique<RedisCache::RedisCluster>(descriptor.ExistingInstances, clientSettings_);
  auto destination = std::make_unique<RedisCache::RedisCluster>(descriptor.NewInstances, clientSettings_);
  source->Connect();
  destination->Connect();

  // Once batchCapacity batches are waiting, Add blocks, so the reader cannot run far ahead of the
  // mover and fill memory with keys. The clusters and this collection are declared before the
  // thread group because both threads use them by reference; they must outlive the threads.
  QorMisc::BlockingCollection<KeyBatch> batches(batchCapacity);
  QorMisc::Concurrency::ThreadGroup threads;
  threads.CreateThread([&source, &batches] {
    MigrationLog(LogService::Unspecified, kMigrationReaderName, LogSeverity::Debug,
                 "Reading dedupe keysfrom existing cluster");
    try {
      auto scan = source->BeginScan();
      while (!RedisCache::RedisCluster::IsScanFinished(scan)) {
        std::vector<std::vector<Md5Key>> keys;
        RedisCache::RedisCluster::Scan(scan, keys, ScanCount);
        for (size_t i = 0; i < keys.size(); ++i) {
          // The keys at index i came from the instance at scan[i]. Its context travels with them
          // because MIGRATE has to be sent to the instance that holds the keys. A SCAN step may
          // return no keys before the scan is finished, so an empty list is skipped and does not
          // end the loop.
          if (!keys[i].empty()) batches.Add(KeyBatch{std::move(keys[i]), scan[i].Context});
        }
      }
      // Without this the mover would wait in Take forever after the last batch.
      batches.CompleteAdding();
      MigrationLog(LogService::Unspecified, kMigrationReaderName, LogSeverity::Debug,
                   "Finished reading dedupe keys and records from existing cluster");
    } catch (const QorMisc::BlockingCollectionAddingCompletedException&) {
      // Only the mover's failure completes adding before this thread does:
      // that failure is the migration's, and reading on would be in vain.
    } catch (...) {
      // The mover stops waiting once the batches posted are moved.
      batches.CompleteAdding();
      throw;
    }
  });
  threads.CreateThread([&destination, &batches] {
    MigrationLog(LogService::Unspecified, kMigrationMoverName, LogSeverity::Debug, "Migrating dedupe keys");
    try {
      for (;;) {
        KeyBatch batch;
        try {
          // Only Take stands in the inner try block. Its completed exception is the normal end of
          // the thread, while a failure of the Migrate call below goes to the outer handler.
          batches.Take(batch);
        } catch (const QorMisc::BlockingCollectionCompletedException&) {
          return;
        }
        destination->Migrate(batch.Keys, batch.Context);
      }
    } catch (...) {
      // A reader blocked in Add, or adding next, fails instead of waiting.
      batches.CompleteAdding();
      // Rethrown so that the failure leaves the thread and can be reported after the join; closing
      // the collection alone would look like a normal end.
      throw;
    }
  });
  // Returns only when both threads have ended, which is why each failure path above has to release
  // the other thread first.
  threads.JoinAll(true);
}

// Filters two lists that belong together by index and keeps the outputs aligned in the same way.
// Entries already in the outputs stay in front of the new ones.
void DedupeCacheMigrationServiceBase::CollectFoundRecords(const std::vector<Md5Key>& keys,
                                                          const std::vector<QorRecordId>& recordIds,
                                                          std::vector<Md5Key>& foundKeys,
                                                          std::vector<QorRecordId>& foundRecordIds) {
  // Room for the case that all keys are found, on top of what the output already holds.
  foundKeys.reserve(foundKeys.size() + keys.size());
  foundRecordIds.reserve(foundRecordIds.size() + keys.size());
  const Md5Key zero{};
  for (size_t i = 0; i < keys.size(); ++i) {
    // Either mark is enough to drop the pair. With keys {a, zero, b} and ids {1, 5, empty}, only a
    // with 1 is appended.
    if (keys[i] == zero || recordIds[i] == QorDataStructs::gEmptyRecordId) continue;
    foundKeys.push_back(keys[i]);
    foundRecordIds.push_back(recordIds[i]);
  }
}

}  // namespace QorCore
