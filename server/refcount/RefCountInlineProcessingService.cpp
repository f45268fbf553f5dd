#include "server/refcount/RefCountInlineProcessingService.h"

#include "qor/QorRecordRawMetadata.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/CloudStorageExceoption.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/stats/IWriteSessionStatService.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/foundation/util/Semaphore.h"
#include "server/refcount/RefCountRules.h"
#include "server/refcount/RefCountTarget.h"
#include "server/workitems/DeleteKeys.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace QorCore {

namespace RefCountItems = ExecutionQueueItems;

using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

// Requester values of the datastore write lock: reference-count changes, and
// the zombie and corrupted-record markings.
constexpr uint32_t kRefCountChangeRequester = 1;
constexpr uint32_t kRefCountMarkingRequester = 2;

constexpr const char* kRefCountChangeInternalName = "QorCore::RefCountInlineProcessingService::ChangeRefCountInternal";
constexpr const char* kRefCountInDatastoreName =
    "QorCore::RefCountInlineProcessingService::ChangeRefCountInDatastoreInternal";

// Counters of one datastore's change, summed before one call per counter.
struct RefCountInlineCounters {
  uint64_t HashCollisions = 0;
  uint64_t ReferencesAdded = 0;
  uint64_t DeduplicatedBytes = 0;
};

// Logs a failure that escaped a datastore item's own handling and returns the
// code its records get. The queue hands callbacks a std::exception only.
QorErrorCodes RefCountInlineUnexpectedFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Fatal,
            "Got exception where it should not appear %s", e.what());
    return QorMisc::StdExceptionToErrorCode(e);
  }
}

QorMisc::IStatService* RefCountInlineStatistics(ServiceContext* services) {
  if (services != nullptr && services->StatService != nullptr) return services->StatService;
  return QorMisc::StatService::GetInstance();
}

void RefCountInlineCountIncrements(ServiceContext* services, const boost::uuids::uuid& sessionId,
                                   const RefCountInlineCounters& counters, bool withCollisions) {
  QorMisc::IStatService* stats = RefCountInlineStatistics(services);
  if (stats == nullptr) return;
  if (withCollisions) stats->AddHashCollisions(counters.HashCollisions);
  stats->AddReferencesAdded(counters.ReferencesAdded);
  stats->AddDeduplicatedBytes(counters.DeduplicatedBytes);
  if (QorMisc::IWriteSessionStatService* sessions = stats->GetWriteSessionStatService(); sessions != nullptr) {
    sessions->UpdateWriteSessionStatsContainer(
        sessionId, [counters, withCollisions](QorMisc::IWriteSessionStatService::WriteSessionStatsContainer& container) {
          if (withCollisions) container.Stats.HashCollisions += counters.HashCollisions;
          container.Stats.ReferencesAdded += counters.ReferencesAdded;
          container.Stats.DeduplicatedBytes += counters.DeduplicatedBytes;
        });
  }
}

// A zombie's counts are not to be trusted or changed: the zombie check throws
// the exception that the datastore work's handler turns into its outcome.
void RefCountInlineRefuseZombie(const QorDataStructs::DatastoreMetadata& metadata, uint64_t datastoreId) {
  if (!metadata.Header.IsZombie()) return;
  const auto zombieError = static_cast<QorErrorCodes>(static_cast<uint64_t>(metadata.Header.ZombieErrorCode));
  QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
          "Datastore %s is zombie because of error %d. Will skip ref count applying for it.", datastoreId, zombieError);
  throw DatastoreException(QorDataStructs::QorDatastoreZombie, "", datastoreId, "");
}

// Calls a datastore-processed callback; its failure is logged and has no
// effect on the outcomes.
void RefCountInlineReportDatastore(const DatastoreProcessedCallback& callback, const QorDatastoreId& datastoreId,
                                   const std::vector<QorRecordId>& recordIds, const std::vector<QorErrorCodes>& errors,
                                   const std::vector<int32_t>& refs) {
  if (!callback) return;
  try {
    callback(datastoreId, recordIds, errors, refs);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Datastore processed callback failed for DS %s", datastoreId.ToUInt64());
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "Datastore processed callback failed for DS %s", datastoreId.ToUInt64());
  }
}

// The code of the exception in flight, logged as the failure of one
// datastore's change. Call only inside a catch block.
QorErrorCodes RefCountInlineDatastoreFailure(uint64_t datastoreId, const boost::uuids::uuid& sessionId) {
  const std::string session = boost::uuids::to_string(sessionId);
  try {
    throw;
  } catch (const QorMisc::QorException& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Failed to update ref count in datastore %s in scope of session %s", datastoreId, session);
    return e.GetErrorCode();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Failed to update ref count in datastore %s in scope of session %s", datastoreId, session);
    return QorDataStructs::QorStdError;
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "Failed to update ref count in datastore %s in scope of session %s", datastoreId, session);
    return QorDataStructs::QorGenericError;
  }
}

// Logs the failure in flight of a compaction-queue operation over the listed
// datastores and returns its code. Call only inside a catch block.
QorErrorCodes RefCountInlineQueueFailure(const char* operation, const std::vector<uint64_t>& datastoreIds) {
  std::string listed;
  for (const uint64_t id : datastoreIds) listed += QorMisc::FormatString("DS %s, ", id);
  try {
    throw;
  } catch (const QorMisc::CloudStorageExceoption& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "%s failed with storage exception result %d.\n%s", operation, e.HttpStatusCode(), listed);
    return QorDataStructs::QorAzureStorageError;
  } catch (const QorMisc::QorException& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "%s failed with QOR exception\n%s", operation, listed);
    return e.GetErrorCode();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "%s failed with STD exception\n%s", operation, listed);
    return QorDataStructs::QorStdError;
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "%s failed with unknown exception\n%s", operation, listed);
    return QorDataStructs::QorGenericError;
  }
}

bool RefCountInlineIsValidMode(int32_t mode) {
  return mode == RefCountInlineProcessingService::cmIncrementWithKeyCheck ||
         mode == RefCountInlineProcessingService::cmIncrement || mode == RefCountInlineProcessingService::cmDecrement;
}

}  // namespace

RefCountInlineProcessingService::RefCountInlineProcessingService(const QorMisc::ExecutionQueueSize& mainQueueSize,
                                                                 const QorMisc::ExecutionQueueSize& datastoreQueueSize,
                                                                 ServiceContext* services)
    : CompactionServiceBase(services),
      _mainQueue(mainQueueSize.Size, static_cast<QorMisc::ExecutionQueueType>(mainQueueSize.QueueType)),
      _datastoreQueue(datastoreQueueSize.Size, static_cast<QorMisc::ExecutionQueueType>(datastoreQueueSize.QueueType)),
      _logDatastoreQueue(datastoreQueueSize.Size,
                         static_cast<QorMisc::ExecutionQueueType>(datastoreQueueSize.QueueType)),
      _deferredCompaction(services->ConfigurationProvider->GetConfiguration()->GetDeferredDatastoreCompactionEnabled()) {}

RefCountInlineProcessingService::~RefCountInlineProcessingService() { Stop(); }

void RefCountInlineProcessingService::Stop() {
  // Running requests still queue per-datastore items and compactions: they
  // finish before the datastore queues stop.
  _mainQueue.Stop();
  _logDatastoreQueue.Stop();
  _datastoreQueue.Stop();
}

// ---------------------------------------------------------------------------
// Requests

template <typename TResult>
std::shared_ptr<TResult> RefCountInlineProcessingService::RunOnMainQueue(
    std::shared_ptr<RefCountItems::IncrementRefCountInline> request, bool decrement) {
  if (!request) throw QorMisc::ArgumentException("item");
  auto outcome = _mainQueue.PushAndWait(
      std::move(request),
      [this, decrement](const Item& item) -> std::shared_ptr<Item> {
        ChangeRefCountMode mode = cmDecrement;
        if (!decrement) {
          // Read when the request runs, as the caller left it.
          mode = dynamic_cast<const RefCountItems::IncrementRefCountInline&>(item).NoKeys ? cmIncrement
                                                                                         : cmIncrementWithKeyCheck;
        }
        return ChangeRefCountInternal(item, mode);
      });
  auto result = std::dynamic_pointer_cast<TResult>(outcome);
  if (!result) throw QorMisc::InvalidOperationException("Unexpected result type");
  return result;
}

std::shared_ptr<RefCountItems::DecrementRefCountInlineResult> RefCountInlineProcessingService::DoDecrementRefCountInlineWork(
    std::shared_ptr<RefCountItems::DecrementRefCountInline> item) {
  return RunOnMainQueue<RefCountItems::DecrementRefCountInlineResult>(std::move(item), true);
}

std::shared_ptr<RefCountItems::IncrementRefCountInlineResult> RefCountInlineProcessingService::DoIncrementRefCountInlineWork(
    std::shared_ptr<RefCountItems::IncrementRefCountInline> item) {
  return RunOnMainQueue<RefCountItems::IncrementRefCountInlineResult>(std::move(item), false);
}

std::shared_ptr<RefCountItems::IncrementRefCountInlineResult> RefCountInlineProcessingService::IncrementRefCountInline(
    const QorRecordId* recordIds, uint64_t count, const boost::uuids::uuid& sessionId) {
  if (count != 0 && recordIds == nullptr) throw QorMisc::ArgumentException("recordIds");
  const RefCountItems::IncrementRefCountInline request(
      sessionId, std::vector<QorRecordId>(recordIds, recordIds + count), nullptr, true);
  return std::dynamic_pointer_cast<RefCountItems::IncrementRefCountInlineResult>(
      ChangeRefCountInternal(request, cmIncrement));
}

std::shared_ptr<RefCountItems::DecrementRefCountInlineResult> RefCountInlineProcessingService::DecrementRefCountInline(
    const QorRecordId* recordIds, uint64_t count, const boost::uuids::uuid& sessionId) {
  if (count != 0 && recordIds == nullptr) throw QorMisc::ArgumentException("recordIds");
  const RefCountItems::DecrementRefCountInline request(sessionId,
                                                       std::vector<QorRecordId>(recordIds, recordIds + count));
  return std::dynamic_pointer_cast<RefCountItems::DecrementRefCountInlineResult>(
      ChangeRefCountInternal(request, cmDecrement));
}

std::vector<QorErrorCodes> RefCountInlineProcessingService::ChangeRefCountInlineRecorded(
    const QorRecordId* recordIds, uint64_t count, bool decrement, const boost::uuids::uuid& sessionId,
    const RefCountLogApplySteps& steps) {
  if (count != 0 && recordIds == nullptr) throw QorMisc::ArgumentException("recordIds");
  std::vector<QorRecordId> ids(recordIds, recordIds + count);
  std::shared_ptr<Item> result;
  if (decrement) {
    const RefCountItems::DecrementRefCountInline request(sessionId, std::move(ids));
    result = ChangeRefCountInternal(request, cmDecrement, &steps);
  } else {
    const RefCountItems::IncrementRefCountInline request(sessionId, std::move(ids), nullptr, true);
    result = ChangeRefCountInternal(request, cmIncrement, &steps);
  }
  const auto* codes = dynamic_cast<const RefCountItems::ExecutionQueueEntryWithFailedRecords*>(result.get());
  if (codes == nullptr) throw QorMisc::InvalidOperationException("Unexpected result type");
  return codes->FailedRecords;
}

void RefCountInlineProcessingService::RestoreCounts(const QorDatastoreId& datastoreId,
                                                    const std::vector<std::pair<uint16_t, int32_t>>& counts,
                                                    const boost::uuids::uuid& sessionId) {
  const uint64_t id = datastoreId.ToUInt64();
  bool reachedZero = false;
  {
    RefCountTarget target(*services_, datastoreId,
                          QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId)),
                          kRefCountChangeRequester, false);
    QorDataStructs::DatastoreMetadata& metadata = target.Metadata();
    RefCountInlineRefuseZombie(metadata, id);
    std::unordered_set<uint16_t> changed;
    for (const auto& [index, refCount] : counts) {
      const auto found = metadata.RecordsStored.Find(index);
      if (found == metadata.RecordsStored.end()) continue;
      (*found).second.Get<QorDataStructs::QorRecordRawMetadata>().RefCount = refCount;
      changed.insert(index);
      reachedZero = reachedZero || refCount == 0;
    }
    target.WriteBack(changed);
    if (!target.IsActive() && services_->DatastoreFactory) services_->DatastoreFactory->SyncDatastoreChanges(id);
    target.PutIntoCache();
  }
  // Whatever compaction ran since the crash ran before these counts.
  if (reachedZero && services_->DatastoreCompactionQueue) services_->DatastoreCompactionQueue->EnqueueDatastores({id});
}

std::shared_ptr<RefCountInlineProcessingService::Item> RefCountInlineProcessingService::ChangeRefCountInternal(
    const Item& requestItem, ChangeRefCountMode mode, const RefCountLogApplySteps* steps) {
  const auto& request = dynamic_cast<const RefCountItems::IncrementRefCountInline&>(requestItem);
  if (!RefCountInlineIsValidMode(mode)) QorMisc::FailAssertion(kRefCountChangeInternalName, "false");

  const uint64_t count = request.RecordIds.size();
  std::vector<QorErrorCodes> codes(count, QorDataStructs::QorNoError);
  auto makeResult = [mode, &codes]() -> std::shared_ptr<Item> {
    if (mode == cmDecrement) return std::make_shared<RefCountItems::DecrementRefCountInlineResult>(std::move(codes));
    return std::make_shared<RefCountItems::IncrementRefCountInlineResult>(std::move(codes));
  };
  // Nothing to change, nothing to wait for.
  if (count == 0) return makeResult();

  // A datastore's contexts are reserved once for as many records as a full
  // datastore may hold (or the rest of the request, when that is fewer).
  const uint32_t reservation = (services_->ConfigurationProvider->GetDatastoreConfiguration().DatastoreMaxSize >> 13) * 3;
  GroupingMap groups(128);
  for (uint64_t i = 0; i < count; ++i) {
    const QorRecordId recordId = request.RecordIds[i];
    std::vector<RecordContext>& contexts = groups[recordId.GetDatastoreId()];
    if (contexts.empty()) {
      const uint64_t wanted = std::min<uint64_t>(reservation, count - i);
      if (contexts.capacity() < wanted) contexts.reserve(wanted);
    }
    RecordContext& context = contexts.emplace_back();
    if (recordId.IsEmpty()) {
      context.Error = QorDataStructs::QorNoRecord;
    } else {
      context.RecordId = recordId;
      context.Refs += 1;
      if (request.RecordKeys != nullptr) context.ExpectedKey = &request.RecordKeys[i];
    }
    context.Position = static_cast<int64_t>(i);
  }

  // Decrements may take counts to 0: their datastores stand in the
  // compaction queue before any count is written, so that a crash before
  // their compaction leaves the intent behind.
  std::vector<uint64_t> held;
  if (mode == cmDecrement && services_->DatastoreCompactionQueue) {
    for (const auto& [datastoreId, contexts] : groups) {
      if (datastoreId.ToUInt64() != 0) held.push_back(datastoreId.ToUInt64());
    }
    try {
      if (!held.empty()) services_->DatastoreCompactionQueue->HoldDatastores(held);
    } catch (...) {
      const QorErrorCodes code = RefCountInlineQueueFailure("HoldDatastores", held);
      for (auto it = groups.begin(); it != groups.end(); ++it) {
        for (RecordContext& context : it.value()) {
          if (context.Error == QorDataStructs::QorNoError) context.Error = code;
        }
      }
      held.clear();
      for (const auto& [datastoreId, contexts] : groups) {
        for (const RecordContext& context : contexts) codes[static_cast<size_t>(context.Position)] = context.Error;
      }
      return makeResult();
    }
  }
  std::vector<uint64_t> pending;
  // Whatever ends the request, its holds end: an entry not known to be done
  // stays queued.
  const QorMisc::OnScopeExit release([&] {
    if (held.empty()) return;
    ReleaseHeldDatastores(held, pending);
  });

  std::mutex mutex;
  std::vector<QorDatastoreId> toCompact;
  QorMisc::Semaphore semaphore(groups.size());
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    const QorDatastoreId datastoreId = it->first;
    // Empty record ids keep their QorNoRecord; no datastore to visit.
    if (datastoreId.ToUInt64() == 0) continue;
    std::vector<RecordContext>* contexts = &it.value();
    semaphore.Wait();
    std::shared_ptr<RefCountItems::ChangeRefCountInDatastore> work;
    if (mode == cmDecrement) {
      work = std::make_shared<RefCountItems::DecrementRefCountInDatastore>(datastoreId, contexts, request.SessionId,
                                                                           request.DatastoreProcessedCallback);
    } else {
      work = std::make_shared<RefCountItems::IncrementRefCountInDatastore>(datastoreId, contexts, request.SessionId,
                                                                           request.DatastoreProcessedCallback);
    }
    try {
      _datastoreQueue.Push(
          std::move(work),
          [this, mode, steps](const Item& item) -> std::shared_ptr<Item> {
            return ChangeRefCountInDatastoreInternal(item, mode, steps);
          },
          [&, datastoreId](std::shared_ptr<Item> result, std::exception_ptr error) {
            try {
              const auto* changed = dynamic_cast<const RefCountItems::ChangeRefCountInDatastoreResult*>(result.get());
              if (error) {
                const QorErrorCodes code = RefCountInlineUnexpectedFailure(error);
                std::lock_guard lock(mutex);
                std::fill(codes.begin(), codes.end(), code);
                pending.push_back(datastoreId.ToUInt64());
              } else if (changed != nullptr && !changed->RecordIds.empty()) {
                std::lock_guard lock(mutex);
                toCompact.push_back(datastoreId);
              } else if (changed == nullptr || changed->Failed) {
                std::lock_guard lock(mutex);
                pending.push_back(datastoreId.ToUInt64());
              }
            } catch (...) {
              QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Fatal,
                      "Failed to collect the ref count change of DS %s", datastoreId.ToUInt64());
            }
            // Last: the request may return as soon as every permit is back.
            semaphore.Release();
          });
    } catch (...) {
      // Never queued (the service is stopping): this datastore's records are
      // refused, the items already queued still finish before the request
      // state goes.
      semaphore.Release();
      const QorErrorCodes code = QorMisc::CurrentExceptionToErrorCode();
      QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
              "Failed to queue the ref count change of DS %s, error %d", datastoreId.ToUInt64(), code);
      for (RecordContext& context : *contexts) {
        if (context.Error == QorDataStructs::QorNoError) context.Error = code;
      }
    }
  }
  semaphore.WaitAll();

  if (!toCompact.empty()) {
    if (_deferredCompaction) {
      PutDatastoresToCompactionQueue(groups, toCompact, !held.empty());
      for (const QorDatastoreId& datastoreId : toCompact) pending.push_back(datastoreId.ToUInt64());
    } else {
      for (const QorDatastoreId& datastoreId :
           EmitInlineCompaction(groups, toCompact, request.SessionId, request.DatastoreProcessedCallback)) {
        pending.push_back(datastoreId.ToUInt64());
      }
    }
  }

  for (const auto& [datastoreId, contexts] : groups) {
    for (const RecordContext& context : contexts) {
      QorErrorCodes& code = codes[static_cast<size_t>(context.Position)];
      if (code == QorDataStructs::QorNoError) code = context.Error;
    }
  }
  return makeResult();
}

std::shared_ptr<RefCountItems::IncrementRefCountInlineFromLogServiceResult>
RefCountInlineProcessingService::DoIncrementRefCountInlineFromLogServiceWork(
    std::shared_ptr<RefCountItems::IncrementRefCountInlineFromLogService> item) {
  if (!item) throw QorMisc::ArgumentException("item");
  if (item->EntriesByDatastore == nullptr) throw QorMisc::ArgumentException("EntriesByDatastore");
  const RefCountLogEntriesByDatastore& entriesByDatastore = *item->EntriesByDatastore;
  if (entriesByDatastore.empty()) return std::make_shared<RefCountItems::IncrementRefCountInlineFromLogServiceResult>();

  QorMisc::Semaphore semaphore(entriesByDatastore.size());
  for (const auto& [datastoreId, entries] : entriesByDatastore) {
    if (datastoreId.ToUInt64() == 0) continue;
    semaphore.Wait();
    auto work = std::make_shared<RefCountItems::IncrementRefCountInDatastoreFromLogService>(
        datastoreId, &entries, item->SessionId, item->DatastoreProcessedCallback);
    work->ApplySteps = item->ApplySteps;
    try {
      _logDatastoreQueue.Push(
          std::move(work),
          [this](const Item& input) -> std::shared_ptr<Item> {
            return IncrementRefCountInDatastoreFromLogServiceInternal(input);
          },
          [&semaphore](std::shared_ptr<Item>, std::exception_ptr error) {
            if (error) RefCountInlineUnexpectedFailure(error);
            semaphore.Release();
          });
    } catch (...) {
      semaphore.Release();
      const QorErrorCodes code = QorMisc::CurrentExceptionToErrorCode();
      QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
              "Failed to queue the ref count log entries of DS %s, error %d", datastoreId.ToUInt64(), code);
      // The log service learns that nothing of this datastore was applied.
      std::vector<QorRecordId> recordIds;
      std::vector<int32_t> deltas;
      for (const RefCountLogEntry& entry : entries) {
        recordIds.push_back(entry.RecordId);
        deltas.push_back(entry.RefDelta);
      }
      RefCountInlineReportDatastore(item->DatastoreProcessedCallback, datastoreId, recordIds,
                                    std::vector<QorErrorCodes>(entries.size(), code), deltas);
    }
  }
  semaphore.WaitAll();
  return std::make_shared<RefCountItems::IncrementRefCountInlineFromLogServiceResult>();
}

// ---------------------------------------------------------------------------
// The work on one datastore

std::shared_ptr<RefCountItems::ChangeRefCountInDatastoreResult>
RefCountInlineProcessingService::ChangeRefCountInDatastoreInternal(const Item& item, ChangeRefCountMode mode,
                                                                   const RefCountLogApplySteps* steps) {
  const auto& work = dynamic_cast<const RefCountItems::ChangeRefCountInDatastore&>(item);
  std::vector<RecordContext>& records = *work.Records;
  const uint64_t datastoreId = work.DatastoreId.ToUInt64();
  std::vector<QorRecordId> zeroCountRecords;
  zeroCountRecords.reserve(records.size());

  // The callback runs on every way out, after every lock is gone; with the
  // outcomes once they are settled, with nothing if they never were.
  bool settled = false;
  const QorMisc::OnScopeExit notify([&] {
    std::vector<QorRecordId> recordIds;
    std::vector<QorErrorCodes> errors;
    std::vector<int32_t> refs;
    if (settled) {
      for (const RecordContext& context : records) {
        recordIds.push_back(context.RecordId);
        errors.push_back(context.Error);
        refs.push_back(context.Refs);
      }
    }
    RefCountInlineReportDatastore(work.DatastoreProcessedCallback, work.DatastoreId, recordIds, errors, refs);
  });

  uint32_t missingRecords = 0;
  const auto configuration = services_->ConfigurationProvider->GetConfiguration();
  const bool generatingLogs = configuration->GetGeneratingRefCountLogsEnabled();
  const bool singleInstance = configuration->GetRunningInSingleInstanceMode();
  bool fromActive = false;
  QorErrorCodes outcome = QorDataStructs::QorNoError;

  try {
    RefCountTarget target(*services_, work.DatastoreId,
                          QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(work.SessionId)),
                          kRefCountChangeRequester, singleInstance);
    fromActive = target.IsActive();
    QorDataStructs::DatastoreMetadata& metadata = target.Metadata();
    RefCountInlineRefuseZombie(metadata, datastoreId);
    if (!RefCountInlineIsValidMode(mode)) QorMisc::FailAssertion(kRefCountInDatastoreName, "false");
    const bool decrement = mode == cmDecrement;

    std::string missingText =
        QorMisc::FormatString("Want to %s ref count of the following records in DS %s but it does not exist:\n",
                              decrement ? "decrement" : "increment", datastoreId);
    uint32_t refused = 0;
    std::string refusedText = QorMisc::FormatString(
        "Refused to %s ref count of the following records in DS %s: the count would leave 0 to 2147483647:\n",
        decrement ? "decrement" : "increment", datastoreId);
    RefCountInlineCounters counters;
    std::unordered_set<uint16_t> changedIndexes;

    for (RecordContext& context : records) {
      const uint16_t index = context.RecordId.GetRecordIndex();
      auto found = metadata.RecordsStored.Find(index);
      if (found == metadata.RecordsStored.end()) {
        context.Error = QorDataStructs::QorNoRecord;
        ++missingRecords;
        missingText += QorMisc::FormatString("Rec %llu refs %d, ", context.RecordId.Record, context.Refs);
        continue;
      }
      auto& entry = (*found).second.Get<QorDataStructs::QorRecordRawMetadata>();
      if (mode == cmIncrementWithKeyCheck && RefCountRules::KeysCollide(context.ExpectedKey, entry.Key)) {
        context.Error = QorDataStructs::QorBadKey;
        counters.HashCollisions += static_cast<uint64_t>(context.Refs);
        continue;
      }
      int32_t refCount = entry.RefCount;
      const int64_t delta = decrement ? -static_cast<int64_t>(context.Refs) : static_cast<int64_t>(context.Refs);
      if (!RefCountRules::TryChangeRefCount(refCount, delta)) {
        const int32_t current = entry.RefCount;
        context.Error = QorDataStructs::QorInvalidOperation;
        ++refused;
        refusedText += QorMisc::FormatString("Rec %llu count %d refs %d, ", context.RecordId.Record, current,
                                             context.Refs);
        continue;
      }
      entry.RefCount = refCount;
      changedIndexes.insert(index);
      if (decrement) {
        if (refCount == 0) zeroCountRecords.push_back(QorRecordId::ForDatastore(work.DatastoreId, index));
      } else {
        const uint32_t dataSize = entry.DataSize;
        counters.ReferencesAdded += static_cast<uint64_t>(context.Refs);
        counters.DeduplicatedBytes += static_cast<uint64_t>(dataSize) * static_cast<uint64_t>(context.Refs);
      }
    }

    // Missing records are expected of increments with keys while the write
    // path adds references inline (the dedupe cache may be stale); they are
    // counted there instead.
    if (missingRecords != 0 && !(mode == cmIncrementWithKeyCheck && !generatingLogs)) {
      QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error, "%s", missingText);
    }
    if (refused != 0) QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error, "%s", refusedText);
    if (!decrement) RefCountInlineCountIncrements(services_, work.SessionId, counters, true);

    if (steps != nullptr && steps->BeforeCountsWritten) {
      std::vector<std::pair<uint16_t, int32_t>> counts;
      counts.reserve(changedIndexes.size());
      for (const uint16_t index : changedIndexes) {
        // Copied first: the packed field must not bind to a reference.
        const int32_t refCount = metadata.RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>().RefCount;
        counts.emplace_back(index, refCount);
      }
      std::sort(counts.begin(), counts.end());
      steps->BeforeCountsWritten(work.DatastoreId, counts);
    }
    target.WriteBack(changedIndexes);
    if (steps != nullptr && steps->AfterCountsWritten) {
      if (!fromActive && services_->DatastoreFactory) services_->DatastoreFactory->SyncDatastoreChanges(datastoreId);
      steps->AfterCountsWritten(work.DatastoreId);
    }
    target.PutIntoCache();
  } catch (const QorMisc::QorException& e) {
    if (e.GetErrorCode() == QorDataStructs::QorDatastoreZombie) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "");
      outcome = QorDataStructs::QorDatastoreZombie;
    } else if (e.GetErrorCode() == QorDataStructs::QorDatastoreDoesNotExist && mode == cmIncrementWithKeyCheck &&
               !generatingLogs) {
      outcome = QorDataStructs::QorDatastoreDoesNotExist;
      for (const RecordContext& context : records) missingRecords += static_cast<uint32_t>(context.Refs);
    } else {
      outcome = RefCountInlineDatastoreFailure(datastoreId, work.SessionId);
    }
  } catch (...) {
    outcome = RefCountInlineDatastoreFailure(datastoreId, work.SessionId);
  }

  if (mode == cmIncrementWithKeyCheck) {
    if (QorMisc::IStatService* stats = RefCountInlineStatistics(services_); stats != nullptr) {
      stats->AddMissingRecords(missingRecords);
    }
  }
  for (RecordContext& context : records) {
    if (context.Error == QorDataStructs::QorNoError) context.Error = outcome;
  }
  settled = true;

  // An active datastore is never compacted. A change that failed may have
  // written some of its counts: its datastore stays queued, and a later
  // compaction finds what reached 0.
  const bool failed = outcome != QorDataStructs::QorNoError;
  if (fromActive || failed) zeroCountRecords.clear();
  return std::make_shared<RefCountItems::ChangeRefCountInDatastoreResult>(std::move(zeroCountRecords), failed);
}

std::shared_ptr<RefCountItems::ChangeRefCountInDatastoreResult>
RefCountInlineProcessingService::IncrementRefCountInDatastoreFromLogServiceInternal(const Item& item) {
  const auto& work = dynamic_cast<const RefCountItems::IncrementRefCountInDatastoreFromLogService&>(item);
  const std::vector<RefCountLogEntry>& entries = *work.Entries;
  const uint64_t datastoreId = work.DatastoreId.ToUInt64();
  std::vector<QorRecordId> recordIds(entries.size());
  std::vector<QorErrorCodes> outcomes(entries.size(), QorDataStructs::QorNoError);
  std::vector<int32_t> deltas(entries.size(), 0);

  bool settled = false;
  const QorMisc::OnScopeExit notify([&] {
    if (settled) {
      RefCountInlineReportDatastore(work.DatastoreProcessedCallback, work.DatastoreId, recordIds, outcomes, deltas);
    } else {
      RefCountInlineReportDatastore(work.DatastoreProcessedCallback, work.DatastoreId, {}, {}, {});
    }
  });

  const bool singleInstance = services_->ConfigurationProvider->GetConfiguration()->GetRunningInSingleInstanceMode();
  QorErrorCodes outcome = QorDataStructs::QorNoError;
  try {
    RefCountTarget target(*services_, work.DatastoreId,
                          QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(work.SessionId)),
                          kRefCountChangeRequester, singleInstance);
    QorDataStructs::DatastoreMetadata& metadata = target.Metadata();
    RefCountInlineRefuseZombie(metadata, datastoreId);

    uint32_t refused = 0;
    std::string refusedText = QorMisc::FormatString(
        "Refused to apply ref count log entries of the following records in DS %s: the count would leave 0 to "
        "2147483647:\n",
        datastoreId);
    RefCountInlineCounters counters;
    std::unordered_set<uint16_t> changedIndexes;
    for (size_t i = 0; i < entries.size(); ++i) {
      const QorRecordId recordId = entries[i].RecordId;
      const int32_t delta = entries[i].RefDelta;
      recordIds[i] = recordId;
      deltas[i] = delta;
      const uint16_t index = recordId.GetRecordIndex();
      auto found = metadata.RecordsStored.Find(index);
      if (found == metadata.RecordsStored.end()) {
        outcomes[i] = QorDataStructs::QorNoRecord;
        continue;
      }
      auto& entry = (*found).second.Get<QorDataStructs::QorRecordRawMetadata>();
      int32_t refCount = entry.RefCount;
      if (!RefCountRules::TryChangeRefCount(refCount, delta)) {
        const int32_t current = entry.RefCount;
        outcomes[i] = QorDataStructs::QorInvalidOperation;
        ++refused;
        refusedText += QorMisc::FormatString("Rec %llu count %d refs %d, ", recordId.Record, current, delta);
        continue;
      }
      entry.RefCount = refCount;
      changedIndexes.insert(index);
      if (delta > 0) {
        const uint32_t dataSize = entry.DataSize;
        counters.ReferencesAdded += static_cast<uint64_t>(delta);
        counters.DeduplicatedBytes += static_cast<uint64_t>(dataSize) * static_cast<uint64_t>(delta);
      }
      outcomes[i] = QorDataStructs::QorNoError;
    }
    if (refused != 0) QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error, "%s", refusedText);

    if (work.ApplySteps.BeforeCountsWritten) {
      std::vector<std::pair<uint16_t, int32_t>> counts;
      counts.reserve(changedIndexes.size());
      for (const uint16_t index : changedIndexes) {
        // Copied first: the packed field must not bind to a reference.
        const int32_t refCount = metadata.RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>().RefCount;
        counts.emplace_back(index, refCount);
      }
      std::sort(counts.begin(), counts.end());
      work.ApplySteps.BeforeCountsWritten(work.DatastoreId, counts);
    }
    target.WriteBack(changedIndexes);
    if (work.ApplySteps.AfterCountsWritten) work.ApplySteps.AfterCountsWritten(work.DatastoreId);
    RefCountInlineCountIncrements(services_, work.SessionId, counters, false);
    target.PutIntoCache();
  } catch (const QorMisc::QorException& e) {
    if (e.GetErrorCode() == QorDataStructs::QorDatastoreZombie) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "");
      outcome = QorDataStructs::QorDatastoreZombie;
    } else {
      outcome = RefCountInlineDatastoreFailure(datastoreId, work.SessionId);
    }
  } catch (...) {
    outcome = RefCountInlineDatastoreFailure(datastoreId, work.SessionId);
  }

  if (outcome != QorDataStructs::QorNoError) {
    for (QorErrorCodes& code : outcomes) {
      if (code == QorDataStructs::QorNoError) code = outcome;
    }
  }
  settled = true;
  return std::make_shared<RefCountItems::ChangeRefCountInDatastoreResult>();
}

// ---------------------------------------------------------------------------
// Zombie datastores and corrupted records

void RefCountInlineProcessingService::MakeZombieDatastore(const QorDatastoreId& datastoreId, QorErrorCodes errorCode,
                                                          const boost::uuids::uuid& sessionId) {
  const uint64_t id = datastoreId.ToUInt64();
  QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Datastore %s will become zombie now", id);
  RefCountTarget target(*services_, datastoreId,
                        QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId)),
                        kRefCountMarkingRequester, false);
  target.Datastore().MakeZombie(errorCode);
  if (!target.IsActive()) {
    // Later lookups in the cache must see the flag.
    std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata = target.Datastore().GetMetadata();
    target.CloseDatastore();
    if (metadata && services_->DatastoreMetadataCache) services_->DatastoreMetadataCache->Put(id, metadata);
  }
  QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Datastore %s is zombie", id);
}

void RefCountInlineProcessingService::MarkCorruptedRecords(const QorDatastoreId& datastoreId,
                                                           const std::vector<QorRecordId>& recordIds,
                                                           const boost::uuids::uuid& sessionId) {
  const uint64_t id = datastoreId.ToUInt64();
  QorResourceLock::DatastoreReadWriteLock lock(*services_->ResourceLockClient, id, kRefCountMarkingRequester);
  std::lock_guard hold(lock);
  std::unique_ptr<IMutableDatastore> datastore = services_->DatastoreFactory->OpenMutableDatastore(
      id, QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId)));
  datastore->MarkCorruptedRecords(recordIds);
  datastore.reset();
  // A cached copy without the flags would be written back over them by the
  // next reference-count change of these records.
  if (services_->DatastoreMetadataCache) services_->DatastoreMetadataCache->Remove(id);
}

// ---------------------------------------------------------------------------
// Compaction hand-off

std::vector<QorDatastoreId> RefCountInlineProcessingService::EmitInlineCompaction(
    GroupingMap& groups, const std::vector<QorDatastoreId>& datastoreIds, const boost::uuids::uuid& sessionId,
    const DatastoreProcessedCallback& callback) {
  std::mutex mutex;
  std::vector<ErasedRecord> erasedKeys;
  std::vector<QorDatastoreId> notCompacted;
  QorMisc::Semaphore semaphore(datastoreIds.size());
  for (const QorDatastoreId& datastoreId : datastoreIds) {
    semaphore.Wait();
    const auto found = groups.find(datastoreId);
    QOR_ASSERT(found != groups.end());
    std::vector<RecordContext>* contexts = &found.value();
    auto work = std::make_shared<RefCountItems::CompactDatastore>(datastoreId, contexts, sessionId, callback);
    try {
      _datastoreQueue.Push(
          std::move(work), [this](const Item& item) -> std::shared_ptr<Item> { return CompactDatastoreWork(item); },
          [&, contexts, datastoreId](std::shared_ptr<Item> result, std::exception_ptr error) {
            try {
              const auto* compacted = dynamic_cast<const RefCountItems::CompactDatastoreResult*>(result.get());
              if (error) {
                const QorErrorCodes code = RefCountInlineUnexpectedFailure(error);
                for (RecordContext& context : *contexts) context.Error = code;
              }
              std::lock_guard lock(mutex);
              if (error || compacted == nullptr || !compacted->Succeeded) notCompacted.push_back(datastoreId);
              if (compacted != nullptr && !compacted->ErasedKeys.empty()) {
                erasedKeys.insert(erasedKeys.end(), compacted->ErasedKeys.begin(), compacted->ErasedKeys.end());
              }
            } catch (...) {
              QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Fatal,
                      "Failed to collect the compaction of DS %s", datastoreId.ToUInt64());
            }
            semaphore.Release();
          });
    } catch (...) {
      // Not compacted: the records say so where they were changed.
      semaphore.Release();
      const QorErrorCodes code = QorMisc::CurrentExceptionToErrorCode();
      QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
              "Failed to queue the compaction of DS %s, error %d", datastoreId.ToUInt64(), code);
      for (RecordContext& context : *contexts) {
        if (context.Error == QorDataStructs::QorNoError) context.Error = code;
      }
      std::lock_guard lock(mutex);
      notCompacted.push_back(datastoreId);
    }
  }
  semaphore.WaitAll();

  if (erasedKeys.empty() || !services_->DedupeCacheService || !services_->ExecutionQueueItemsFactory) {
    return notCompacted;
  }
  // The counts are changed and the records erased by now: a failure here must
  // not reach the caller as a failed request, which a retry would apply
  // twice. Keys left behind only point at records that no longer exist, which
  // a later lookup answers as not stored.
  try {
    auto deleteKeys = services_->ExecutionQueueItemsFactory->CreateDeleteKeys(erasedKeys);
    services_->DedupeCacheService->DoDeleteKeysWork(std::move(deleteKeys));
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Failed to delete the keys of %s compacted records from the dedupe cache", erasedKeys.size());
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "Failed to delete the keys of %s compacted records from the dedupe cache", erasedKeys.size());
  }
  return notCompacted;
}

std::shared_ptr<RefCountItems::CompactDatastoreResult> RefCountInlineProcessingService::CompactDatastoreWork(
    const Item& item) {
  const auto& work = dynamic_cast<const RefCountItems::CompactDatastore&>(item);
  const uint64_t datastoreId = work.DatastoreId.ToUInt64();
  std::vector<ErasedRecord> erasedKeys;
  bool notFound = false;
  uint32_t outcome = 0;
  uint64_t errorCode = 0;
  CompactOrEvenDeleteDatastore(datastoreId, erasedKeys, notFound, outcome,
                               QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(work.SessionId)), errorCode);

  if (notFound) {
    std::map<uint64_t, int64_t> requested;
    for (const RecordContext& context : *work.Records) requested[context.RecordId.Record] += context.Refs;
    std::string records;
    for (const auto& [recordId, refs] : requested) {
      records += QorMisc::FormatString("ID %llu, refs to dec. %d, ", recordId, refs);
    }
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Warning,
            "Datastore %llu has been deleted however the following records were requested to dec. ref count:\n%s",
            datastoreId, records);
  }
  if (errorCode != 0) {
    for (RecordContext& context : *work.Records) {
      if (context.Error == QorDataStructs::QorNoError) context.Error = static_cast<QorErrorCodes>(errorCode);
    }
  }
  auto result = std::make_shared<RefCountItems::CompactDatastoreResult>();
  result->ErasedKeys = std::move(erasedKeys);
  result->Outcome = outcome;
  result->Succeeded = errorCode == 0;
  return result;
}

void RefCountInlineProcessingService::PutDatastoresToCompactionQueue(GroupingMap& groups,
                                                                     const std::vector<QorDatastoreId>& datastoreIds,
                                                                     bool held) {
  std::string listed;
  for (const QorDatastoreId& datastoreId : datastoreIds) {
    listed += QorMisc::FormatString("DS %s, ", datastoreId.ToUInt64());
  }
  // Held datastores stand in the queue already and stay there when their
  // holds end.
  if (held) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Info,
            "The following datastores have been put to global compaction queue:\n%s", listed);
    return;
  }
  const QorErrorCodes code = QorDataStructs::QorInvalidOperation;
  QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
          "EnqueueDatastores failed: there is no global compaction queue\nFailed to put the following datastores to "
          "global compaction queue:\n%s",
          listed);
  for (const QorDatastoreId& datastoreId : datastoreIds) {
    const auto found = groups.find(datastoreId);
    if (found == groups.end()) continue;
    for (RecordContext& context : found.value()) {
      if (context.Error == QorDataStructs::QorNoError) context.Error = code;
    }
  }
}

void RefCountInlineProcessingService::ReleaseHeldDatastores(const std::vector<uint64_t>& held,
                                                            const std::vector<uint64_t>& pending) {
  std::unordered_set<uint64_t> keep(pending.begin(), pending.end());
  std::vector<uint64_t> compacted;
  std::vector<uint64_t> stay;
  for (const uint64_t id : held) (keep.count(id) != 0 ? stay : compacted).push_back(id);
  // The counts are written: a failure here only leaves entries queued,
  // which a later compaction finds with nothing to do.
  try {
    services_->DatastoreCompactionQueue->ReleaseDatastores(compacted, stay);
  } catch (...) {
    RefCountInlineQueueFailure("ReleaseDatastores", held);
  }
}

}  // namespace QorCore
