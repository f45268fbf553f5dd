/*
 * Answers which records already exist, and stores or deletes keys, running each request through an
 * execution queue and reaching the cache itself through Get, InsertOrReplace and Delete. The
 * Do...Work calls wait for the queued work and replace the answer of an unavailable cache with a
 * substitute, while other errors reach the caller. Asking combines two sources: the pending cache
 * is consulted first and the dedupe cache for the keys it lacks. Pending hits then need references
 * from their active datastores, and those that get none are looked up in the dedupe cache as well.
 * From the first reference taken, later failures are logged instead of thrown.
 */
#include "server/dedupecache/DedupeCacheServiceBase.h"

#include "platform/crash/CrashPoints.h"
#include "server/dedupecache/IPendingDedupeCache.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/util/BoostUuid.h"

#include <tsl/robin_map.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace QorCore {

using ExecutionQueueItems::AskRecordIds;
using ExecutionQueueItems::AskRecordIdsResult;
using ExecutionQueueItems::DedupeCacheServiceItem;
using ExecutionQueueItems::DedupeRecords;
using ExecutionQueueItems::DedupeRecordsResult;
using ExecutionQueueItems::DeleteKeys;
using ExecutionQueueItems::DeleteKeysResult;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;

namespace {

constexpr uint32_t AskCrashPoint = 39;
constexpr uint32_t DedupeCrashPoint = 40;
constexpr uint32_t DeleteCrashPoint = 41;

constexpr const char* AskFunction = "QorCore::DedupeCacheServiceBase::DoAskExistingRecordsWork";
constexpr const char* DedupeFunction = "QorCore::DedupeCacheServiceBase::DoDedupeRecordsWork";
constexpr const char* DeleteFunction = "QorCore::DedupeCacheServiceBase::DoDeleteKeysWork";
constexpr const char* AskUnavailableText = "Failed to queue records from dedupe cache. QOR will contiue functioning";
constexpr const char* DedupeUnavailableText = "Failed to put records to dedupe cache. QOR will contiue functioning";
constexpr const char* DeleteUnavailableText =
    "Failed to delete records from dedupe cache. QOR will contiue functioning";

void LogUnavailable(const char* functionName, const char* text, const std::exception& error) {
  // An outage is logged once, where the back-end gave up on its instance.
  if (const auto* qorError = dynamic_cast<const QorMisc::QorException*>(&error);
      qorError != nullptr && qorError->GetErrorCode() == QorDataStructs::QorRedisNotConnectedExceptionCode) {
    return;
  }
  // Logging is optional here: without a log writer the request still goes on.
  if (auto* log = QorLogger::LogWriter::GetInstance(); log != nullptr) {
    log->WriteException(QorLogger::LogService::DedupeCacheService, functionName, QorLogger::LogSeverity::Error, text,
                        error);
  }
}

// May return null when neither the services nor the global instance supplies one, so the caller
// checks before counting.
QorMisc::IStatService* StatisticsOf(const DedupeCacheServices& services) {
  if (services.Statistics != nullptr) return services.Statistics;
  return QorMisc::StatService::GetInstance();
}

}  // namespace

DedupeCacheServiceBase::DedupeCacheServiceBase(const QorMisc::ExecutionQueueSize& queueSize,
                                               const DedupeCacheServices& services)
    : services_(services), queue_(queueSize.Size, static_cast<QorMisc::ExecutionQueueType>(queueSize.QueueType)) {}

DedupeCacheServiceBase::~DedupeCacheServiceBase() = default;

std::shared_ptr<DedupeCacheServiceItem> DedupeCacheServiceBase::RunAndWait(std::shared_ptr<DedupeCacheServiceItem> item,
                                                                           Work work, const char* functionName,
                                                                           const char* message) {
  try {
    // Callers hold none of the locks the work takes: with a slot free it
    // runs on the caller's thread.
    return queue_.RunAndWait(std::move(item), std::move(work));
  } catch (const QorMisc::QorException& error) {
    // Only errors classified as an unavailable cache become null, which each caller turns into its
    // own substitute; the rest are rethrown with their original type.
    if (!IsCacheUnavailableError(QorMisc::ToQorException(std::current_exception()))) throw;
    LogUnavailable(functionName, message, error);
    return nullptr;
  }
}

std::shared_ptr<AskRecordIdsResult> DedupeCacheServiceBase::DoAskExistingRecordsWork(
    std::shared_ptr<AskRecordIds> item) {
  QOR_CRASH_POINT(AskCrashPoint);
  if (!item) throw QorMisc::ArgumentException("item");
  const uint64_t count = item->KeysCount;
  auto result = RunAndWait(
      item,
      [this](const DedupeCacheServiceItem& input) {
        return AskExistingRecordsInternal(dynamic_cast<const AskRecordIds&>(input));
      },
      AskFunction, AskUnavailableText);
  if (result) return std::static_pointer_cast<AskRecordIdsResult>(result);
  auto substitute = std::make_shared<AskRecordIdsResult>();
  // Every requested key gets an empty id with QorNoRecord, as if the cache had been asked and knew
  // none: a request for 3 keys yields 3 of each, so positions still match the request.
  substitute->RecordIds.assign(count, QorDataStructs::gEmptyRecordId);
  substitute->Errors.assign(count, QorDataStructs::QorNoRecord);
  return substitute;
}

std::shared_ptr<DedupeRecordsResult> DedupeCacheServiceBase::DoDedupeRecordsWork(std::shared_ptr<DedupeRecords> item) {
  QOR_CRASH_POINT(DedupeCrashPoint);
  if (!item) throw QorMisc::ArgumentException("item");
  auto result = RunAndWait(
      item,
      [this](const DedupeCacheServiceItem& input) {
        return DedupeRecordsInternal(dynamic_cast<const DedupeRecords&>(input));
      },
      DedupeFunction, DedupeUnavailableText);
  // An unavailable cache gives the same default result as a completed store, so a returned result
  // does not prove that the keys were stored.
  return result ? std::static_pointer_cast<DedupeRecordsResult>(result) : std::make_shared<DedupeRecordsResult>();
}

std::shared_ptr<DeleteKeysResult> DedupeCacheServiceBase::DoDeleteKeysWork(std::shared_ptr<DeleteKeys> item) {
  QOR_CRASH_POINT(DeleteCrashPoint);
  if (!item) throw QorMisc::ArgumentException("item");
  auto result = RunAndWait(
      item,
      [this](const DedupeCacheServiceItem& input) {
        return DeleteKeysInternal(dynamic_cast<const DeleteKeys&>(input));
      },
      DeleteFunction, DeleteUnavailableText);
  // As with storing, the default result also covers an unavailable cache, in which case the keys
  // may still be present there.
  return result ? std::static_pointer_cast<DeleteKeysResult>(result) : std::make_shared<DeleteKeysResult>();
}

std::shared_ptr<AskRecordIdsResult> DedupeCacheServiceBase::AskExistingRecordsInternal(const AskRecordIds& item) {
  const uint64_t count = item.KeysCount;
  // The lists may be longer than KeysCount, and only the first KeysCount elements are used;
  // shorter ones are refused because the loops below index up to that count.
  if (item.Md5Keys.size() < count || item.RecordKeys.size() < count) throw QorMisc::ArgumentException("item");
  const boost::uuids::uuid sessionId = QorMisc::ToBoostUuid(item.Session.Id);

  std::vector<DedupeKeyContext> contexts(count);
  std::vector<QorDataStructs::QorRecordKey> recordKeys(item.RecordKeys.begin(), item.RecordKeys.begin() + count);
  for (uint64_t i = 0; i < count; ++i) {
    contexts[i].RecordKey = item.RecordKeys[i];
    contexts[i].Key = item.Md5Keys[i];
    contexts[i].Position = i;
  }
  // Positions of the contexts to ask the back-end for, in this order.
  std::vector<uint64_t> askList;

  std::vector<QorRecordId> pendingIds;
  services_.Pending.FindRecordIds(recordKeys, pendingIds, sessionId);
  QOR_ASSERT(pendingIds.size() == count);

  uint64_t pendingHits = 0;
  uint64_t pendingMisses = 0;
  uint64_t staleHits = 0;
  // Positions of the pending hits by datastore, so each datastore is asked once for all its
  // records: hits at 0 and 4 in one datastore and at 2 in another give the groups {0, 4} and {2}.
  tsl::robin_map<uint64_t, std::vector<uint64_t>> groups;
  for (uint64_t i = 0; i < count; ++i) {
    contexts[i].CorrespondingRecordId = pendingIds[i];
    if (pendingIds[i].IsEmpty()) {
      askList.push_back(i);
      ++pendingMisses;
    } else {
      contexts[i].InPendingCache = true;
      groups[pendingIds[i].GetDatastoreId().ToUInt64()].push_back(i);
      ++pendingHits;
    }
  }

  // Once a pending hit holds its reference, only the answer tells the caller
  // about it: whatever can fail runs before the first reference (the lookup
  // of the keys the pending cache did not know, every allocation), and a
  // failure after it is logged and leaves only the keys it concerns
  // unanswered.
  auto result = std::make_shared<AskRecordIdsResult>();
  result->RecordIds.assign(count, QorDataStructs::gEmptyRecordId);
  result->Errors.assign(count, QorDataStructs::QorNoError);
  std::vector<QorRecordId> committedIds;
  // Left empty without pending hits. It is read only for positions in staleList, and those come
  // from groups, so the array is sized whenever it is needed.
  if (!groups.empty()) committedIds.assign(count, QorDataStructs::gEmptyRecordId);
  std::vector<QorRecordId> groupIds;
  // A pending hit belongs to exactly one group, so pendingHits bounds this list and the two stale
  // lists, and filling them later never allocates.
  groupIds.reserve(pendingHits);
  // Positions and keys of the pending hits whose datastore took no reference.
  std::vector<uint64_t> staleList;
  staleList.reserve(pendingHits);
  std::vector<Md5Key> staleKeys;
  staleKeys.reserve(pendingHits);

  std::vector<Md5Key> askKeys;
  askKeys.reserve(askList.size());
  for (uint64_t position : askList) askKeys.push_back(contexts[position].Key);
  std::vector<QorRecordId> found;
  try {
    // Also called with no keys when the pending cache knew them all; the assertion below then
    // expects an empty answer.
    Get(askKeys, found);
  } catch (const QorMisc::QorException& error) {
    if (!IsCacheUnavailableError(QorMisc::ToQorException(std::current_exception()))) throw;
    LogUnavailable(AskFunction, AskUnavailableText, error);
    // An unavailable cache counts as not knowing these keys, and the pending hits can still be
    // answered.
    found.assign(askKeys.size(), QorDataStructs::gEmptyRecordId);
  }
  QOR_ASSERT(found.size() == askKeys.size());
  for (size_t j = 0; j < askList.size(); ++j) {
    DedupeKeyContext* keyCtxt = &contexts[askList[j]];
    QOR_ASSERT(keyCtxt != nullptr && "keyCtxt != nullptr");
    QOR_ASSERT(keyCtxt->CorrespondingRecordId.Record == QorDataStructs::gEmptyRecordId.Record &&
               "keyCtxt->CorrespondingRecordId.Record == QorDataStructs::gEmptyRecordId.Record");
    // Answers are in the order of askList, not of the request: if key 1 of keys 0 to 2 is pending,
    // askList is {0, 2} and found[1] belongs to context 2.
    keyCtxt->CorrespondingRecordId = found[j];
  }

  bool referencedAny = false;
  // In a catch block: without a reference held the failure reaches the
  // caller; with one it is logged, and the answer goes on.
  const auto failAfterReferences = [&referencedAny](const char* text) {
    // Rethrows the exception being handled by the calling catch block; with no exception in flight
    // this statement would terminate the process.
    if (!referencedAny) throw;
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    const QorMisc::GenericException unknown;
    if (auto* log = QorLogger::LogWriter::GetInstance(); log != nullptr) {
      log->WriteException(QorLogger::LogService::DedupeCacheService, AskFunction, QorLogger::LogSeverity::Error, text,
                          failure.Exception != nullptr ? *failure.Exception : unknown);
    }
  };

  for (const auto& [datastoreId, positions] : groups) {
    bool referenced = false;
    bool committed = false;
    try {
      const std::shared_ptr<IActiveDatastore> datastore =
          services_.ActiveDatastores.FindActiveDatastore(QorDataStructs::QorDatastoreId::FromUInt64(datastoreId));
      if (datastore) {
        groupIds.clear();
        for (uint64_t position : positions) groupIds.push_back(contexts[position].CorrespondingRecordId);
        // One result covers the whole group: either all its hits stay pending or all are treated
        // as stale.
        referenced = datastore->AddRecordReferences(groupIds);
        // Asked only after the refusal, since a commit falling between an earlier check and the
        // refusal would go unnoticed.
        committed = !referenced && datastore->IsCommitted();
      }
    } catch (...) {
      // Asked of the dedupe cache as if the datastore were gone.
      failAfterReferences("Failed to add references to records pending for the write session");
      referenced = false;
      committed = false;
    }
    if (referenced) {
      // Stays set for all later groups. The contexts keep their id and InPendingCache, which is
      // what marks them as pending in the answer.
      referencedAny = true;
      continue;
    }
    // Committed or gone since the record was written: the dedupe cache may
    // know it by now. A datastore seen committed is durable, and its keys
    // may still be on their way to the dedupe cache: its ids stand when the
    // cache does not answer.
    for (uint64_t position : positions) {
      if (committed) committedIds[position] = contexts[position].CorrespondingRecordId;
      contexts[position].CorrespondingRecordId = QorDataStructs::gEmptyRecordId;
      contexts[position].InPendingCache = false;
      staleList.push_back(position);
      staleKeys.push_back(contexts[position].Key);
      ++staleHits;
    }
  }

  if (!staleList.empty()) {
    std::vector<QorRecordId> staleFound;
    // The pending hits above may hold their references: their answers must
    // reach the caller then, or the records would be written again and the
    // references never dropped. Only these keys go unanswered.
    constexpr const char* staleText = "Failed to look up records no longer pending in the dedupe cache";
    try {
      Get(staleKeys, staleFound);
    } catch (const QorMisc::QorException& error) {
      // Drops whatever a failed lookup may have filled in; an empty list is the sign below that
      // the cache gave no answer.
      staleFound.clear();
      if (!IsCacheUnavailableError(QorMisc::ToQorException(std::current_exception()))) {
        failAfterReferences(staleText);
      } else {
        LogUnavailable(AskFunction, AskUnavailableText, error);
      }
    } catch (...) {
      staleFound.clear();
      failAfterReferences(staleText);
    }
    QOR_ASSERT(staleFound.empty() || staleFound.size() == staleKeys.size());
    for (size_t j = 0; j < staleList.size(); ++j) {
      const QorRecordId id = staleFound.empty() ? QorDataStructs::gEmptyRecordId : staleFound[j];
      // The cache's id wins, then the id from a datastore seen committed, and otherwise the key
      // stays empty and is reported as QorNoRecord. So a key dropped from pending with id X is
      // still answered with X if its datastore had committed and the cache does not know it.
      contexts[staleList[j]].CorrespondingRecordId = id.IsEmpty() ? committedIds[staleList[j]] : id;
    }
  }

  bool anyPending = false;
  // Starts true and is cleared by the first missing key, so a request without keys leaves it true.
  result->AllExisting = true;
  uint64_t hits = 0;
  uint64_t misses = 0;
  for (const DedupeKeyContext& context : contexts) {
    QorDataStructs::QorErrorCodes code = QorDataStructs::QorNoError;
    if (context.CorrespondingRecordId.IsEmpty()) {
      code = QorDataStructs::QorNoRecord;
      ++misses;
      result->AllExisting = false;
    } else if (context.InPendingCache) {
      code = QorDataStructs::QorRecordInPendingCache;
      anyPending = true;
    } else {
      // Also counts ids taken from committedIds, which the dedupe cache itself did not return.
      ++hits;
      result->AnyInDedupeCache = true;
    }
    result->RecordIds[context.Position] = context.CorrespondingRecordId;
    result->Errors[context.Position] = code;
  }

  QorMisc::IStatService* statistics = StatisticsOf(services_);
  if (statistics != nullptr) {
    try {
      // The figures overlap: staleHits is part of pendingHits, and those keys are counted again as
      // a hit or a miss. With 10 keys, 6 pending hits and 2 of them stale, 4 are answered as
      // pending and hits plus misses make 6.
      statistics->AddPendingCacheHits(pendingHits);
      statistics->AddPendingCacheMisses(pendingMisses);
      statistics->AddPendingCacheHitsDropped(staleHits);
      statistics->AddDedupeCacheHits(hits);
      statistics->AddKeysNotFound(misses);
      const auto count = [&](QorDataStructs::WriteSessionStats& stats) {
        stats.PendingCacheHits += pendingHits;
        stats.PendingCacheMisses += pendingMisses;
        stats.PendingCacheHitsDropped += staleHits;
        stats.DedupeCacheHits += hits;
        stats.KeysNotFound += misses;
      };
      statistics->GetWriteSessionStatService()->UpdateWriteSessionStats(sessionId, count);
    } catch (...) {
      // With references held, the answer matters more than the figures, so the failure is only
      // logged; some counters may already have been raised by then.
      failAfterReferences("Failed to count the answers of the dedupe cache");
    }
  }
  result->AnyExisting = result->AnyInDedupeCache || anyPending;
  return result;
}

std::shared_ptr<DedupeRecordsResult> DedupeCacheServiceBase::DedupeRecordsInternal(const DedupeRecords& item) {
  // The ids arrive through a pointer, which is checked before it is dereferenced for the store.
  if (item.RecordIds == nullptr) throw QorMisc::ArgumentException("item");
  InsertOrReplace(item.Md5Keys, *item.RecordIds);
  return std::make_shared<DedupeRecordsResult>();
}

std::shared_ptr<DeleteKeysResult> DedupeCacheServiceBase::DeleteKeysInternal(const DeleteKeys& item) {
  // Keys and ids are paired by index, so lists of different length are refused before anything is
  // deleted.
  if (item.RecordIds.size() != item.Md5Keys.size()) throw QorMisc::ArgumentException("item");
  Delete(item.Md5Keys, item.RecordIds);
  return std::make_shared<DeleteKeysResult>();
}

}  // namespace QorCore
