#include "server/compaction/CompactionServiceBase.h"

#include "qor/QorRecordId.h"
#include "qor/QorRecordRawMetadata.h"
#include "qor/StatisticsSnapshot.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/coordination/client/ResourceLockTypes.h"
#include "server/coordination/interinstance/NotifyingDatastoreReadWriteLock.h"
#include "server/datastores/DatastoreCorruptedException.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/datastores/validation/ValidateDatastore.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/simplefiles/registry/FileSystemObject.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace QorCore {

using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordRawMetadata;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

// Datastores up to this size count as small ones in the statistics.
constexpr uint64_t SmallDatastoreSize = 11'184'810;

// Takes the freed bytes off the datastore bytes, but never below 0: the
// counter holds what this instance counted when it committed datastores,
// and the datastore compacted may have been written by another instance (or
// before the statistics file was started), its bytes never counted here. An
// unsigned wrap would report nearly 2^64 bytes stored. Compaction makes the
// only subtractions, so they are serialised here; an addition between the
// read and the subtraction only raises the counter.
void SubtractDatastoreBytes(QorMisc::IStatService& stats, uint64_t bytes) {
  static std::mutex subtracting;
  std::lock_guard lock(subtracting);
  QorMisc::StatisticsSnapshot snapshot;
  stats.GetSnapshot(snapshot);
  const uint64_t counted = snapshot.Counter(QorMisc::StatisticsCounter::DatastoreBytes);
  const uint64_t subtracted = std::min({bytes, counted, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())});
  // Made even for 0 bytes: the call recomputes the average datastore size.
  stats.AddDatastoreBytes(-static_cast<int64_t>(subtracted));
}

void UpdateStatistics(const CompactionServices& services, const QorRemoteCommon::WriteSession& session,
                      uint64_t records, uint64_t bytes, bool deleted) {
  QorMisc::IStatService* stats = services.Stats;
  if (stats == nullptr) return;
  if (deleted) stats->AddDatastoresDeleted(1);
  stats->AddCompactedRecords(records);
  stats->AddCompactedBytes(bytes);
  SubtractDatastoreBytes(*stats, bytes);
  if (deleted && bytes <= SmallDatastoreSize) stats->AddSmallDatastoresDeleted(1);
  stats->GetWriteSessionStatService()->UpdateWriteSessionStatsContainer(
      QorMisc::ToBoostUuid(session.Id),
      [records, bytes](QorMisc::IWriteSessionStatService::WriteSessionStatsContainer& container) {
        container.Stats.RecordsRemoved += records;
        container.Stats.BytesFreed += bytes;
      });
}

// After a failed compaction the files may be half rewritten (the next open
// finishes or discards the rewrite), and an erase or a deletion whose answer
// was lost may have taken effect: metadata cached before must not be
// trusted, nor anything kept open on its strength. With several instances
// too: the cache still answers whether a matched record exists, and this
// instance's own finished notice leaves the cache to this step.
void DropCachedMetadata(const CompactionServices& services, uint64_t id) {
  try {
    services.MetadataCache.Remove(id);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Failed to drop the cached metadata of datastore %s", id);
  }
}

// The row left the registry before the deletion, so that a crash inside it
// never leaves a row for a deleted datastore. A deletion that failed may
// have left the datastore whole, its keys still in the dedupe cache: a hit
// on one references a record again, and the datastore lives on without a
// row, out of the integrity check's sight for good. So the row comes back
// unless the datastore is found gone (the deletion took effect all the
// same). Never throws: the deletion's own failure is what the caller hears.
void RelistAfterFailedDeletion(const CompactionServices& services, uint64_t id,
                               const QorRemoteCommon::WriteSession& session, const FileSystemObject& listed) {
  try {
    bool gone = false;
    try {
      services.Datastores.OpenProtectedDatastore(id, session)->ReadFullMetadata();
    } catch (const QorMisc::QorException& e) {
      gone = e.GetErrorCode() == QorDataStructs::QorDatastoreDoesNotExist;
    } catch (...) {
      // A failed look leaves the datastore possibly there.
    }
    if (!gone) services.Registry.AddObject(listed);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Failed to list datastore %s again after its deletion failed", id);
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "Failed to list datastore %s again after its deletion failed", id);
  }
}

}  // namespace

CompactionServiceBase::CompactionServiceBase(const CompactionServices& services)
    : compaction_(services),
      checkDatastoresAfterCompaction_(services.Configuration.GetConfiguration()->GetCheckDatastoresAfterCompaction()) {}

void CompactionServiceBase::CompactOrEvenDeleteDatastore(const uint64_t& datastoreId,
                                                         std::vector<ErasedRecord>& erasedKeys,
                                                         bool& notFound, uint32_t& outcome,
                                                         const QorRemoteCommon::WriteSession& session,
                                                         uint64_t& errorCode) {
  notFound = false;
  errorCode = 0;
  const uint64_t id = datastoreId;
  const CompactionServices& services = compaction_;
  bool unlocking = false;
  bool singleInstance = false;
  // The keys of this call go back only once their records are gone: a
  // failure before that leaves the records, still findable through them.
  const size_t keysBefore = erasedKeys.size();
  bool recordsGone = false;
  try {
    QorResourceLock::NotifyingDatastoreReadWriteLock lock(services.Locks, id, QorResourceLock::Requester::Compaction,
                                                          services.Peers);
    lock.lock();
    try {
      singleInstance = services.Configuration.GetConfiguration()->GetRunningInSingleInstanceMode();
      IDatastoreMetadataCache& cache = services.MetadataCache;
      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata;
      if (singleInstance) metadata = cache.Get(id);

      std::unique_ptr<IMutableDatastore> datastore;
      try {
        if (metadata) {
          // A private copy: the erase rewrites the metadata it was opened
          // with, which readers of the cached object must not see change
          // under them; the cache then gets a new object.
          metadata = std::make_shared<QorDataStructs::DatastoreMetadata>(*metadata);
          datastore = services.Datastores.OpenMutableDatastore(metadata, session);
        } else {
          datastore = services.Datastores.OpenMutableDatastore(id, session);
          metadata = datastore->GetMetadata();
        }
      } catch (const DatastoreException& e) {
        if (e.GetErrorCode() != QorDataStructs::QorDatastoreDoesNotExist) throw;
        // A datastore may open without its storage being touched (cloud
        // blobs), so the metadata read can be what finds it gone: the opened
        // object must not be taken for a datastore to compact.
        datastore.reset();
        QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                "In lock: Datastore %llu has not been found, hopefully it was deleted by another QOR instance", id);
        outcome = CompactionDatastoreNotFound;
        notFound = true;
      }

      if (datastore && metadata->Header.IsZombie()) {
        // A zombie's counts missed changes that could not be applied: a count
        // of 0 there proves nothing, so none of its records is erased.
        const auto zombieError =
            static_cast<QorDataStructs::QorErrorCodes>(static_cast<uint64_t>(metadata->Header.ZombieErrorCode));
        QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                "In lock: Datastore %s is zombie because of error %d. Will not compact it.", id, zombieError);
        outcome = CompactionNothingToErase;
      } else if (datastore) {
        std::vector<QorRecordId> eraseList;
        const auto datastoreIdBytes = QorDataStructs::QorDatastoreId::FromUInt64(id);
        for (const auto& [index, holder] : metadata->RecordsStored) {
          const QorRecordRawMetadata& entry = holder.Get<QorRecordRawMetadata>();
          const int32_t references = entry.RefCount;
          if (references > 0) continue;
          const QorRecordId recordId = QorRecordId::ForDatastore(datastoreIdBytes, index);
          eraseList.push_back(recordId);
          erasedKeys.push_back({entry.Key, recordId});
          if (references < 0) {
            QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
                    "Compaction In lock: Record %llu in DS %s has negative ref count %lld", recordId.Record, id,
                    static_cast<int64_t>(references));
          }
        }

        if (eraseList.size() == metadata->RecordsStored.GetCount()) {
          const uint64_t size = datastore->GetSize();
          const FileSystemObject listed(std::to_string(id), 0, FileSystemObjectType::Datastore);
          services.Registry.RemoveObject(listed);
          try {
            datastore->Delete();
          } catch (...) {
            RelistAfterFailedDeletion(services, id, session, listed);
            throw;
          }
          recordsGone = true;
          datastore.reset();
          cache.Remove(id);
          outcome = CompactionDatastoreDeleted;
          QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "In lock: Datastore %llu has been deleted", id);
          UpdateStatistics(services, session, eraseList.size(), size, true);
        } else if (eraseList.empty()) {
          outcome = CompactionNothingToErase;
        } else {
          const uint64_t before = datastore->GetSize();
          auto compacted = datastore->EraseRecords(eraseList);
          recordsGone = true;
          const uint64_t after = datastore->GetSize();
          const uint64_t freed = before > after ? before - after : 0;
          UpdateStatistics(services, session, eraseList.size(), freed, false);
          if (checkDatastoresAfterCompaction_) {
            try {
              ValidateDatastore(*datastore, session, services.Compressor);
            } catch (const DatastoreCorruptedException& e) {
              // The erase stands: the records it kept are what they were.
              QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                                "Datastore corruption detected!");
            }
          }
          outcome = CompactionRecordsErased;
          cache.Remove(id);
          cache.Put(id, compacted);
        }
      }
    } catch (...) {
      const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
      if (failure.Exception != nullptr) {
        QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, *failure.Exception,
                          "Datastore %s compaction failed", id);
      } else {
        QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error, "Datastore %s compaction failed", id);
      }
      outcome = CompactionFailed;
      errorCode = failure.Code;
      if (!recordsGone) erasedKeys.erase(erasedKeys.begin() + static_cast<std::ptrdiff_t>(keysBefore), erasedKeys.end());
    }
    if (outcome == CompactionFailed) DropCachedMetadata(services, id);

    unlocking = true;
    lock.SetReason(outcome);
    lock.unlock();
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    if (unlocking) {
      if (failure.Exception != nullptr) {
        QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, *failure.Exception,
                          "Failed to unlock datastore %s after compaction", id);
      } else {
        QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
                "Failed to unlock datastore %s after compaction", id);
      }
    } else {
      if (failure.Exception != nullptr) {
        QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, *failure.Exception,
                          "Datastore %s compaction failed with resource locking error", id);
      } else {
        QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
                "Datastore %s compaction failed with unknown resource locking error", id);
      }
      errorCode = failure.Code;
    }
  }
}

}  // namespace QorCore
