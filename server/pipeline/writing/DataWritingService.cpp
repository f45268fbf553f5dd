#include "server/pipeline/writing/DataWritingService.h"

#include "qor/QorRecordKey.h"
#include "qor/QorRecordRawMetadata.h"
#include "server/coordination/handles/DatastoreReadWriteLock.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/datastores/interfaces/IMutableDatastoreBase.h"
#include "server/dedupecache/IPendingDedupeCache.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/writing/ActiveDatastoreHolder.h"
#include "server/pipeline/writing/CommittedDatastoreStatistics.h"
#include "server/pipeline/writing/WriteDataBatch.h"
#include "server/pipeline/writing/WriteSessionHolder.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace QorCore {

using ExecutionQueueItems::DataWritingServiceItem;
using ExecutionQueueItems::WriteDataResult;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

template <typename T>
using TypedActiveDatastore = std::conditional_t<std::is_same_v<T, QorDataStructs::QorRecordMetadata>,
                                                IActiveDatastoreNormalRecords, IActiveDatastoreUglyRecords>;

// Gives back the one reference each record a failed pass stored was given by
// the store. Only for records whose ids reached no caller and whose keys
// reached no pending dedupe cache: nothing can have taken another reference
// through them, and without this nobody would ever release that one, so
// compaction could never take them. Called with the datastore's write lock
// held; a failure keeps the counts (too high, never too low).
void GiveBackStoredReferences(IActiveDatastore& datastore, const QorDataStructs::QorRecordId* recordIds,
                              uint64_t count) noexcept {
  if (count == 0) return;
  const uint64_t datastoreId = datastore.GetDatastoreId().ToUInt64();
  try {
    auto* entries = dynamic_cast<IMutableDatastoreBase*>(&datastore);
    if (entries == nullptr) {
      throw std::logic_error("the active datastore cannot change its record entries");
    }
    // The datastore's mutex: no other change of these entries comes between
    // the read and the write.
    const std::unique_lock<std::recursive_mutex> hold = datastore.Lock();
    if (datastore.IsCommitted()) return;
    const std::shared_ptr<QorDataStructs::DatastoreMetadata> current = entries->GetMetadata();
    QorDataStructs::DatastoreMetadata changed;
    std::unordered_set<uint16_t> indexes;
    for (uint64_t i = 0; i < count; ++i) {
      const uint16_t index = recordIds[i].GetRecordIndex();
      if (!current->RecordsStored.IsPresent(index) || indexes.count(index) != 0) continue;
      QorDataStructs::QorRecordRawMetadata entry =
          current->RecordsStored.At(index).Get<QorDataStructs::QorRecordRawMetadata>();
      if (entry.RefCount <= 0) continue;
      entry.RefCount -= 1;
      changed.RecordsStored.Put(entry);
      indexes.insert(index);
    }
    if (!indexes.empty()) entries->UpdateRecordsMetadata(indexes, changed);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e,
                      "Failed to give back the references of %lld records of a failed write to datastore %lld", count,
                      datastoreId);
  } catch (...) {
    QOR_LOG(LogService::DataWritingService, LogSeverity::Error,
            "Failed to give back the references of %lld records of a failed write to datastore %lld", count,
            datastoreId);
  }
}

}  // namespace

std::shared_ptr<WriteSessionHolder> DataWritingService::Sessions() const {
  // A copy: the services structure ends the write sessions before this
  // service at shutdown, and an item still running then must fail, not crash.
  std::shared_ptr<WriteSessionHolder> sessions = services_.Sessions.lock();
  if (!sessions) throw QorMisc::InvalidOperationException("The write sessions have ended");
  return sessions;
}

DataWritingService::DataWritingService(const QorMisc::ExecutionQueueSize& queueSize,
                                       const DataWritingServices& services)
    : queue_(std::make_unique<Queue>(queueSize.Size, static_cast<QorMisc::ExecutionQueueType>(queueSize.QueueType))),
      services_(services) {}

DataWritingService::~DataWritingService() {
  queue_->Stop();
  queue_.reset();
}

void DataWritingService::WriteData(
    std::shared_ptr<ExecutionQueueItems::WriteData<QorDataStructs::QorUglyRecordMetadata>> item, WriteDataBatch* batch) {
  Post(std::move(item), batch);
}

void DataWritingService::WriteData(
    std::shared_ptr<ExecutionQueueItems::WriteData<QorDataStructs::QorRecordMetadata>> item, WriteDataBatch* batch) {
  Post(std::move(item), batch);
}

template <typename T>
void DataWritingService::Post(std::shared_ptr<ExecutionQueueItems::WriteData<T>> item, WriteDataBatch* batch) {
  QOR_ASSERT(item != nullptr && batch != nullptr);
  auto processor = [this, batch](const DataWritingServiceItem& queued) { return WriteDataInternal<T>(queued, *batch); };
  auto completion = [batch, item](std::shared_ptr<DataWritingServiceItem> result,
                                  std::exception_ptr error) {
    if (!error) {
      try {
        auto written = std::dynamic_pointer_cast<WriteDataResult>(result);
        if (!written) throw std::logic_error("data writing returned no result");
        batch->InsertWrittenRecordIds(item->Records, item->RecordsCount, written->RecordIds);
      } catch (...) {
        error = std::current_exception();
      }
    }
    batch->FinishItem(std::move(error));
  };
  queue_->Push(item, std::move(processor), std::move(completion));
}

template <typename T>
std::shared_ptr<DataWritingServiceItem> DataWritingService::WriteDataInternal(const DataWritingServiceItem& queued,
                                                                             WriteDataBatch& batch) {
  const auto& item = dynamic_cast<const ExecutionQueueItems::WriteData<T>&>(queued);
  const uint64_t recordsCount = item.RecordsCount;
  const uint64_t bytesCount = item.BytesCount;
  const uint8_t* data = item.Data;
  const DedupedRecord<T>* records = item.Records;
  const std::shared_ptr<DedupedData<T>> owner = item.Owner;
  const QorRemoteCommon::WriteSession session = item.Session;

  // No datastore stores ugly records. Refused before the session gets a
  // holder: its holder keeps the record kind of the session's first write,
  // and one made for ugly records would fail every later write of the
  // session, normal ones too, until the session ended.
  if constexpr (std::is_same_v<T, QorDataStructs::QorUglyRecordMetadata>) {
    if (recordsCount > 0) {
      throw QorMisc::InvalidOperationException("Ugly records are not supported: datastores store normal records only");
    }
  }

  // The session is neither flushed nor retired while the item runs.
  const auto sessions = Sessions();
  const WriteSessionHolder::SessionUse use = sessions->UseSession(session, false);

  std::vector<QorDataStructs::QorRecordId> recordIds(recordsCount);
  std::vector<T> metadata(recordsCount);
  for (uint64_t i = 0; i < recordsCount; ++i) metadata[i] = records[i].Metadata;

  // Hands back the datastore of a failed pass; a failure here must not hide
  // the pass's own.
  auto handBack = [this, &session](const std::shared_ptr<IActiveDatastore>& datastore) {
    try {
      ReleaseDatastore(datastore, session);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e, "Failed to hand back datastore %lld",
                        datastore->GetDatastoreId().ToUInt64());
    } catch (...) {
      QOR_LOG(LogService::DataWritingService, LogSeverity::Error, "Caught unidentified exception.");
    }
  };

  uint64_t written = 0;
  uint64_t writtenBytes = 0;
  // The records stored and referenced before a failure (those of earlier
  // passes, and those of the failing pass once its write and extra
  // references went through) reach the batch with their ids, so the caller
  // owns their references instead of being told they were not written.
  auto keepWritten = [&] {
    if (written == 0) return;
    try {
      batch.InsertWrittenRecordIds(records, written,
                                   std::vector<QorDataStructs::QorRecordId>(recordIds.begin(),
                                                                            recordIds.begin() + written));
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e, "Failed to hand on written ids");
    }
  };
  uint64_t remaining = recordsCount;
  uint64_t remainingBytes = bytesCount;
  // The ids of the full datastores this item's passes handed on for their
  // commits. A commit that fails hands its datastore back to the session's
  // idle ones, where a later pass may get it again: it takes nothing more
  // and would only be handed on once more, for as long as its commit keeps
  // failing. Every one of them counts, not the last alone: with two such
  // datastores idle alike, the passes get them by turns.
  std::vector<uint64_t> handedToCommit;
  while (remaining > 0) {
    std::shared_ptr<IActiveDatastore> datastore;
    bool handedBack = false;
    auto giveUp = [&] {
      if (datastore && !handedBack) handBack(datastore);
      keepWritten();
    };
    try {
      datastore = GetDatastoreForWrite<T>(remainingBytes, session);
      const uint64_t datastoreId = datastore->GetDatastoreId().ToUInt64();
      if (std::find(handedToCommit.begin(), handedToCommit.end(), datastoreId) != handedToCommit.end() &&
          !datastore->IsCommitted()) {
        ThrowCommitFailed(datastoreId, session);
      }
      QorResourceLock::DatastoreReadWriteLock writeLock(services_.Locks, datastoreId,
                                                        WriteLockRequester);
      std::unique_lock<QorResourceLock::DatastoreReadWriteLock> writeGuard(writeLock);

      auto* typed = dynamic_cast<TypedActiveDatastore<T>*>(datastore.get());
      QOR_ASSERT(typed != nullptr);
      uint64_t count = 0;
      uint64_t bytes = 0;
      bool full = false;
      try {
        typed->WriteRecords(data + writtenBytes, metadata.data() + written, remaining, recordIds.data() + written,
                            count, bytes, full);
        // Every call writes a record or reports full; anything else would
        // never end this loop or would run past the item.
        QOR_ASSERT(count <= remaining && bytes <= remainingBytes && (count > 0 || full));

        std::vector<QorDataStructs::QorRecordId> references;
        for (uint64_t i = written; i < written + count; ++i) {
          const size_t occurrences = records[i].Positions.size();
          for (size_t k = 1; k < occurrences; ++k) references.push_back(recordIds[i]);
        }
        if (!references.empty()) {
          const bool result = datastore->AddRecordReferences(references);
          QOR_ASSERT(result && "result");
        }
      } catch (...) {
        // A write that throws has still stored the records it counted (a
        // cloud datastore whose later block or mirror failed), and a throw of
        // AddRecordReferences took none: this pass's records hold one
        // reference each that no caller will ever get.
        if (count <= remaining) GiveBackStoredReferences(*datastore, recordIds.data() + written, count);
        throw;
      }

      // Stored and referenced: from here on this pass's records are the
      // caller's, also when what follows fails. Once their keys are pending,
      // another write may find them by key and take a reference; giving
      // their own one back is no longer safe, and keeping their ids from the
      // caller would leave it to nobody.
      const uint64_t first = written;
      written += count;
      writtenBytes += bytes;
      remaining -= count;
      remainingBytes -= bytes;

      // The keys stay in the session's pending ones until the datastore's
      // keys are in the dedupe cache, also while a full one commits.
      if (count > 0) {
        std::vector<QorDataStructs::QorRecordKey> keys(count);
        for (uint64_t i = 0; i < count; ++i) keys[i] = metadata[first + i].Key;
        services_.Pending.AddRecordIds(keys.data(), recordIds.data() + first, count, QorMisc::ToBoostUuid(session.Id));
      }
      if (full) {
        // Committed off this thread, which goes on into a fresh datastore;
        // the session's flush waits for the commit. The commit takes the
        // write lock itself.
        writeGuard.unlock();
        handedToCommit.push_back(datastoreId);
        sessions->CommitDatastoreInBackground(datastore, session);
        handedBack = true;
      } else {
        ReleaseDatastore(datastore, session);
        handedBack = true;
      }
    } catch (const QorMisc::QorException& e) {
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e, "Error code: %d",
                        static_cast<uint64_t>(e.GetErrorCode()));
      giveUp();
      throw;
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e, "");
      giveUp();
      throw;
    } catch (...) {
      QOR_LOG(LogService::DataWritingService, LogSeverity::Error, "Caught unidentified exception.");
      giveUp();
      throw;
    }
  }

  if (services_.Statistics != nullptr) services_.Statistics->AddWrittenDataBytes(bytesCount, 0);
  auto result = std::make_shared<WriteDataResult>();
  result->RecordIds = std::move(recordIds);
  return result;
}

void DataWritingService::ThrowCommitFailed(uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) {
  // The client hears the storage's own error (the session's latest failed
  // commit, which its flush has not reported yet), not a refusal that names
  // no cause; a flush since then leaves only the refusal.
  std::shared_ptr<QorMisc::QorException> cause;
  try {
    const auto holder = Sessions()->GetDatastoreHolder(session, false, nullptr);
    if (std::exception_ptr kept = holder->KeptBackgroundFailure()) cause = QorMisc::ToQorException(kept);
  } catch (...) {
    // The session ended meanwhile: only the cause stays unknown.
  }
  const std::string text = QorMisc::FormatString(
      "Datastore %lld is full and its commit failed; the session's flush tries it again", datastoreId);
  if (cause == nullptr) throw QorMisc::InvalidOperationException(text);
  throw QorMisc::QorException(cause->GetErrorCode(), text + ": " + cause->what());
}

template <typename T>
std::shared_ptr<IActiveDatastore> DataWritingService::GetDatastoreForWrite(uint64_t neededBytes,
                                                                           const QorRemoteCommon::WriteSession& session) {
  try {
    IPendingDedupeCache* pending = &services_.Pending;
    auto holder = Sessions()->GetDatastoreHolder(
        session, true,
        [pending](uint64_t maximum, QorResourceLock::IQorResourceLockServiceClient& lockClient,
                  IDatastoreFactory* datastoreFactory, const QorRemoteCommon::WriteSession& newSession,
                  ActiveDatastoreIndex* index) {
          return std::make_shared<ActiveDatastoreHolder<T>>(maximum, lockClient, datastoreFactory, pending,
                                                             newSession, index);
        });
    return holder->GetDatastoreForWrite(neededBytes);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e, "GetDatastoreForWrite failed");
    throw;
  }
}

void DataWritingService::ReleaseDatastore(const std::shared_ptr<IActiveDatastore>& datastore,
                                          const QorRemoteCommon::WriteSession& session) {
  if (!datastore) return;
  Sessions()->ReleaseDatastore(datastore, session);
}

void DataWritingService::OnDatastoreCommitted(const std::shared_ptr<IActiveDatastore>& datastore,
                                              const std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata) {
  if (services_.MetadataCache != nullptr) {
    services_.MetadataCache->Put(datastore->GetDatastoreId().ToUInt64(), metadata);
  }
  CountCommittedDatastore(*datastore, services_.Statistics);
}

void DataWritingService::Flush(const QorRemoteCommon::WriteSession& session, bool sessionEnds) {
  FlushThen(session, sessionEnds, nullptr);
}

void DataWritingService::FlushThen(const QorRemoteCommon::WriteSession& session, bool sessionEnds,
                                   const std::function<void()>& whenDurable) {
  const auto sessions = Sessions();
  const WriteSessionHolder::SessionUse exclusive = sessions->UseSession(session, true);
  sessions->Flush(
      session, sessionEnds,
      [this](std::shared_ptr<IActiveDatastore> datastore, std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata) {
        OnDatastoreCommitted(datastore, metadata);
      },
      whenDurable);
}

}  // namespace QorCore
