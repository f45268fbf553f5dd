#include "server/refcount/RefCountInlineProcessingService.h"

#include "qor/QorRecordRawMetadata.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/refcount/RefCountInlineOperationGuard.h"
#include "server/refcount/RefCountRules.h"
#include "server/refcount/RefCountTarget.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace QorCore {

namespace RefCountItems = ExecutionQueueItems;

using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

constexpr const char* kRefCountInDatastoreName =
    "QorCore::RefCountInlineProcessingService::ChangeRefCountInDatastoreInternal";

// A write-back that failed in part left some of its entries in the
// datastore, ahead of the cache and of the failure its caller is told:
// retried, or applied again from a log or a journal, that part would count
// twice (a release taking another holder's reference). The caller has put
// the old counts back into `target`'s copy; they are written over the same
// entries and synced before the failure is answered, so that no crash can
// keep the partial change either. False when that failed too.
bool RefCountInlineRestoreCounts(RefCountTarget& target, const std::unordered_set<uint16_t>& changedIndexes,
                                 IDatastoreFactory& datastores, uint64_t datastoreId) noexcept {
  try {
    target.WriteBack(changedIndexes);
    if (!target.IsActive()) datastores.SyncDatastoreChanges(datastoreId);
    return true;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Failed to restore the counts of DS %s after a failed ref count change", datastoreId);
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "Failed to restore the counts of DS %s after a failed ref count change", datastoreId);
  }
  return false;
}

// Tells the caller of a recorded change that its counts were not written
// (they are back as they were). False when that failed: the caller's record
// could then be written over later changes.
bool RefCountInlineCountsNotWritten(const RefCountLogApplySteps& steps, const QorDatastoreId& datastoreId) noexcept {
  if (!steps.CountsNotWritten) return true;
  try {
    steps.CountsNotWritten(datastoreId);
    return true;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Failed to record that the failed ref count change of DS %s wrote nothing",
                      datastoreId.ToUInt64());
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "Failed to record that the failed ref count change of DS %s wrote nothing", datastoreId.ToUInt64());
  }
  return false;
}

// Hands the cache the counts a failed change left in the datastore (put
// back and synced, or written ones that must stand): what it held may be
// from before them. A failure is logged.
void RefCountInlineCacheStandingCounts(RefCountTarget& target, uint64_t datastoreId) noexcept {
  try {
    target.PutIntoCache();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "The metadata cache may hold counts of DS %s other than those a failed change left", datastoreId);
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "The metadata cache may hold counts of DS %s other than those a failed change left", datastoreId);
  }
}

// Runs the caller's step before the written counts of a change whose end
// failed go back. False when it threw: the counts must then stand.
bool RefCountInlineBeforeCountsPutBack(const RefCountLogApplySteps& steps, const QorDatastoreId& datastoreId) noexcept {
  if (!steps.BeforeCountsPutBack) return true;
  try {
    steps.BeforeCountsPutBack(datastoreId);
    return true;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "The written counts of DS %s stand although their change failed: its record could not be "
                      "readied for their put-back",
                      datastoreId.ToUInt64());
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "The written counts of DS %s stand although their change failed: its record could not be readied for "
            "their put-back",
            datastoreId.ToUInt64());
  }
  return false;
}

// Puts back the count an applied change of `delta` found.
void RefCountInlineUndoChange(QorDataStructs::DatastoreMetadata& metadata, uint16_t index, int64_t delta) {
  auto& entry = metadata.RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>();
  const int64_t refCount = entry.RefCount;
  entry.RefCount = static_cast<int32_t>(refCount - delta);
}

}  // namespace

void RefCountInlineProcessingService::GiveUpPartlyWrittenDatastore(const QorDatastoreId& datastoreId,
                                                                   QorErrorCodes failure,
                                                                   const boost::uuids::uuid& sessionId) {
  QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Fatal,
          "The counts of DS %s may hold part of a failed change, or be overwritten by a record of one; it becomes a "
          "zombie",
          datastoreId.ToUInt64());
  try {
    MakeZombieDatastore(datastoreId, failure, sessionId);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Fatal, e,
                      "Failed to make DS %s a zombie; its counts may hold part of a failed change",
                      datastoreId.ToUInt64());
  }
}

void RefCountInlineProcessingService::HoldOffGivenUp(uint64_t datastoreId, bool replaysToo) noexcept {
  try {
    const std::lock_guard lock(givenUpMutex_);
    bool& refusesReplays = givenUp_[datastoreId];
    refusesReplays = refusesReplays || replaysToo;
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Fatal,
            "Failed to hold off the changes of DS %s, given up on", datastoreId);
  }
}

void RefCountInlineProcessingService::RefuseGivenUp(uint64_t datastoreId, bool replay) const {
  {
    const std::lock_guard lock(givenUpMutex_);
    const auto found = givenUp_.find(datastoreId);
    if (found == givenUp_.end() || (replay && !found->second)) return;
  }
  throw DatastoreException(QorDataStructs::QorInvalidOperation,
                           QorMisc::FormatString("DS %s takes no ref count change for now: a change or restore of "
                                                 "its counts failed, and the counts recorded for it are written again "
                                                 "later (at the next start at the latest); retry then",
                                                 datastoreId),
                           datastoreId, "");
}

void RefCountInlineProcessingService::LetGoGivenUp(uint64_t datastoreId) noexcept {
  const std::lock_guard lock(givenUpMutex_);
  givenUp_.erase(datastoreId);
}

void RefCountInlineProcessingService::LetGoAfterReplay(uint64_t datastoreId) noexcept {
  const std::lock_guard lock(givenUpMutex_);
  const auto found = givenUp_.find(datastoreId);
  if (found != givenUp_.end() && !found->second) givenUp_.erase(found);
}

bool RefCountInlineProcessingService::GiveUpPartlyWrittenDatastoreUnderLock(
    RefCountTarget& target, const QorDatastoreId& datastoreId, QorErrorCodes failure,
    const boost::uuids::uuid& sessionId) noexcept {
  const uint64_t id = datastoreId.ToUInt64();
  QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Fatal,
          "The counts of DS %s may hold part of a failed change, or be overwritten by a record of one; it becomes a "
          "zombie",
          id);
  try {
    if (target.IsActive()) {
      target.Datastore().MakeZombie(failure);
      LetGoGivenUp(id);
      return true;
    }
    // The change's own copy may be the cache's, and its datastore may have
    // been handed to the keeper: the marking works on the stored metadata.
    target.CloseDatastore();
    std::unique_ptr<IMutableDatastore> datastore = compaction_.Datastores.OpenMutableDatastore(
        id, QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId)));
    datastore->MakeZombie(failure);
    std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata = datastore->GetMetadata();
    datastore.reset();
    // Later lookups in the cache must see the flag.
    if (metadata) compaction_.MetadataCache.Put(id, metadata);
    LetGoGivenUp(id);
    QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Datastore %s is zombie", id);
    return true;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Failed to make DS %s a zombie while its lock is held; tried again once it is released", id);
  } catch (...) {
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
            "Failed to make DS %s a zombie while its lock is held; tried again once it is released", id);
  }
  return false;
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
    if (!work.DatastoreProcessedCallback) return;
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
  const auto configuration = compaction_.Configuration.GetConfiguration();
  const bool generatingLogs = configuration->GetGeneratingRefCountLogsEnabled();
  const bool singleInstance = configuration->GetRunningInSingleInstanceMode();
  bool fromActive = false;
  // A failed write-back whose old counts could not be restored, or a failed
  // recorded change whose caller could not be told so.
  bool partlyWritten = false;
  QorErrorCodes outcome = QorDataStructs::QorNoError;

  try {
    RefCountTarget target(TargetServices(), work.DatastoreId,
                          QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(work.SessionId)),
                          kRefCountChangeRequester, singleInstance, &_keptDatastores);
    fromActive = target.IsActive();
    QorDataStructs::DatastoreMetadata& metadata = target.Metadata();
    RefCountInlineRefuseZombie(metadata, datastoreId);
    RefuseGivenUp(datastoreId, false);
    if (!RefCountInlineIsValidMode(mode)) QorMisc::FailAssertion(kRefCountInDatastoreName, "false");
    const bool decrement = mode == cmDecrement;

    // The texts are begun by their first record: most changes log neither.
    std::string missingText;
    uint32_t refused = 0;
    std::string refusedText;
    RefCountInlineCounters counters;
    std::unordered_set<uint16_t> changedIndexes;

    for (RecordContext& context : records) {
      const uint16_t index = context.RecordId.GetRecordIndex();
      auto found = metadata.RecordsStored.Find(index);
      if (found == metadata.RecordsStored.end()) {
        context.Error = QorDataStructs::QorNoRecord;
        if (missingRecords++ == 0) {
          missingText = QorMisc::FormatString(
              "Want to %s ref count of the following records in DS %s but it does not exist:\n",
              decrement ? "decrement" : "increment", datastoreId);
        }
        missingText += QorMisc::FormatString("Rec %llu refs %d, ", context.RecordId.Record, context.Refs);
        continue;
      }
      auto& entry = (*found).second.Get<QorDataStructs::QorRecordRawMetadata>();
      if (mode == cmIncrementWithKeyCheck && RefCountRules::KeysCollide(context.ExpectedKey, entry.Key)) {
        context.Error = QorDataStructs::QorBadKey;
        counters.HashCollisions += static_cast<uint64_t>(context.Refs);
        continue;
      }
      // A record marked corrupted no longer holds the data its key names,
      // and its reads fail: a match (whose dedupe cache answer may predate
      // the mark, e.g. a cache file reloaded after a crash) must store the
      // data anew rather than reference it.
      if (mode == cmIncrementWithKeyCheck && entry.IsCorrupted()) {
        context.Error = QorDataStructs::QorRecordCorrupted;
        continue;
      }
      int32_t refCount = entry.RefCount;
      const int64_t delta = decrement ? -static_cast<int64_t>(context.Refs) : static_cast<int64_t>(context.Refs);
      if (!RefCountRules::TryChangeRefCount(refCount, delta)) {
        const int32_t current = entry.RefCount;
        context.Error = QorDataStructs::QorInvalidOperation;
        if (refused++ == 0) {
          refusedText = QorMisc::FormatString(
              "Refused to %s ref count of the following records in DS %s: the count would leave 0 to 2147483647:\n",
              decrement ? "decrement" : "increment", datastoreId);
        }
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
    if (!decrement) RefCountInlineCountIncrements(compaction_.Stats, work.SessionId, counters, true);

    // The request holds this datastore's entry, but another instance may
    // have compacted it before this lock and be about to remove the entry:
    // written again now, it stays for the counts of 0 written next. Counts
    // that stay above 0 need no entry.
    if (decrement && !zeroCountRecords.empty()) compactionQueue_.RewriteHeldDatastore(datastoreId);

    // How far the change got: a failure's clean-up depends on it.
    enum class Stage { Recording, Writing, Written } stage = Stage::Recording;
    try {
      if (steps != nullptr && steps->BeforeCountsWritten) {
        std::vector<std::pair<uint16_t, int32_t>> counts;
        counts.reserve(changedIndexes.size());
        for (const uint16_t index : changedIndexes) {
          // Copied first: the packed field must not bind to a reference.
          const int32_t refCount =
              metadata.RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>().RefCount;
          counts.emplace_back(index, refCount);
        }
        std::sort(counts.begin(), counts.end());
        steps->BeforeCountsWritten(work.DatastoreId, counts);
      }
      stage = Stage::Writing;
      target.WriteBack(changedIndexes);
      stage = Stage::Written;
      if (steps != nullptr && steps->AfterCountsWritten) {
        if (!fromActive) compaction_.Datastores.SyncDatastoreChanges(datastoreId);
        steps->AfterCountsWritten(work.DatastoreId);
      }
    } catch (...) {
      // A recorded change (`steps`) that fails without a crash: its caller's
      // record of the new counts (perhaps durable even when recording threw)
      // would be written again later, over whatever others change once the
      // lock is gone. The old counts go back, also over a whole write whose
      // sync or record failed, and the caller is told that they were never
      // written, both before the lock goes. A plain change has only a
      // partial write put back.
      const bool undo =
          stage == Stage::Written ? steps != nullptr : stage == Stage::Writing && target.WriteBackFailedInPart();
      if (undo) {
        // The caller first makes its record fit whatever a crash during the
        // put-back leaves; should that fail, the written counts stand.
        if (stage == Stage::Written && steps != nullptr &&
            !RefCountInlineBeforeCountsPutBack(*steps, work.DatastoreId)) {
          partlyWritten = true;
          HoldOffGivenUp(datastoreId);
          RefCountInlineCacheStandingCounts(target, datastoreId);
          throw;
        }
        // Backwards: each record's count goes back through the values it took.
        for (auto context = records.rbegin(); context != records.rend(); ++context) {
          if (context->Error != QorDataStructs::QorNoError) continue;
          const int64_t delta = decrement ? -static_cast<int64_t>(context->Refs) : static_cast<int64_t>(context->Refs);
          RefCountInlineUndoChange(metadata, context->RecordId.GetRecordIndex(), delta);
        }
        partlyWritten = !RefCountInlineRestoreCounts(target, changedIndexes, compaction_.Datastores, datastoreId);
      }
      if (!partlyWritten && steps != nullptr) partlyWritten = !RefCountInlineCountsNotWritten(*steps, work.DatastoreId);
      // Before the lock goes: a change waiting for it must not land before
      // the zombie mark (which may fail, too), as the caller's record is
      // written again at the next start.
      if (partlyWritten && steps != nullptr) HoldOffGivenUp(datastoreId);
      throw;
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

  // After the target's locks are gone: the marking takes the write lock.
  if (partlyWritten) GiveUpPartlyWrittenDatastore(work.DatastoreId, outcome, work.SessionId);

  if (mode == cmIncrementWithKeyCheck) {
    if (QorMisc::IStatService* stats = RefCountInlineStatistics(compaction_.Stats); stats != nullptr) {
      stats->AddMissingRecords(missingRecords);
    }
  }
  RefCountInlineAnswerUnanswered(records, outcome);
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

  const bool singleInstance = compaction_.Configuration.GetConfiguration()->GetRunningInSingleInstanceMode();
  bool partlyWritten = false;
  // A datastore given up before its lock went: changes waiting for the lock
  // must find it a zombie, or a record's counts written again later (or at a
  // start) would go over them.
  bool zombieMarked = false;
  QorErrorCodes outcome = QorDataStructs::QorNoError;
  try {
    RefCountTarget target(TargetServices(), work.DatastoreId,
                          QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(work.SessionId)),
                          kRefCountChangeRequester, singleInstance, &_keptDatastores);
    QorDataStructs::DatastoreMetadata& metadata = target.Metadata();
    RefCountInlineRefuseZombie(metadata, datastoreId);
    RefuseGivenUp(datastoreId, true);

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

    // Once the new counts may be recorded, a failure that leaves the old ones
    // in the datastore has the record go before the lock does (this guard
    // ends before the target): a start after a crash would write it over the
    // changes made once the lock is gone. Should that fail, the log service
    // removes the record at its next pass.
    bool recordedNotWritten = false;
    const QorMisc::OnScopeExit notWritten([&] {
      if (recordedNotWritten && !partlyWritten) RefCountInlineCountsNotWritten(work.ApplySteps, work.DatastoreId);
    });
    if (work.ApplySteps.BeforeCountsWritten) {
      std::vector<std::pair<uint16_t, int32_t>> counts;
      counts.reserve(changedIndexes.size());
      for (const uint16_t index : changedIndexes) {
        // Copied first: the packed field must not bind to a reference.
        const int32_t refCount = metadata.RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>().RefCount;
        counts.emplace_back(index, refCount);
      }
      std::sort(counts.begin(), counts.end());
      recordedNotWritten = true;
      work.ApplySteps.BeforeCountsWritten(work.DatastoreId, counts);
    }
    // Under the lock. Should the zombie mark fail, a recorded replay's
    // record stays, to be written again by the log service's next pass or at
    // the next start: until a replay lands, the datastore takes no inline
    // change, as that rewrite would undo it.
    const auto giveUp = [&] {
      zombieMarked =
          GiveUpPartlyWrittenDatastoreUnderLock(target, work.DatastoreId, QorMisc::CurrentErrorCode(), work.SessionId);
      if (!zombieMarked && work.ApplySteps.BeforeCountsWritten) HoldOffGivenUp(datastoreId, false);
    };
    try {
      target.WriteBack(changedIndexes);
    } catch (...) {
      if (!target.WriteBackFailedInPart()) throw;
      for (size_t i = entries.size(); i-- > 0;) {
        if (outcomes[i] != QorDataStructs::QorNoError) continue;
        RefCountInlineUndoChange(metadata, entries[i].RecordId.GetRecordIndex(), entries[i].RefDelta);
      }
      partlyWritten = !RefCountInlineRestoreCounts(target, changedIndexes, compaction_.Datastores, datastoreId);
      if (partlyWritten) giveUp();
      throw;
    }
    recordedNotWritten = false;
    try {
      if (work.ApplySteps.AfterCountsWritten) work.ApplySteps.AfterCountsWritten(work.DatastoreId);
    } catch (...) {
      // The end failed (the sync, or marking the record applied): the record
      // of the new counts is still on disk, and a start after a crash would
      // write it over whatever changes once the lock is gone. As for a
      // recorded inline change, the old counts go back (synced, and into the
      // cache, which must not hand out older ones) and the record goes, both
      // before the lock does; the logs stay to be applied again. First the
      // record must fit whatever a crash during the put-back leaves: should
      // that fail, the written counts stand. Should any step fail, the
      // datastore becomes a zombie and the record stays for the next start.
      if (!RefCountInlineBeforeCountsPutBack(work.ApplySteps, work.DatastoreId)) {
        partlyWritten = true;
        giveUp();
        if (!zombieMarked) RefCountInlineCacheStandingCounts(target, datastoreId);
        throw;
      }
      for (size_t i = entries.size(); i-- > 0;) {
        if (outcomes[i] != QorDataStructs::QorNoError) continue;
        RefCountInlineUndoChange(metadata, entries[i].RecordId.GetRecordIndex(), entries[i].RefDelta);
      }
      partlyWritten = !RefCountInlineRestoreCounts(target, changedIndexes, compaction_.Datastores, datastoreId);
      if (!partlyWritten) {
        RefCountInlineCacheStandingCounts(target, datastoreId);
        partlyWritten = !RefCountInlineCountsNotWritten(work.ApplySteps, work.DatastoreId);
      }
      if (partlyWritten) giveUp();
      throw;
    }
    RefCountInlineCountIncrements(compaction_.Stats, work.SessionId, counters, false);
    target.PutIntoCache();
    LetGoAfterReplay(datastoreId);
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

  if (partlyWritten && !zombieMarked) GiveUpPartlyWrittenDatastore(work.DatastoreId, outcome, work.SessionId);

  if (outcome != QorDataStructs::QorNoError) {
    for (QorErrorCodes& code : outcomes) {
      if (code == QorDataStructs::QorNoError) code = outcome;
    }
  }
  settled = true;
  return std::make_shared<RefCountItems::ChangeRefCountInDatastoreResult>();
}

}  // namespace QorCore
