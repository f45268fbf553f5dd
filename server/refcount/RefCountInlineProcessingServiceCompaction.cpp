/*
 * Marks datastores as zombies and records as corrupted, and compacts datastores once their
 * reference counts have been written. EmitInlineCompaction queues one work item per datastore,
 * CompactDatastoreWork runs it, and a completion callback gathers erased keys and failures into
 * lists shared under a mutex. The emitting thread waits for the whole batch before it deletes the
 * erased records' keys from the dedupe cache, so that deletion happens once per batch. A
 * compaction that fails is reported as a datastore still to be compacted, not as failed records.
 * The last two methods settle what becomes of the datastores' places in the compaction queue.
 */
#include "server/refcount/RefCountInlineProcessingService.h"

#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/Semaphore.h"
#include "server/refcount/RefCountInlineOperationGuard.h"
#include "server/refcount/RefCountTarget.h"
#include "server/workitems/DeleteKeys.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace QorCore {

namespace RefCountItems = ExecutionQueueItems;

using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;

// ---------------------------------------------------------------------------
// Zombie datastores and corrupted records

void RefCountInlineProcessingService::MakeZombieDatastore(const QorDatastoreId& datastoreId, QorErrorCodes errorCode,
                                                          const boost::uuids::uuid& sessionId) {
  const uint64_t id = datastoreId.ToUInt64();
  QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Datastore %s will become zombie now", id);
  // The target lives until the method returns, so the marking, the cache update and the end of the
  // hold-off all happen within its lifetime. Callers must have let go of their own locks on the
  // datastore first, as the target takes the write lock.
  RefCountTarget target(TargetServices(), datastoreId,
                        QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId)),
                        kRefCountMarkingRequester, false);
  target.Datastore().MakeZombie(errorCode);
  if (!target.IsActive()) {
    // Later lookups in the cache must see the flag.
    std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata = target.Datastore().GetMetadata();
    // The metadata pointer is fetched before the close and shares ownership, so it can still go
    // into the cache afterwards. An active datastore skips this block: it is neither closed here
    // nor put into the cache.
    target.CloseDatastore();
    if (metadata) compaction_.MetadataCache.Put(id, metadata);
  }
  // Reached only if the marking did not throw. From here the zombie flag itself makes count
  // changes fail, so the separate hold-off entry is no longer needed; after a failed marking that
  // entry stays and goes on refusing changes.
  LetGoGivenUp(id);
  QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Datastore %s is zombie", id);
}

// Takes the datastore's lock itself and keeps it to the end, so the stored flags and the cache
// removal appear as one step to others using that lock. The flags matter to increments with a key
// check, which answer QorRecordCorrupted for a marked record instead of adding a reference.
void RefCountInlineProcessingService::MarkCorruptedRecords(const QorDatastoreId& datastoreId,
                                                           const std::vector<QorRecordId>& recordIds,
                                                           const boost::uuids::uuid& sessionId) {
  const uint64_t id = datastoreId.ToUInt64();
  QorResourceLock::DatastoreReadWriteLock lock(compaction_.Locks, id, kRefCountMarkingRequester);
  std::lock_guard hold(lock);
  std::unique_ptr<IMutableDatastore> datastore = compaction_.Datastores.OpenMutableDatastore(
      id, QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(sessionId)));
  datastore->MarkCorruptedRecords(recordIds);
  datastore.reset();
  // A cached copy without the flags would be written back over them by the
  // next reference-count change of these records.
  compaction_.MetadataCache.Remove(id);
}

// ---------------------------------------------------------------------------
// Compaction hand-off

std::vector<QorDatastoreId> RefCountInlineProcessingService::EmitInlineCompaction(
    GroupingMap& groups, const std::vector<QorDatastoreId>& datastoreIds, const boost::uuids::uuid& sessionId,
    const DatastoreProcessedCallback& callback) {
  // Guards erasedKeys and notCompacted, which completion callbacks may change while this loop is
  // still queuing or handling a failed push.
  std::mutex mutex;
  std::vector<ErasedRecord> erasedKeys;
  std::vector<QorDatastoreId> notCompacted;
  // One permit per datastore, so the loop is not throttled: with 3 ids, three waits take the 3
  // permits, and WaitAll below returns once all of them have been given back.
  QorMisc::Semaphore semaphore(datastoreIds.size());
  for (const QorDatastoreId& datastoreId : datastoreIds) {
    semaphore.Wait();
    const auto found = groups.find(datastoreId);
    QOR_ASSERT(found != groups.end());
    // The work item keeps this raw pointer into the map, so groups must not be changed until
    // WaitAll has returned.
    std::vector<RecordContext>* contexts = &found.value();
    auto work = std::make_shared<RefCountItems::CompactDatastore>(datastoreId, contexts, sessionId, callback);
    try {
      _datastoreQueue.Push(
          std::move(work), [this](const Item& item) -> std::shared_ptr<Item> { return CompactDatastoreWork(item); },
          [&, datastoreId](std::shared_ptr<Item> result, std::exception_ptr error) {
            try {
              // The cast gives null for a missing result as well as for one of another type; both
              // count as not compacted.
              const auto* compacted = dynamic_cast<const RefCountItems::CompactDatastoreResult*>(result.get());
              // Logged only: the counts are written (see below).
              if (error) RefCountInlineUnexpectedFailure(error);
              std::lock_guard lock(mutex);
              if (error || compacted == nullptr || !compacted->Succeeded) notCompacted.push_back(datastoreId);
              // Keys are taken even from a compaction that did not succeed, since it may have
              // erased some records before it failed.
              if (compacted != nullptr && !compacted->ErasedKeys.empty()) {
                erasedKeys.insert(erasedKeys.end(), compacted->ErasedKeys.begin(), compacted->ErasedKeys.end());
              }
            } catch (...) {
              QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Fatal,
                      "Failed to collect the compaction of DS %s", datastoreId.ToUInt64());
            }
            // Outside the inner try, so a failure while collecting still gives the permit back and
            // WaitAll cannot hang on it. It also comes after the mutex is unlocked: once the last
            // permit is back, the emitting method may return and destroy the locals captured by
            // reference.
            semaphore.Release();
          });
    } catch (...) {
      // Not compacted: the datastore stays queued for a later pass.
      semaphore.Release();
      const QorErrorCodes code = QorMisc::CurrentExceptionToErrorCode();
      QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Error,
              "Failed to queue the compaction of DS %s, error %d", datastoreId.ToUInt64(), code);
      std::lock_guard lock(mutex);
      notCompacted.push_back(datastoreId);
    }
  }
  // Must come before any return or unlocked read of the lists, because callbacks hold references
  // to them until they release their permits.
  semaphore.WaitAll();

  if (erasedKeys.empty()) return notCompacted;
  // The counts are changed and the records erased by now: a failure here must
  // not reach the caller as a failed request, which a retry would apply
  // twice. Keys left behind only point at records that no longer exist, which
  // a later lookup answers as not stored.
  try {
    auto deleteKeys = workItems_.CreateDeleteKeys(erasedKeys);
    dedupeCache_.DoDeleteKeysWork(std::move(deleteKeys));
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
    // A request may name a record more than once, so its references are summed for the log:
    // entries of 2 and 3 for record 7 print as "ID 7, refs to dec. 5".
    for (const RecordContext& context : *work.Records) requested[context.RecordId.Record] += context.Refs;
    std::string records;
    for (const auto& [recordId, refs] : requested) {
      records += QorMisc::FormatString("ID %llu, refs to dec. %d, ", recordId, refs);
    }
    QOR_LOG(LogService::InlineRefCountProcessingService, LogSeverity::Warning,
            "Datastore %llu has been deleted however the following records were requested to dec. ref count:\n%s",
            datastoreId, records);
  }
  // A failed compaction is not the records' failure: their counts are written
  // and stand, and answering them failed would have a retry change them twice.
  // The datastore stays queued (not Succeeded) for a later pass.
  auto result = std::make_shared<RefCountItems::CompactDatastoreResult>();
  result->ErasedKeys = std::move(erasedKeys);
  result->Outcome = outcome;
  // Only the error code decides success. A datastore that was not found but left the code at 0
  // counts as compacted and is not reported for another pass.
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
  // Without a hold nothing will compact these datastores, so their records are answered with
  // QorInvalidOperation. An id without a group is skipped here, whereas EmitInlineCompaction
  // asserts that the group exists.
  for (const QorDatastoreId& datastoreId : datastoreIds) {
    const auto found = groups.find(datastoreId);
    if (found == groups.end()) continue;
    RefCountInlineAnswerUnanswered(found.value(), code);
  }
}

void RefCountInlineProcessingService::ReleaseHeldDatastores(const std::vector<uint64_t>& held,
                                                            const std::vector<uint64_t>& pending) {
  std::unordered_set<uint64_t> keep(pending.begin(), pending.end());
  std::vector<uint64_t> compacted;
  std::vector<uint64_t> stay;
  // Splits the held ids by whether they are still pending: held 4, 7, 9 with pending 7 gives
  // compacted 4, 9 and stay 7. A pending id that is not held is ignored.
  for (const uint64_t id : held) (keep.count(id) != 0 ? stay : compacted).push_back(id);
  // The counts are written: a failure here only leaves entries queued,
  // which a later compaction finds with nothing to do.
  try {
    compactionQueue_.ReleaseDatastores(compacted, stay);
  } catch (...) {
    RefCountInlineQueueFailure("ReleaseDatastores", held);
  }
}

}  // namespace QorCore
