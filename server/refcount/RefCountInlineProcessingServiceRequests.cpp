#include "server/refcount/RefCountInlineProcessingService.h"

#include "qor/QorRecordRawMetadata.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/foundation/util/Semaphore.h"
#include "server/refcount/RefCountInlineOperationGuard.h"
#include "server/refcount/RefCountTarget.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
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

constexpr const char* kRefCountChangeInternalName = "QorCore::RefCountInlineProcessingService::ChangeRefCountInternal";
// Requests of at most this many records change their datastores one after
// the other on the requesting thread.
constexpr uint64_t kRefCountInlineCallerRecords = 256;

}  // namespace

// ---------------------------------------------------------------------------
// Requests

template <typename TResult>
std::shared_ptr<TResult> RefCountInlineProcessingService::RunOnMainQueue(
    std::shared_ptr<RefCountItems::IncrementRefCountInline> request, bool decrement) {
  if (!request) throw QorMisc::ArgumentException("item");
  // On the caller's thread when a slot is free: the request mostly waits for
  // its datastore items, one of which it runs itself.
  auto outcome = _mainQueue.RunAndWait(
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
                                                    const boost::uuids::uuid& sessionId,
                                                    const std::function<void()>& restored) {
  const uint64_t id = datastoreId.ToUInt64();
  bool reachedZero = false;
  // A failed restore is made again at the caller's next start, over whatever
  // the datastore then holds: until then it takes no other change (a replay
  // of the logs a crash left included), or that rewrite would undo it. A
  // datastore that is gone, a zombie or corrupted is done with. Once per
  // failure: under the lock when the lock was taken, else after.
  bool heldOff = false;
  const auto holdOff = [this, id, &heldOff] {
    if (std::exchange(heldOff, true)) return;
    const QorErrorCodes code = QorMisc::CurrentErrorCode();
    if (code == QorDataStructs::QorDatastoreDoesNotExist || code == QorDataStructs::QorDatastoreZombie ||
        code == QorDataStructs::QorDatastoreCorrupted) {
      return;
    }
    HoldOffGivenUp(id);
  };
  try {
    RefCountTarget target(TargetServices(), datastoreId,
                          QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId)),
                          kRefCountChangeRequester, false);
    try {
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
      if (!target.IsActive()) compaction_.Datastores.SyncDatastoreChanges(id);
      target.PutIntoCache();
      if (restored) restored();
    } catch (...) {
      // While the lock is held: no change waiting for it may land first.
      holdOff();
      throw;
    }
  } catch (...) {
    holdOff();
    throw;
  }
  // Whatever compaction ran since the crash ran before these counts.
  if (reachedZero) compactionQueue_.EnqueueDatastores({id});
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
  const uint32_t reservation = (compaction_.Configuration.GetDatastoreConfiguration().DatastoreMaxSize >> 13) * 3;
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
  if (mode == cmDecrement) {
    for (const auto& [datastoreId, contexts] : groups) {
      if (datastoreId.ToUInt64() != 0) held.push_back(datastoreId.ToUInt64());
    }
    try {
      if (!held.empty()) compactionQueue_.HoldDatastores(held);
    } catch (...) {
      const QorErrorCodes code = RefCountInlineQueueFailure("HoldDatastores", held);
      for (auto it = groups.begin(); it != groups.end(); ++it) {
        RefCountInlineAnswerUnanswered(it.value(), code);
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
  // One datastore's outcome; each visited datastore gets it exactly once.
  auto collect = [&](const QorDatastoreId& datastoreId, const std::shared_ptr<Item>& result,
                     const std::exception_ptr& error) {
    try {
      const auto* changed = dynamic_cast<const RefCountItems::ChangeRefCountInDatastoreResult*>(result.get());
      if (error) {
        const QorErrorCodes code = RefCountInlineUnexpectedFailure(error);
        std::lock_guard lock(mutex);
        // Only this datastore's records: the others' changes stand, and a
        // caller told they failed would apply them a second time.
        if (const auto found = groups.find(datastoreId); found != groups.end()) {
          RefCountInlineAnswerUnanswered(found.value(), code);
        }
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
  };
  auto makeWork = [&](const QorDatastoreId& datastoreId, std::vector<RecordContext>* contexts) {
    std::shared_ptr<RefCountItems::ChangeRefCountInDatastore> work;
    if (mode == cmDecrement) {
      work = std::make_shared<RefCountItems::DecrementRefCountInDatastore>(datastoreId, contexts, request.SessionId,
                                                                           request.DatastoreProcessedCallback);
    } else {
      work = std::make_shared<RefCountItems::IncrementRefCountInDatastore>(datastoreId, contexts, request.SessionId,
                                                                           request.DatastoreProcessedCallback);
    }
    return work;
  };
  // Empty record ids keep their QorNoRecord; no datastore to visit.
  std::vector<GroupingMap::iterator> visits;
  visits.reserve(groups.size());
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    if (it->first.ToUInt64() != 0) visits.push_back(it);
  }
  // A small request changes all its datastores on this thread, one after the
  // other in one slot of the datastore queue (taken when the queue has a free
  // one); a large one its last datastore that way, each other on a worker:
  // the hand-over of a slot, or to a worker and back, costs more than the
  // change of a few records.
  const bool small = count <= kRefCountInlineCallerRecords;
  if (small && !visits.empty()) {
    // The datastores visited so far; should the slot be refused (the
    // service is stopping), the others are answered with the refusal.
    size_t visited = 0;
    try {
      _datastoreQueue.RunAndWait(
          makeWork(visits.front()->first, &visits.front().value()),
          [&](const Item& first) -> std::shared_ptr<Item> {
            for (; visited < visits.size(); ++visited) {
              const auto it = visits[visited];
              // Each datastore keeps its failure to itself, as it would in
              // a slot of its own.
              std::exception_ptr failure;
              std::shared_ptr<Item> result;
              try {
                result = visited == 0 ? ChangeRefCountInDatastoreInternal(first, mode, steps)
                                      : ChangeRefCountInDatastoreInternal(*makeWork(it->first, &it.value()), mode, steps);
              } catch (...) {
                failure = std::current_exception();
              }
              collect(it->first, failure ? nullptr : result, failure);
            }
            return nullptr;
          });
    } catch (...) {
      const QorErrorCodes code = QorMisc::CurrentExceptionToErrorCode();
      for (; visited < visits.size(); ++visited) {
        QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
                "Failed to queue the ref count change of DS %s, error %d", visits[visited]->first.ToUInt64(), code);
        RefCountInlineAnswerUnanswered(visits[visited].value(), code);
      }
    }
  }
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    const QorDatastoreId datastoreId = it->first;
    if (datastoreId.ToUInt64() == 0 || small) continue;
    std::vector<RecordContext>* contexts = &it.value();
    semaphore.Wait();
    std::shared_ptr<RefCountItems::ChangeRefCountInDatastore> work = makeWork(datastoreId, contexts);
    try {
      if (it == visits.back()) {
        // The processor keeps its failure to itself: whatever RunAndWait
        // throws is then a refusal, answered as a failed Push is.
        std::exception_ptr failure;
        std::shared_ptr<Item> result = _datastoreQueue.RunAndWait(
            std::move(work), [this, mode, steps, &failure](const Item& item) -> std::shared_ptr<Item> {
              try {
                return ChangeRefCountInDatastoreInternal(item, mode, steps);
              } catch (...) {
                failure = std::current_exception();
                return nullptr;
              }
            });
        collect(datastoreId, failure ? nullptr : result, failure);
        semaphore.Release();
        continue;
      }
      _datastoreQueue.Push(
          std::move(work),
          [this, mode, steps](const Item& item) -> std::shared_ptr<Item> {
            return ChangeRefCountInDatastoreInternal(item, mode, steps);
          },
          [&collect, &semaphore, datastoreId](std::shared_ptr<Item> result, std::exception_ptr error) {
            collect(datastoreId, result, error);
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
      RefCountInlineAnswerUnanswered(*contexts, code);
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

}  // namespace QorCore
