// The record operations of the workflow facade: writes, reads, key matches,
// reference changes, session flushes and validation.
#include "server/api/workflow/WorkflowExecutionService.h"

#include "server/api/workflow/RecordsValidator.h"
#include "server/api/workflow/WorkflowOperationGuard.h"
#include "server/datastores/records/FillErrorBuffer.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/pipeline/writing/IDataWritingService.h"
#include "server/rawrecords/DedupeDataWriter.h"
#include "server/rawrecords/RawRecordsReader.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/refcount/IRefCountLogService.h"
#include "server/refcount/RefCountRules.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"

#include <algorithm>
#include <exception>

namespace QorCore {

using QorDataStructs::QorErrorCodes;

template <typename Metadata>
void WorkflowExecutionService::WriteRecords(const WriteSession& session, const uint8_t* data, const Metadata* metadata,
                                            std::vector<RecordId>& recordIds, uint64_t count, uint8_t dedupe,
                                            ErrorSlot error, ErrorVector& errors, uint32_t writeValue) {
  if (!CheckFreeSpace(error)) {
    WesSizeErrors(errors, count);
    WesFillAll(errors, count, *error);
    WesClearOutput(recordIds, count);
    return;
  }
  const bool refCountLogs = generatingRefCountLogs_.load();
  // The write path converts its own failures.
  services_.DataWriter.WriteRawRecords(session, data, metadata, recordIds, count, *error, errors, refCountLogs,
                                       dedupe != 0, writeValue);
}

void WorkflowExecutionService::WriteRawRecords(const WriteSession& session, const uint8_t* data,
                                               const QorDataStructs::QorUglyRecordMetadata* metadata,
                                               std::vector<RecordId>& recordIds, uint64_t count, uint8_t dedupe,
                                               ErrorSlot error, ErrorVector& errors, uint32_t writeValue) {
  WriteRecords(session, data, metadata, recordIds, count, dedupe, error, errors, writeValue);
}

void WorkflowExecutionService::WriteRawRecords(const WriteSession& session, const uint8_t* data,
                                               const QorDataStructs::QorRecordMetadata* metadata,
                                               std::vector<RecordId>& recordIds, uint64_t count, uint8_t dedupe,
                                               ErrorSlot error, ErrorVector& errors, uint32_t writeValue) {
  WriteRecords(session, data, metadata, recordIds, count, dedupe, error, errors, writeValue);
}

void WorkflowExecutionService::Flush(const WriteSession& session, QorDataStructs::WriteSessionStats& statistics,
                                     int32_t finalize, ErrorSlot error) {
  *error = QorDataStructs::QorNoError;
  WesRunGuarded(WesFailureKind::Logged, "Flush", error, [&] {
    const bool finalizing = (finalize & 0xFF) != 0;
    services_.Registry.Flush();
    // Also makes the references the session added to committed datastores
    // durable; logs applied below sync the datastores they change themselves.
    services_.DataWriting.Flush(session, finalizing);
    // A finished session's logs are applied before its statistics are taken.
    // Logs that could not be applied stay for a later pass and the flush
    // fails with their code: the caller must not take them for counted.
    std::exception_ptr logsFailure;
    if (finalizing) {
      try {
        services_.RefCountLogs.FlushRefCountLogs(QorMisc::ToBoostUuid(session.Id), true);
      } catch (...) {
        logsFailure = std::current_exception();
      }
    }
    if (logsFailure) std::rethrow_exception(logsFailure);
    auto* sessionStatistics = services_.Stats != nullptr ? services_.Stats->GetWriteSessionStatService() : nullptr;
    if (sessionStatistics == nullptr) {
      statistics = QorDataStructs::WriteSessionStats{};
    } else if (finalizing) {
      statistics = sessionStatistics->TakeWriteSessionStats(QorMisc::ToBoostUuid(session.Id));
    } else {
      statistics = sessionStatistics->GetWriteSessionStats(QorMisc::ToBoostUuid(session.Id));
    }
  });
}

void WorkflowExecutionService::ReadKeys(const RecordId* recordIds, std::vector<RecordKey>& keys, uint64_t count,
                                        ErrorSlot error, const WriteSession& session, ErrorVector& errors) {
  WesSizeErrors(errors, count);
  WesClearOutput(keys, count);
  const auto code = WesRunGuarded(WesFailureKind::Logged, "ReadKeys", error, [&] {
    WesRequireBatch(recordIds, count, "recordIds");
    auto& reading = services_.DataReading;
    const auto result =
        reading.ReadRecordsMetadata(services_.WorkItems.CreateReadRecordsMetadata(recordIds, count, session));
    for (uint64_t i = 0; i < count && i < result->Errors.size(); ++i) {
      errors[i] = result->Errors[i];
      if (result->Errors[i] == QorDataStructs::QorNoError && i < result->RawMetadata.size()) {
        keys[i] = result->RawMetadata[i].Key;
      }
    }
  });
  if (code != QorDataStructs::QorNoError) FillErrorBuffer(keys, errors, code);
}

void WorkflowExecutionService::ReadMetadata(const RecordId* recordIds,
                                            std::vector<QorDataStructs::QorRecordRawMetadata>& metadata, uint64_t count,
                                            ErrorSlot error, const WriteSession& session, ErrorVector& errors) {
  WesSizeErrors(errors, count);
  WesClearOutput(metadata, count);
  const auto code = WesRunGuarded(WesFailureKind::Logged, "ReadMetadata", error, [&] {
    WesRequireBatch(recordIds, count, "recordIds");
    for (uint64_t i = 0; i < count; ++i) {
      if (recordIds[i].GetRecordType() != QorDataStructs::NormalRecordType) {
        throw QorMisc::InvalidOperationException("Incorrect API used for given record type",
                                                 QorDataStructs::QorInvalidRecordType);
      }
    }
    auto& reading = services_.DataReading;
    const auto result =
        reading.ReadRecordsMetadata(services_.WorkItems.CreateReadRecordsMetadata(recordIds, count, session));
    for (uint64_t i = 0; i < count && i < result->Errors.size(); ++i) errors[i] = result->Errors[i];
    for (uint64_t i = 0; i < count && i < result->RawMetadata.size(); ++i) metadata[i] = result->RawMetadata[i];
  });
  if (code != QorDataStructs::QorNoError) FillErrorBuffer(metadata, errors, code);
}

namespace {

// Gives back the references the dedupe cache added while answering `asked`:
// one per position answered 5 (pending for the session) with an id, added
// directly in the record's datastore, never logged. No other entry holds a
// reference the ask added for this call. A failure here is logged: the
// references then leak, never go back twice.
void WesGiveBackPending(const WorkflowServices& services, const ExecutionQueueItems::AskRecordIdsResult& asked,
                        const QorRemoteCommon::WriteSession& session, const char* operation) {
  const std::vector<QorDataStructs::QorRecordId> pending = asked.PendingIds();
  if (pending.empty()) return;
  try {
    const auto released = services.InlineCounting.DoDecrementRefCountInlineWork(
        services.WorkItems.CreateDecrementRefCountInline(pending.data(), pending.size(), session));
    uint64_t failed = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (released == nullptr || i >= released->FailedRecords.size() ||
          released->FailedRecords[i] != QorDataStructs::QorNoError) {
        ++failed;
      }
    }
    if (failed != 0) {
      QOR_LOG(QorLogger::LogService::WorkflowExecutionService, QorLogger::LogSeverity::Error,
              "%s failed: %d references of records pending for the session could not be given back", operation, failed);
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::WorkflowExecutionService, QorLogger::LogSeverity::Error, e,
                      "%s failed: the references of records pending for the session could not be given back",
                      operation);
  }
}

// The records the dedupe cache answered for more than one key of a request:
// per record id, the distinct keys asked for it, in the order first asked.
using WesSharedRecords = tsl::robin_map<QorDataStructs::QorRecordId, std::vector<QorDataStructs::QorRecordKey>,
                                        QorDataStructs::QorRecordIdHash>;
// Records none of whose keys gets a copy, with the code each of them gets.
using WesRefusedRecords =
    tsl::robin_map<QorDataStructs::QorRecordId, QorDataStructs::QorErrorCodes, QorDataStructs::QorRecordIdHash>;

// The dedupe cache answers by the dedupe key alone: keys asked together that
// share it but not their digests all get the one record stored under it,
// which is the record of one of them at most. Reads the stored keys of the
// `shared` records and leaves each one in `foundIds` with the key it was
// written with (an equal key first, else the first asked that does not
// contradict it). A record whose key none of them is (4, QorBadKey), or
// whose key cannot be read (the read's code), leaves `foundIds` for
// `refused`. Throws when the read fails as a whole.
void WesChooseOwnKeys(const WorkflowServices& services, const QorRemoteCommon::WriteSession& session,
                      uint32_t recordType, const WesSharedRecords& shared, NoDedupeFoundIds& foundIds,
                      WesRefusedRecords& refused) {
  std::vector<QorDataStructs::QorRecordId> ids;
  ids.reserve(shared.size());
  for (const auto& [id, asked] : shared) ids.push_back(id);
  auto choose = [&](const auto& result) {
    QOR_ASSERT(result != nullptr && result->Errors.size() == ids.size() && result->RawMetadata.size() == ids.size());
    for (size_t j = 0; j < ids.size(); ++j) {
      const auto& asked = shared.find(ids[j])->second;
      auto chosen = asked.end();
      if (result->Errors[j] == QorDataStructs::QorNoError) {
        const QorDataStructs::QorRecordKey& stored = result->RawMetadata[j].Key;
        chosen = std::find(asked.begin(), asked.end(), stored);
        if (chosen == asked.end()) {
          chosen = std::find_if(asked.begin(), asked.end(), [&stored](const QorDataStructs::QorRecordKey& key) {
            return !RefCountRules::KeysCollide(&key, stored);
          });
        }
      }
      if (chosen != asked.end()) {
        foundIds[ids[j]] = *chosen;
        continue;
      }
      foundIds.erase(ids[j]);
      refused[ids[j]] = result->Errors[j] != QorDataStructs::QorNoError ? result->Errors[j] : QorDataStructs::QorBadKey;
    }
  };
  auto item = services.WorkItems.CreateReadRecordsMetadata(ids.data(), ids.size(), session);
  if (recordType == QorDataStructs::UglyRecordType) {
    choose(services.DataReading.ReadUglyRecordsMetadata(std::move(item)));
  } else {
    choose(services.DataReading.ReadRecordsMetadata(std::move(item)));
  }
}

}  // namespace

void WorkflowExecutionService::MatchKeysWithMode(const char* operation, const RecordKey* keys,
                                                 std::vector<RecordId>& recordIds, uint64_t count,
                                                 const WriteSession& session, int32_t mode, ErrorSlot error,
                                                 ErrorVector& errors) {
  WesSizeErrors(errors, count);
  WesClearOutput(recordIds, count);
  if (!CheckFreeSpace(error)) {
    WesFillAll(errors, count, *error);
    return;
  }
  const auto code = WesRunGuarded(WesFailureKind::Logged, operation, error, [&] {
    WesRequireBatch(keys, count, "keys");
    auto& writer = services_.DataWriter;
    uint32_t recordType = 0;
    std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> result;
    std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> asked;
    try {
      result = writer.AskRecordIdsIncrementRefs(count, keys, session, mode, recordType, asked);
    } catch (...) {
      // The ask referenced the records pending for the session (in any mode)
      // before the lookup failed; the caller gets no id, so they go back now.
      if (asked) WesGiveBackPending(services_, *asked, session, operation);
      throw;
    }
    // A lookup alone leaves the caller holding nothing: the references the
    // dedupe cache added to the session's pending records go back.
    if (mode == DedupeDataWriter::NoRefCountChange) WesGiveBackPending(services_, *result, session, operation);
    // Copied only once the lookup has succeeded as a whole.
    for (uint64_t i = 0; i < count && i < result->RecordIds.size(); ++i) recordIds[i] = result->RecordIds[i];
    for (uint64_t i = 0; i < count && i < result->Errors.size(); ++i) errors[i] = result->Errors[i];
  });
  if (code != QorDataStructs::QorNoError) FillErrorBuffer(recordIds, errors, code);
}

void WorkflowExecutionService::MatchKeys(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                         const WriteSession& session, ErrorSlot error, ErrorVector& errors) {
  MatchKeysWithMode("MatchKeys", keys, recordIds, count, session, DedupeDataWriter::NoRefCountChange, error, errors);
}

void WorkflowExecutionService::MatchKeysIncRefs(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                                const WriteSession& session, ErrorSlot error, ErrorVector& errors) {
  const int32_t mode =
      generatingRefCountLogs_.load() ? DedupeDataWriter::RefCountLogs : DedupeDataWriter::InlineWithKeys;
  MatchKeysWithMode("MatchKeysIncRefs", keys, recordIds, count, session, mode, error, errors);
}

template <typename Metadata>
void WorkflowExecutionService::ReadRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                           std::vector<Metadata>& metadata, uint64_t count, uint32_t recordSize,
                                           uint64_t& dataBytes, ErrorSlot error, ErrorVector& errors) {
  const auto refused = WesRunGuarded(WesFailureKind::Logged, "ReadRawRecords", error, [&] {
    WesRequireBatch(recordIds, count, "recordIds");
    // No buffer has room for any record: refused rather than reported as a
    // storage failure of every record.
    WesRequireBatch(data, count, "data");
  });
  if (refused != QorDataStructs::QorNoError) {
    dataBytes = 0;
    WesClearOutput(metadata, count);
    WesSizeErrors(errors, count);
    WesFillAll(errors, count, refused);
    return;
  }
  // The read path checks every id's record type and converts its own
  // failures.
  ReadRawRecordsInternal<Metadata>(session, recordIds, data, metadata, count, recordSize, dataBytes, *error, errors,
                                   services_.WorkItems, services_.DataReading);
}

void WorkflowExecutionService::ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                              std::vector<QorDataStructs::QorUglyRecordMetadata>& metadata,
                                              uint64_t count, uint32_t recordSize, uint64_t& dataBytes, ErrorSlot error,
                                              ErrorVector& errors) {
  ReadRecords(session, recordIds, data, metadata, count, recordSize, dataBytes, error, errors);
}

void WorkflowExecutionService::ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                              std::vector<QorDataStructs::QorRecordMetadata>& metadata, uint64_t count,
                                              uint32_t recordSize, uint64_t& dataBytes, ErrorSlot error,
                                              ErrorVector& errors) {
  ReadRecords(session, recordIds, data, metadata, count, recordSize, dataBytes, error, errors);
}

void WorkflowExecutionService::DecrementRefs(const RecordId* recordIds, uint64_t count, ErrorSlot error,
                                             const WriteSession& session, ErrorVector& errors) {
  WesSizeErrors(errors, count);
  const auto code = WesRunGuarded(WesFailureKind::Logged, "DecrementRefs", error, [&] {
    WesRequireBatch(recordIds, count, "recordIds");
    // Always inline: a released reference must not wait in a log while its
    // datastore could be compacted.
    auto& inlineService = services_.InlineCounting;
    const auto result = inlineService.DoDecrementRefCountInlineWork(
        services_.WorkItems.CreateDecrementRefCountInline(recordIds, count, session));
    for (size_t i = 0; i < errors.size() && i < result->FailedRecords.size(); ++i) errors[i] = result->FailedRecords[i];
  });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

void WorkflowExecutionService::MatchKeysNoDedupe(const RecordKey* keys, std::vector<RecordId>& recordIds,
                                                 uint64_t count, uint32_t recordSize, const WriteSession& session,
                                                 ErrorSlot error, ErrorVector& errors, uint32_t writeValue) {
  WesSizeErrors(errors, count);
  WesClearOutput(recordIds, count);
  if (!CheckFreeSpace(error)) {
    WesFillAll(errors, count, *error);
    return;
  }
  const auto code = WesRunGuarded(WesFailureKind::Logged, "MatchKeysNoDedupe", error, [&] {
    WesRequireBatch(keys, count, "keys");
    auto& writer = services_.DataWriter;
    auto& reading = services_.DataReading;
    uint32_t recordType = 0;
    std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> found;
    std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> asked;
    try {
      found =
          writer.AskRecordIdsIncrementRefs(count, keys, session, DedupeDataWriter::NoRefCountChange, recordType, asked);
    } catch (...) {
      if (asked) WesGiveBackPending(services_, *asked, session, "MatchKeysNoDedupe");
      throw;
    }
    // A record pending for the session is answered with its code and no id,
    // never copied: the reference the ask added to it is nobody's, and would
    // keep the record from ever being released.
    WesGiveBackPending(services_, *found, session, "MatchKeysNoDedupe");

    NoDedupeKeyContexts keyContexts;
    keyContexts.max_load_factor(0.5f);
    keyContexts.reserve(static_cast<size_t>(count));
    NoDedupeFoundIds foundIds;
    foundIds.reserve(static_cast<size_t>(count));
    WesSharedRecords shared;
    auto foundAt = [&found](uint64_t i) {
      const bool answered =
          i < found->Errors.size() && i < found->RecordIds.size() && found->Errors[i] == QorDataStructs::QorNoError;
      return answered ? found->RecordIds[i] : QorDataStructs::gEmptyRecordId;
    };
    for (uint64_t i = 0; i < count; ++i) {
      auto& keyContext = keyContexts[keys[i]];
      keyContext.Positions.push_back(i);
      keyContext.WrittenRecordId = QorDataStructs::gEmptyRecordId;
      const QorErrorCodes lookup = i < found->Errors.size() ? found->Errors[i] : QorDataStructs::QorNoRecord;
      const RecordId foundId = foundAt(i);
      if (foundId.IsEmpty()) {
        keyContext.Error = lookup != QorDataStructs::QorNoError ? lookup : QorDataStructs::QorNoRecord;
        continue;
      }
      keyContext.Error = QorDataStructs::QorNoError;
      const auto [owner, inserted] = foundIds.try_emplace(foundId, keys[i]);
      if (inserted || owner->second == keys[i]) continue;
      auto& asked = shared[foundId];
      if (asked.empty()) asked.push_back(owner->second);
      if (std::find(asked.begin(), asked.end(), keys[i]) == asked.end()) asked.push_back(keys[i]);
    }
    WesRefusedRecords refused;
    if (!shared.empty()) WesChooseOwnKeys(services_, session, recordType, shared, foundIds, refused);
    // A copy is only of the record of the key it is made for: each position
    // whose key does not own the record found is answered with why.
    std::vector<RecordId> toCopy;
    toCopy.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      const RecordId foundId = foundAt(i);
      if (foundId.IsEmpty()) continue;
      const auto owner = foundIds.find(foundId);
      if (owner != foundIds.end() && owner->second == keys[i]) {
        toCopy.push_back(foundId);
        continue;
      }
      const auto why = refused.find(foundId);
      keyContexts[keys[i]].Error = why != refused.end() ? why->second : QorDataStructs::QorBadKey;
    }
    if (!toCopy.empty()) {
      const uint32_t largestRecord = services_.Configuration.GetDatastoreConfiguration().DatastoreMaxSize;
      if (recordType == QorDataStructs::NormalRecordType) {
        ReadAndWriteDataWithNoDedupe<QorDataStructs::QorRecordMetadata>(recordSize, largestRecord, session, keyContexts,
                                                                        foundIds, toCopy, services_.WorkItems, reading,
                                                                        writer, writeValue);
      } else if (recordType == QorDataStructs::UglyRecordType) {
        ReadAndWriteDataWithNoDedupe<QorDataStructs::QorUglyRecordMetadata>(
            recordSize, largestRecord, session, keyContexts, foundIds, toCopy, services_.WorkItems, reading, writer,
            writeValue);
      } else {
        QorMisc::FailAssertion("QorCore::WorkflowExecutionService::MatchKeysNoDedupe", "false");
      }
    }
    for (const auto& [key, keyContext] : keyContexts) {
      QOR_ASSERT(!keyContext.Positions.empty());
      for (const uint64_t position : keyContext.Positions) {
        recordIds[position] = keyContext.WrittenRecordId;
        errors[position] = keyContext.Error;
      }
    }
  });
  if (code != QorDataStructs::QorNoError) FillErrorBuffer(recordIds, errors, code);
}

void WorkflowExecutionService::IncrementRefs(const RecordId* recordIds, const RecordKey* keys, uint64_t count,
                                             const WriteSession& session, ErrorSlot error, ErrorVector& errors) {
  WesSizeErrors(errors, count);
  if (!CheckFreeSpace(error)) {
    WesFillAll(errors, count, *error);
    return;
  }
  const int32_t mode = IncrementRefsMode(keys != nullptr);
  const auto code = WesRunGuarded(WesFailureKind::Logged, "IncrementRefs", error, [&] {
    WesRequireBatch(recordIds, count, "recordIds");
    auto& writer = services_.DataWriter;
    writer.IncrementRefCount(recordIds, count, errors, keys, session, mode);
  });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

int32_t WorkflowExecutionService::IncrementRefsMode(bool withKeys) const {
  if (generatingRefCountLogs_.load()) return DedupeDataWriter::RefCountLogs;
  return withKeys ? DedupeDataWriter::InlineWithKeys : DedupeDataWriter::InlineWithoutKeys;
}

void WorkflowExecutionService::ValidateRecords(const RecordId* recordIds, uint64_t count, uint32_t recordSize,
                                               const WriteSession& session, const uint8_t* parameters, ErrorSlot error,
                                               ErrorVector& errors) {
  WesSizeErrors(errors, count);
  const auto code = WesRunGuarded(WesFailureKind::Logged, "ValidateRecords", error, [&] {
    validator_.Validate(recordIds, count, recordSize, session, parameters, errors);
  });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

}  // namespace QorCore
