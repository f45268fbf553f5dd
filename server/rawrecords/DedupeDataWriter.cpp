/*
 * Writes a batch of records for a write session and gives back one record id and one error code
 * per record. WriteRawRecords checks the batch, asks the dedupe cache which keys are already
 * stored, adds references to those records, and sends only the rest to WriteDataToDatastores. That
 * method cuts the records into chunks, posts one work item per chunk and blocks until the whole
 * batch has finished. Ids gained before a failure still reach the caller, because references may
 * already be held for them, so the order in which results are copied and errors rethrown matters
 * throughout. The public entry points turn failures inside the batch into error codes, while the
 * helpers beneath them throw.
 */
#include "server/rawrecords/DedupeDataWriter.h"

#include "server/datastores/records/FillErrorBuffer.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/chunking/IDataChunker.h"
#include "server/pipeline/writing/IDataWritingService.h"
#include "server/pipeline/writing/WriteDataBatch.h"
#include "server/refcount/IRefCountInlineProcessingService.h"
#include "server/refcount/IRefCountLogService.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"
#include "server/workitems/IncrementRefCountInline.h"
#include "server/workitems/MakeRefCountLogs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

namespace QorCore {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

// A whole-batch refusal that is answered before anything is looked up.
class DedupeWriterBatchRefused : public QorMisc::QorException {
 public:
  // The code is fixed, so the handler in WriteRawRecords takes this for a QorException, logs its
  // message and hands QorInvalidParameter to the caller instead of letting the throw escape.
  explicit DedupeWriterBatchRefused(const std::string& message)
      : QorMisc::QorException(QorDataStructs::QorInvalidParameter, message) {}
};

// Rebuilds the three summary flags after ids have been taken out of a result. WriteRawRecords
// picks its path from these flags alone, so stale ones would make it skip records that still have
// to be written. Example: A with QorNoError, B pending and C without an id give AnyInDedupeCache
// true, AnyExisting true and AllExisting false.
void DedupeWriterRecomputeFlags(ExecutionQueueItems::AskRecordIdsResult& result) {
  result.AnyInDedupeCache = false;
  result.AnyExisting = false;
  // An empty result must not count as "all existing", which the loop alone would leave true.
  bool all = !result.RecordIds.empty();
  for (size_t i = 0; i < result.RecordIds.size(); ++i) {
    const bool hasId = !result.RecordIds[i].IsEmpty();
    // A record pending for the session has an id but carries another code, so it counts as
    // existing and not as found in the cache.
    if (hasId && result.Errors[i] == QorDataStructs::QorNoError) result.AnyInDedupeCache = true;
    if (hasId) result.AnyExisting = true;
    if (!hasId) all = false;
  }
  result.AllExisting = all;
}

}  // namespace

DedupeDataWriter::DedupeDataWriter(const RecordWriterServices& services, uint32_t datastoreMaxSize)
    : services_(services), datastoreMaxSize_(datastoreMaxSize) {}

// Takes T only for its DataSize and Key. The order is: refuse bad batches, look up the keys, write
// what is missing, then settle the per-record codes after the try block. A refused batch has
// therefore added no references and written nothing.
template <typename T>
void DedupeDataWriter::WriteRawRecords(const QorRemoteCommon::WriteSession& session, const uint8_t* data,
                                       const T* metadata, std::vector<QorRecordId>& recordIds, uint64_t count,
                                       QorErrorCodes& errorCode, std::vector<QorErrorCodes>& perRecordErrors,
                                       bool refCountLogs, bool dedupe, uint32_t recordSize) {
  // Outputs are reset first, so results of an earlier call never show through; a count of 0 ends
  // as success with both vectors empty.
  errorCode = QorDataStructs::QorNoError;
  recordIds.clear();
  perRecordErrors.clear();
  if (count == 0) return;
  // The outputs and the copies below hold `count` elements of up to
  // sizeof(T) bytes: a count beyond that is refused before anything is held.
  if (count > std::numeric_limits<size_t>::max() / std::max(sizeof(T), sizeof(QorRecordKey)) ||
      count > recordIds.max_size() || count > perRecordErrors.max_size()) {
    QOR_LOG(LogService::WorkflowExecutionService, LogSeverity::Error,
            "Caught an exception while writing raw records. Error code: %d", QorDataStructs::QorInvalidParameter);
    // Both vectors stay empty here, unlike in later failures, since they could not hold count
    // elements. A caller must not index them by record without looking at their size.
    errorCode = QorDataStructs::QorInvalidParameter;
    return;
  }

  // Set only once the lookup and the reference counting have both succeeded. Null means that
  // dedupe is off or that the lookup threw; the code after the handler tells the two apart through
  // `asked`.
  std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> found;
  // The dedupe cache's answer, also when what follows the ask fails.
  std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> asked;
  try {
    // Sizing the outputs comes before the checks so that a refusal can be reported per record:
    // three records with null metadata come back as three empty ids, each with
    // QorInvalidParameter.
    recordIds.assign(count, QorDataStructs::gEmptyRecordId);
    perRecordErrors.assign(count, QorDataStructs::QorNoError);
    if (metadata == nullptr) throw DedupeWriterBatchRefused("The batch has no record metadata");

    // Sizes add up in 64 bits, and every record must fit into a datastore:
    // a datastore refuses only the first record it is given.
    uint64_t total = 0;
    // One oversized record refuses the whole batch. With a limit of 1024, a record of 1023 bytes
    // passes and one of 1024 does not; a limit of 0 would refuse even an empty record.
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t size = metadata[i].DataSize;
      if (size >= datastoreMaxSize_) {
        // Names the setting: a server configured with datastores smaller than
        // the blocks its clients send refuses every such write, and the code
        // alone does not say that the configuration is the cause.
        throw DedupeWriterBatchRefused(QorMisc::FormatString(
            "Record %llu of the batch holds %u bytes; a datastore takes only records of less than %u bytes, the "
            "configured \"datastoreMaxSize\" (\"DatastoreMaxSize\" in an XML configuration), which must exceed "
            "the largest record the clients send",
            i, size, datastoreMaxSize_));
      }
      // Compares against the room left before adding, because the unsigned sum would wrap around
      // silently and could no longer be checked afterwards.
      if (total > std::numeric_limits<uint64_t>::max() - size) {
        throw DedupeWriterBatchRefused("The batch's data sizes overflow");
      }
      total += size;
    }
    // A null buffer is accepted when the sizes add up to 0, as there are no bytes to read.
    if (data == nullptr && total != 0) throw DedupeWriterBatchRefused("The batch has no data");

    std::vector<QorRecordKey> keys(count);
    for (uint64_t i = 0; i < count; ++i) keys[i] = metadata[i].Key;
    // Counted after the checks and before the lookup: refused batches add nothing, while records
    // that turn out to be duplicates count in full.
    if (services_.Statistics != nullptr) services_.Statistics->AddReceivedDataBytes(total);

    if (dedupe) {
      uint32_t recordType = 0;
      found = AskRecordIdsIncrementRefs(count, keys.data(), session, refCountLogs ? RefCountLogs : InlineWithKeys,
                                        recordType, asked);
    }

    // Nothing is written and the caller's data is not read. The codes are copied as they are, so
    // pending records keep QorRecordInPendingCache.
    if (found && found->AllExisting) {
      recordIds = found->RecordIds;
      perRecordErrors = found->Errors;
    } else if (found && found->AnyExisting) {
      // Mixed batch: the missing records are gathered with their place in the batch and their byte
      // offset in the caller's buffer. Example: sizes 10, 20 and 30 with the second record known
      // give positions 0 and 2, offsets 0 and 30, and 40 new bytes.
      std::vector<T> newRecords;
      std::vector<uint64_t> newPositions;
      std::vector<uint64_t> newOffsets;
      uint64_t offset = 0;
      uint64_t newBytes = 0;
      for (uint64_t i = 0; i < count; ++i) {
        const uint32_t size = metadata[i].DataSize;
        if (found->RecordIds[i].IsEmpty()) {
          const QorErrorCodes dedupeErr = found->Errors[i];
          QOR_ASSERT(dedupeErr != QorDataStructs::QorErrorCodes::QorNoError);
          newRecords.push_back(metadata[i]);
          newPositions.push_back(i);
          newOffsets.push_back(offset);
          newBytes += size;
        } else {
          recordIds[i] = found->RecordIds[i];
          perRecordErrors[i] = found->Errors[i] == QorDataStructs::QorRecordInPendingCache
                                   ? QorDataStructs::QorRecordInPendingCache
                                   : QorDataStructs::QorNoError;
        }
        // Advances for known records too, since their bytes also lie in the caller's buffer;
        // skipping them would shift the offset of each new record that follows.
        offset += size;
      }
      std::vector<QorRecordId> newIds(newRecords.size(), QorDataStructs::gEmptyRecordId);
      // Holds a write failure back until the new ids have been moved to their places in recordIds;
      // letting it through at once would lose the ids of chunks that were written.
      std::exception_ptr failure;
      try {
        // The new records are taken from the caller's buffer where they lie:
        // gathered in one copy by the chunker, or not copied at all.
        WriteDataToDatastores(newIds, RecordDataBuffer::Borrow(data, total), newRecords, &newOffsets, newBytes,
                              session, recordSize);
      } catch (...) {
        failure = std::current_exception();
      }
      // Ids written before a failure reach the caller too.
      for (size_t j = 0; j < newPositions.size(); ++j) {
        recordIds[newPositions[j]] = newIds[j];
        // Provisional: when the write failed, the last loop of this method replaces this code for
        // records whose id is still empty.
        perRecordErrors[newPositions[j]] = QorDataStructs::QorNoError;
      }
      if (failure) std::rethrow_exception(failure);
    } else {
      // Dedupe is off or no key was known, so the whole batch is written. Null offsets select the
      // chunker call that gets no positions, and `total` covers all the records.
      const std::vector<T> all(metadata, metadata + count);
      WriteDataToDatastores(recordIds, RecordDataBuffer::Borrow(data, total), all, nullptr, total, session,
                            recordSize);
      std::fill(perRecordErrors.begin(), perRecordErrors.end(), QorDataStructs::QorNoError);
    }

    // On success each record has an id, and its code is either QorNoError or
    // QorRecordInPendingCache.
    QOR_ASSERT(std::all_of(recordIds.begin(), recordIds.end(), [](QorDataStructs::QorRecordId& rec) {
      return rec.Record != QorDataStructs::gEmptyRecordId.Record;
    }));
    QOR_ASSERT(std::all_of(perRecordErrors.begin(), perRecordErrors.end(), [](QorErrorCodes err) {
      return err == QorDataStructs::QorErrorCodes::QorNoError ||
             err == QorDataStructs::QorErrorCodes::QorRecordInPendingCache;
    }));
    return;
  } catch (...) {
    // The failure is not rethrown. It becomes errorCode, and control falls through to the code
    // below, which decides record by record what the caller may keep.
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    errorCode = failure.Code;
    if (failure.Exception == nullptr) {
      QOR_LOG(LogService::WorkflowExecutionService, LogSeverity::Error,
              "Caught unidentified exception while writing raw records.");
    } else if (dynamic_cast<const QorMisc::QorException*>(failure.Exception) != nullptr) {
      QOR_LOG_EXCEPTION(LogService::WorkflowExecutionService, LogSeverity::Error, *failure.Exception,
                        "Caught an exception while writing raw records. Error code: %d",
                        static_cast<uint64_t>(failure.Code));
    } else {
      QOR_LOG_EXCEPTION(LogService::WorkflowExecutionService, LogSeverity::Error, *failure.Exception,
                        "Caught an exception while writing raw records.");
    }
  }

  // Records that got an id keep it (references were added for them); every
  // other record gets the failure's code.
  if (recordIds.size() != count || perRecordErrors.size() != count) {
    // Reached when sizing the outputs itself failed, for instance for lack of memory. There are
    // then no per-record results to settle, and errorCode alone tells of the failure.
    recordIds.clear();
    perRecordErrors.clear();
    return;
  }
  if (!found && asked) {
    // The ask itself added a reference to each record pending for the
    // session before the batch failed (ids of two record types, references
    // that could not be added at all): those are the caller's too.
    for (uint64_t i = 0; i < count; ++i) {
      // Ids with any other code are left out: their references were to be added by
      // IncrementRefCount, and the throw came before or during that step.
      if (asked->Errors[i] == QorDataStructs::QorRecordInPendingCache && !asked->RecordIds[i].IsEmpty()) {
        recordIds[i] = asked->RecordIds[i];
        perRecordErrors[i] = QorDataStructs::QorRecordInPendingCache;
      }
    }
  }
  // Example: a batch of three fails with code 10 after only the first record got an id; the codes
  // become QorNoError, 10, 10. A pending record keeps its own code, so the caller can still tell
  // it apart.
  for (uint64_t i = 0; i < count; ++i) {
    if (recordIds[i].IsEmpty()) {
      perRecordErrors[i] = errorCode;
    } else if (perRecordErrors[i] != QorDataStructs::QorRecordInPendingCache) {
      perRecordErrors[i] = QorDataStructs::QorNoError;
    }
  }
}

// Expects recordIds to have one element per record already. It throws on failure, but only after
// filling in the ids the batch did obtain, and both callers' paths in WriteRawRecords rely on
// that.
template <typename T>
void DedupeDataWriter::WriteDataToDatastores(std::vector<QorRecordId>& recordIds, const RecordDataBuffer& buffer,
                                             const std::vector<T>& records, const std::vector<uint64_t>* offsets,
                                             uint64_t recordBytes, const QorRemoteCommon::WriteSession& session,
                                             uint32_t recordSize) {
  std::vector<DedupedDataChunk<T>> chunks;
  if (offsets == nullptr) {
    services_.Chunker.ChunkRecords(buffer, records, chunks);
  } else {
    services_.Chunker.ChunkRecords(buffer, records, *offsets, chunks);
  }
  // Without chunks there is no owner to measure and nothing to post; recordIds stays as the caller
  // set it.
  if (chunks.empty()) return;
  QOR_ASSERT(recordIds.size() == records.size());

  // The size of the buffer behind the first chunk stands for what is left to store. Example: four
  // records of 1000 bytes in all, a recordSize of 256 and 600 bytes kept give 400 deduplicated
  // bytes and 1024 - 600 = 424 nominal bytes saved.
  const uint64_t kept = chunks.front().Owner->Buffer.Size();
  const uint64_t dedupedBytes = recordBytes > kept ? recordBytes - kept : 0;
  // Processing may grow incompressible records; the saving is then 0, not a
  // wrapped-around count.
  const uint64_t nominal = static_cast<uint64_t>(records.size()) * recordSize;
  const uint64_t reducedBytes = nominal > kept ? nominal - kept : 0;
  if (auto* statistics = services_.Statistics; statistics != nullptr) {
    statistics->AddDeduplicatedBytes(dedupedBytes);
    statistics->AddNominalBytesSaved(reducedBytes);
    // The lambda captures the count by value, so it does not depend on this frame whenever it is
    // run.
    statistics->GetWriteSessionStatService()->UpdateWriteSessionStats(
        QorMisc::ToBoostUuid(session.Id),
        [dedupedBytes](QorDataStructs::WriteSessionStats& stats) { stats.DeduplicatedBytes += dedupedBytes; });
  }

  // The batch lives on this stack frame while the posted items hold its address, so no path may
  // leave the function between the first post and Wait.
  WriteDataBatch batch(records.size(), chunks.size());
  std::vector<std::shared_ptr<ExecutionQueueItems::WriteData<T>>> items;
  // Reserved up front so that push_back in the loop does not reallocate; the vector also keeps the
  // items alive until the wait is over.
  items.reserve(chunks.size());
  std::exception_ptr postFailure;
  for (size_t i = 0; i < chunks.size(); ++i) {
    try {
      auto item = services_.WorkItems.CreateWriteData(chunks[i], session);
      items.push_back(item);
      services_.DataWriting.WriteData(item, &batch);
    } catch (...) {
      // The items already posted still finish the batch: it may only go
      // once they have.
      postFailure = std::current_exception();
      // Covers the item that failed and those never posted. With five chunks and a failure at i =
      // 2, three are abandoned and Wait still waits for the two posted ones.
      batch.AbandonItems(chunks.size() - i, nullptr);
      break;
    }
  }
  batch.Wait();

  const auto& written = batch.GetRecordIds();
  // Must come before either throw below: this is how ids from chunks that succeeded get out of a
  // batch that failed.
  std::copy(written.begin(), written.end(), recordIds.begin());
  // A posting failure goes first and is passed on unchanged, even if the batch holds an error of
  // its own.
  if (postFailure) std::rethrow_exception(postFailure);
  if (const std::exception_ptr error = batch.GetError()) {
    // A failure of ours keeps its code: a storage that cannot be reached
    // answers as such (58 for cloud storage, 14 for local files), never as
    // an internal error; so does running out of memory (122). Anything else
    // reaches the caller as a standard error (code 10) with the failure's
    // text (a throw of something that is no std::exception reads as a
    // GenericException).
    const QorMisc::Failure failure = QorMisc::ClassifyFailure(error);
    if (dynamic_cast<const QorMisc::QorException*>(failure.Exception) != nullptr ||
        failure.Code == QorDataStructs::QorNoMemory) {
      QOR_LOG_EXCEPTION(LogService::WorkflowExecutionService, LogSeverity::Error, *failure.Exception,
                        "Writing %d records to datastores failed", static_cast<uint64_t>(records.size()));
      std::rethrow_exception(error);
    }
    const std::runtime_error converted(failure.Exception != nullptr ? failure.Exception->what()
                                                                    : QorMisc::GenericException().what());
    QOR_LOG_EXCEPTION(LogService::WorkflowExecutionService, LogSeverity::Error, converted,
                      "Writing %d records to datastores failed", static_cast<uint64_t>(records.size()));
    throw converted;
  }
}

// For callers that do not need the cache's answer when the call throws; it is dropped here.
std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> DedupeDataWriter::AskRecordIdsIncrementRefs(
    uint64_t count, const QorRecordKey* keys, const QorRemoteCommon::WriteSession& session, int32_t mode,
    uint32_t& recordType) {
  std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> asked;
  return AskRecordIdsIncrementRefs(count, keys, session, mode, recordType, asked);
}

// Looks the keys up, then adds a reference to each record found with QorNoError. A record whose
// reference cannot be added is turned back into a missing one, so that WriteRawRecords stores it
// anew.
std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> DedupeDataWriter::AskRecordIdsIncrementRefs(
    uint64_t count, const QorRecordKey* keys, const QorRemoteCommon::WriteSession& session, int32_t mode,
    uint32_t& recordType, std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult>& asked) {
  auto item = services_.WorkItems.CreateAskRecordIds(keys, count, session);
  auto result = services_.DedupeCache.DoAskExistingRecordsWork(item);
  QOR_ASSERT(result != nullptr && result->RecordIds.size() == count && result->Errors.size() == count);
  // Handed out before anything below can throw, so the caller can recover pending ids. It is the
  // same object as `result`, so the changes made further down show in it too.
  asked = result;

  // Stays 0 when no id was found. Otherwise it is the type of the first id, and a differing type
  // throws before IncrementRefCount has touched any of the cached records.
  recordType = 0;
  bool first = true;
  for (const auto& id : result->RecordIds) {
    if (id.IsEmpty()) continue;
    const uint32_t type = id.GetRecordType();
    if (first) {
      recordType = type;
      first = false;
    } else if (type != recordType) {
      throw QorMisc::InvalidOperationException("All records should be of the same type",
                                               QorDataStructs::QorInvalidOperation);
    }
  }

  if (result->AnyInDedupeCache) {
    // Keeps one slot per key, with empty ids where nothing is to be added, so that ids, keys and
    // failures share the same index.
    std::vector<QorRecordId> toIncrement(count, QorDataStructs::gEmptyRecordId);
    std::vector<QorErrorCodes> failures(count, QorDataStructs::QorNoError);
    for (uint64_t i = 0; i < count; ++i) {
      // Skips missing records as well as pending ones; a second reference to a pending record
      // would be one too many, as the lookup has already added it.
      if (result->Errors[i] != QorDataStructs::QorNoError) continue;
      const QorRecordId rec = result->RecordIds[i];
      QOR_ASSERT(rec.Record != QorDataStructs::gEmptyRecordId.Record);
      toIncrement[i] = rec;
    }
    IncrementRefCount(toIncrement.data(), count, failures, keys, session, mode);
    bool changed = false;
    for (uint64_t i = 0; i < count; ++i) {
      // Pending records keep their id whatever was reported for their empty slot. A record without
      // a reported failure keeps the code the lookup gave it.
      if (failures[i] == QorDataStructs::QorNoError ||
          result->Errors[i] == QorDataStructs::QorRecordInPendingCache) {
        continue;
      }
      if (result->Errors[i] != failures[i] || !result->RecordIds[i].IsEmpty()) changed = true;
      // Example: A and B were both found and B's reference fails. B loses its id and takes the
      // failure code, AllExisting turns false, and only B is written.
      result->Errors[i] = failures[i];
      result->RecordIds[i] = QorDataStructs::gEmptyRecordId;
    }
    if (changed) DedupeWriterRecomputeFlags(*result);
  }
  return result;
}

// Adds one reference per slot in the way `mode` selects and merges the reported codes into
// failedRecords, which must already hold count elements. A failure of a single record is reported
// there, not thrown.
void DedupeDataWriter::IncrementRefCount(const QorRecordId* recordIds, uint64_t count,
                                         std::vector<QorErrorCodes>& failedRecords, const QorRecordKey* keys,
                                         const QorRemoteCommon::WriteSession& session, int32_t mode) {
  std::vector<QorErrorCodes> reported;
  switch (mode) {
    // Returns before the size checks and leaves failedRecords untouched, so the caller sees no
    // failures.
    case NoRefCountChange:
      return;
    case RefCountLogs: {
      // Stays empty when the caller has no keys; the pointer is not read in that case.
      std::vector<QorRecordKey> keyCopies;
      if (keys != nullptr) keyCopies.assign(keys, keys + count);
      const std::vector<int32_t> changes(count, 1);
      const std::vector<QorRecordId> ids(recordIds, recordIds + count);
      auto item = services_.WorkItems.CreateMakeRefCountLogs(ids, changes, keyCopies, session);
      // A steady clock keeps changes of the system time out of the measurement. The time is capped
      // at the 32-bit maximum instead of wrapping, and a call that throws records none.
      const auto start = std::chrono::steady_clock::now();
      auto result = services_.RefCountLogs.DoMakeRefCountLogsWorkAsync(item);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (services_.Statistics != nullptr) {
        services_.Statistics->RecordOperationTime(
            static_cast<int32_t>(ExecutionQueueItems::ItemTypeId::MakeRefCountLogs),
            static_cast<uint32_t>(std::min<int64_t>(elapsed, std::numeric_limits<uint32_t>::max())));
      }
      QOR_ASSERT(result != nullptr);
      reported = result->FailedRecords;
      break;
    }
    case InlineWithKeys:
    case InlineWithoutKeys: {
      auto item =
          services_.WorkItems.CreateIncrementRefCountInline(recordIds, count, keys, session, mode == InlineWithoutKeys);
      auto result = services_.InlineCounting.DoIncrementRefCountInlineWork(item);
      QOR_ASSERT(result != nullptr);
      reported = result->FailedRecords;
      break;
    }
    default:
      // The mode arrives as a plain int32_t, so a value without a case can get this far; a new
      // mode needs its own case above.
      QorMisc::FailAssertion("QorCore::DedupeDataWriter::IncrementRefCount", "Unsupported ref-count change mode");
  }
  const uint64_t recordCount = count;
  QOR_ASSERT(failedRecords.size() == recordCount);
  QOR_ASSERT(reported.size() == recordCount);
  for (uint64_t i = 0; i < recordCount; ++i) {
    // A code already present wins over the newly reported one, so the first failure of a record is
    // the one that is kept.
    if (failedRecords[i] == QorDataStructs::QorNoError && reported[i] != QorDataStructs::QorNoError) {
      failedRecords[i] = reported[i];
    }
  }
}

void DedupeDataWriter::FillErrorBuffer(const std::vector<QorRecordId>& recordIds,
                                       std::vector<QorErrorCodes>& perRecordErrors, QorErrorCodes code) {
  FillErrorBufferIn("QorCore::DedupeDataWriter::FillErrorBuffer", recordIds, perRecordErrors, code);
}

// The template bodies live in this source file, so other source files can link only against the
// types instantiated here. Another metadata type needs both instantiations as well as its own
// overload below.
template void DedupeDataWriter::WriteRawRecords<QorDataStructs::QorRecordMetadata>(
    const QorRemoteCommon::WriteSession&, const uint8_t*, const QorDataStructs::QorRecordMetadata*,
    std::vector<QorRecordId>&, uint64_t, QorErrorCodes&, std::vector<QorErrorCodes>&, bool, bool, uint32_t);
template void DedupeDataWriter::WriteRawRecords<QorDataStructs::QorUglyRecordMetadata>(
    const QorRemoteCommon::WriteSession&, const uint8_t*, const QorDataStructs::QorUglyRecordMetadata*,
    std::vector<QorRecordId>&, uint64_t, QorErrorCodes&, std::vector<QorErrorCodes>&, bool, bool, uint32_t);
template void DedupeDataWriter::WriteDataToDatastores<QorDataStructs::QorRecordMetadata>(
    std::vector<QorRecordId>&, const RecordDataBuffer&, const std::vector<QorDataStructs::QorRecordMetadata>&,
    const std::vector<uint64_t>*, uint64_t, const QorRemoteCommon::WriteSession&, uint32_t);
template void DedupeDataWriter::WriteDataToDatastores<QorDataStructs::QorUglyRecordMetadata>(
    std::vector<QorRecordId>&, const RecordDataBuffer&, const std::vector<QorDataStructs::QorUglyRecordMetadata>&,
    const std::vector<uint64_t>*, uint64_t, const QorRemoteCommon::WriteSession&, uint32_t);

// The explicit template argument in the call is essential: without it, overload resolution would
// prefer this non-template function and it would call itself without end. The same holds for the
// overload below.
void DedupeDataWriter::WriteRawRecords(const QorRemoteCommon::WriteSession& session, const uint8_t* data,
                                       const QorDataStructs::QorRecordMetadata* metadata,
                                       std::vector<QorRecordId>& recordIds, uint64_t count, QorErrorCodes& errorCode,
                                       std::vector<QorErrorCodes>& perRecordErrors, bool refCountLogs, bool dedupe,
                                       uint32_t recordSize) {
  WriteRawRecords<QorDataStructs::QorRecordMetadata>(session, data, metadata, recordIds, count, errorCode,
                                                     perRecordErrors, refCountLogs, dedupe, recordSize);
}

void DedupeDataWriter::WriteRawRecords(const QorRemoteCommon::WriteSession& session, const uint8_t* data,
                                       const QorDataStructs::QorUglyRecordMetadata* metadata,
                                       std::vector<QorRecordId>& recordIds, uint64_t count, QorErrorCodes& errorCode,
                                       std::vector<QorErrorCodes>& perRecordErrors, bool refCountLogs, bool dedupe,
                                       uint32_t recordSize) {
  WriteRawRecords<QorDataStructs::QorUglyRecordMetadata>(session, data, metadata, recordIds, count, errorCode,
                                                         perRecordErrors, refCountLogs, dedupe, recordSize);
}

}  // namespace QorCore
