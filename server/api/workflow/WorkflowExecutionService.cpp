#include "server/api/workflow/WorkflowExecutionService.h"

#include "plugins/common/interfaces/IDedupeCacheMigrationService.h"
#include "plugins/common/interfaces/ISpaceInfoRetriever.h"
#include "server/api/types/DedupeCacheMigrationRequestConversion.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/compaction/IDeferredCompactionService.h"
#include "server/datastores/records/FillErrorBuffer.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"
#include "server/workitems/MigrateRedisCache.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/api/workflow/RawRecordsReader.h"
#include "server/api/workflow/DedupeDataWriter.h"
#include "server/pipeline/writing/IDataWritingService.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/workitems/ValidateChecksums.h"
#include "server/pipeline/processing/IDataProcessingService.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/workitems/DeleteKeys.h"

#include <tsl/robin_map.h>

#include <cstring>
#include <limits>
#include "server/foundation/errors/Assert.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/refcount/IRefCountLogService.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"

#include <string>

namespace QorCore {

namespace {

using QorDataStructs::QorErrorCodes;
using QorLogger::LogService;
using QorLogger::LogSeverity;

// How an operation reports a failure it turns into its error code.
enum class WesFailureKind {
  Logged,      // under "WorkflowExecutionService", with the code
  SimpleFile,  // under "SimpleFileService": "<operation> has failed"
  FileSystem,  // under "DedupedFileService"
  LogFile,     // under "QorRemoteService"
  Silent,      // not at all
};

std::string WesFunctionName(const char* operation) {
  return std::string("QorCore::WorkflowExecutionService::") + operation;
}

void WesLogException(WesFailureKind kind, const char* operation, const std::exception& e, QorErrorCodes code,
                     bool qorException) {
  auto* logger = QorLogger::LogWriter::GetInstance();
  if (logger == nullptr || !logger->IsEnabled(LogSeverity::Error)) return;
  switch (kind) {
    case WesFailureKind::Logged:
      logger->WriteException(LogService::WorkflowExecutionService, WesFunctionName(operation), LogSeverity::Error,
                             qorException ? QorMisc::FormatString("Error code: %d", static_cast<int>(code)) : "",
                             e);
      break;
    case WesFailureKind::SimpleFile:
      logger->WriteException(LogService::SimpleFileService, WesFunctionName(operation), LogSeverity::Error,
                             std::string(operation) + " has failed", e);
      break;
    case WesFailureKind::FileSystem:
      logger->WriteException(LogService::DedupedFileService, WesFunctionName(operation), LogSeverity::Error, "", e);
      break;
    case WesFailureKind::LogFile:
      logger->WriteException(LogService::QorRemoteService, WesFunctionName(operation), LogSeverity::Error, "", e);
      break;
    case WesFailureKind::Silent:
      break;
  }
}

void WesLogUnidentified(WesFailureKind kind, const char* operation) {
  auto* logger = QorLogger::LogWriter::GetInstance();
  if (logger == nullptr || !logger->IsEnabled(LogSeverity::Error)) return;
  if (kind == WesFailureKind::Logged) {
    logger->Write(LogService::WorkflowExecutionService, WesFunctionName(operation), LogSeverity::Error,
                  "Caught unidentified exception.");
  } else if (kind == WesFailureKind::SimpleFile) {
    logger->Write(LogService::SimpleFileService, WesFunctionName(operation), LogSeverity::Error,
                  std::string(operation) + " has failed");
  }
}

// Runs `work`; whatever escapes it becomes the code in the error slot, logged
// as `kind` says. Returns the code (QorNoError when `work` returned).
template <typename Work>
QorErrorCodes WesRunGuarded(WesFailureKind kind, const char* operation, QorErrorCodes* error, Work&& work) {
  QorErrorCodes code = QorDataStructs::QorNoError;
  try {
    work();
    return QorDataStructs::QorNoError;
  } catch (const QorMisc::QorException& e) {
    code = e.GetErrorCode();
    WesLogException(kind, operation, e, code, true);
  } catch (const std::exception& e) {
    code = QorMisc::StdExceptionToErrorCode(e);
    WesLogException(kind, operation, e, code, false);
  } catch (...) {
    code = QorDataStructs::QorGenericError;
    WesLogUnidentified(kind, operation);
  }
  *error = code;
  return code;
}

// An operation whose service this server does not have.
[[noreturn]] void WesUnavailable(const char* what) {
  throw QorMisc::InvalidOperationException(QorMisc::FormatString("%s is not available", what));
}

template <typename T>
T& WesRequire(const std::shared_ptr<T>& member, const char* what) {
  if (!member) WesUnavailable(what);
  return *member;
}

// The per-record errors of a batch: one QorNoError per record. Outputs are
// cleared rather than resized, so that what a caller's vectors held from an
// earlier call never passes for a result of this one (a failure fills by what
// this call wrote).
void WesSizeErrors(IWorkflowExecutionService::ErrorVector& errors, uint64_t count) {
  errors.assign(static_cast<size_t>(count), QorDataStructs::QorNoError);
}

template <typename T>
void WesClearOutput(std::vector<T>& output, uint64_t count) {
  output.assign(static_cast<size_t>(count), T{});
}

// Every record of a failed batch gets the code.
void WesFillAll(IWorkflowExecutionService::ErrorVector& errors, uint64_t count, QorErrorCodes code) {
  const std::vector<QorDataStructs::QorRecordMetadata> zeroWitness(static_cast<size_t>(count));
  FillErrorBuffer(zeroWitness, errors, code);
}

constexpr const char* kWesDataWriter = "Raw-record write path";
constexpr const char* kWesDataReading = "Data reading service";
constexpr const char* kWesInlineRefCount = "Inline reference counting";
constexpr const char* kWesRefCountLogs = "Ref-count log service";
constexpr const char* kWesDataWriting = "Data writing service";
constexpr const char* kWesDedupeCache = "Dedupe cache service";
constexpr const char* kWesDeferredCompaction = "Deferred compaction service";
constexpr const char* kWesMigration = "Dedupe cache migration service";
constexpr const char* kWesSimpleFiles = "Simple file service";
constexpr const char* kWesDedupedFiles = "Deduped file service";
constexpr const char* kWesIntegrityCheck = "Integrity check service";
constexpr const char* kWesLogFiles = "Log file archiving";

}  // namespace

WorkflowExecutionService::WorkflowExecutionService(ServiceContext* services)
    : services_(services),
      generatingRefCountLogs_(services->ConfigurationProvider->GetConfiguration()->GetGeneratingRefCountLogsEnabled()) {}

WorkflowExecutionService::~WorkflowExecutionService() = default;

bool WorkflowExecutionService::CheckFreeSpace(ErrorSlot error) {
  if (services_->SpaceInfoRetriever->HasFreeSpace()) return true;
  *error = QorDataStructs::QorNoFreeSpace;
  return false;
}

// --- Records -----------------------------------------------------------------

// The service that reference increments of `mode` need, or the refusal that
// names it.
void WorkflowExecutionService::RequireRefCountService(int32_t mode) const {
  if (mode == DedupeDataWriter::RefCountLogs) {
    WesRequire(services_->RefCountLogService, kWesRefCountLogs);
  } else if (mode != DedupeDataWriter::NoRefCountChange) {
    WesRequire(services_->RefCountInlineProcessingService, kWesInlineRefCount);
  }
}

template <typename Metadata>
void WorkflowExecutionService::WriteRecords(const WriteSession& session, const uint8_t* data, const Metadata* metadata,
                                            std::vector<RecordId>& recordIds, uint64_t count, uint8_t dedupe,
                                            ErrorSlot error, ErrorVector& errors, uint32_t writeValue) {
  if (!CheckFreeSpace(error)) {
    WesSizeErrors(errors, count);
    WesClearOutput(recordIds, count);
    return;
  }
  const bool refCountLogs = generatingRefCountLogs_.load();
  const auto code = WesRunGuarded(WesFailureKind::Logged, "WriteRawRecords", error, [&] {
    WesRequire(services_->DataWriter, kWesDataWriter);
    // Records found by key get their reference through the service of the
    // mode the write path picks.
    if (dedupe != 0) {
      RequireRefCountService(refCountLogs ? DedupeDataWriter::RefCountLogs : DedupeDataWriter::InlineWithKeys);
    }
  });
  if (code != QorDataStructs::QorNoError) {
    WesSizeErrors(errors, count);
    WesClearOutput(recordIds, count);
    WesFillAll(errors, count, code);
    return;
  }
  // The write path converts its own failures.
  services_->DataWriter->WriteRawRecords(session, data, metadata, recordIds, count, *error, errors, refCountLogs,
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
    if (services_->FileSystemObjectsRegistry) services_->FileSystemObjectsRegistry->Flush();
    WesRequire(services_->DataWritingService, kWesDataWriting).Flush(session, finalizing);
    // A finished session's logs are applied before its statistics are taken.
    if (finalizing && services_->RefCountLogService)
      services_->RefCountLogService->FlushRefCountLogs(QorMisc::ToBoostUuid(session.Id), true);
    auto* sessionStatistics = services_->StatService != nullptr
                                  ? services_->StatService->GetWriteSessionStatService()
                                  : nullptr;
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
    auto& reading = WesRequire(services_->DataReadingService, kWesDataReading);
    const auto result =
        reading.ReadRecordsMetadata(services_->ExecutionQueueItemsFactory->CreateReadRecordsMetadata(recordIds, count, session));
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
                                            std::vector<QorDataStructs::QorRecordRawMetadata>& metadata,
                                            uint64_t count, ErrorSlot error, const WriteSession& session,
                                            ErrorVector& errors) {
  WesSizeErrors(errors, count);
  WesClearOutput(metadata, count);
  const auto code = WesRunGuarded(WesFailureKind::Logged, "ReadMetadata", error, [&] {
    for (uint64_t i = 0; i < count; ++i) {
      if (recordIds[i].GetRecordType() != QorDataStructs::NormalRecordType) {
        throw QorMisc::InvalidOperationException("Incorrect API used for given record type",
                                                 QorDataStructs::QorInvalidRecordType);
      }
    }
    auto& reading = WesRequire(services_->DataReadingService, kWesDataReading);
    const auto result =
        reading.ReadRecordsMetadata(services_->ExecutionQueueItemsFactory->CreateReadRecordsMetadata(recordIds, count, session));
    for (uint64_t i = 0; i < count && i < result->Errors.size(); ++i) errors[i] = result->Errors[i];
    for (uint64_t i = 0; i < count && i < result->RawMetadata.size(); ++i) metadata[i] = result->RawMetadata[i];
  });
  if (code != QorDataStructs::QorNoError) FillErrorBuffer(metadata, errors, code);
}

void WorkflowExecutionService::MatchKeysWithMode(const char* operation, const RecordKey* keys,
                                                 std::vector<RecordId>& recordIds, uint64_t count,
                                                 const WriteSession& session, int32_t mode, ErrorSlot error,
                                                 ErrorVector& errors) {
  WesSizeErrors(errors, count);
  WesClearOutput(recordIds, count);
  if (!CheckFreeSpace(error)) return;
  const auto code = WesRunGuarded(WesFailureKind::Logged, operation, error, [&] {
    auto& writer = WesRequire(services_->DataWriter, kWesDataWriter);
    RequireRefCountService(mode);
    uint32_t recordType = 0;
    const auto result = writer.AskRecordIdsIncrementRefs(count, keys, session, mode, recordType);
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
  const int32_t mode = generatingRefCountLogs_.load() ? DedupeDataWriter::RefCountLogs : DedupeDataWriter::InlineWithKeys;
  MatchKeysWithMode("MatchKeysIncRefs", keys, recordIds, count, session, mode, error, errors);
}

template <typename Metadata>
void WorkflowExecutionService::ReadRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                           std::vector<Metadata>& metadata, uint64_t count, uint32_t recordSize,
                                           uint64_t& dataBytes, ErrorSlot error, ErrorVector& errors) {
  const auto code = WesRunGuarded(WesFailureKind::Logged, "ReadRawRecords", error,
                                  [&] { WesRequire(services_->DataReadingService, kWesDataReading); });
  if (code != QorDataStructs::QorNoError) {
    WesSizeErrors(errors, count);
    WesFillAll(errors, count, code);
    return;
  }
  // The read path checks every id's record type and converts its own
  // failures.
  ReadRawRecordsInternal<Metadata>(session, recordIds, data, metadata, count, recordSize, dataBytes, *error, errors,
                                   *services_->ExecutionQueueItemsFactory, *services_->DataReadingService);
}

void WorkflowExecutionService::ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                              std::vector<QorDataStructs::QorUglyRecordMetadata>& metadata,
                                              uint64_t count, uint32_t recordSize, uint64_t& dataBytes,
                                              ErrorSlot error, ErrorVector& errors) {
  ReadRecords(session, recordIds, data, metadata, count, recordSize, dataBytes, error, errors);
}

void WorkflowExecutionService::ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                              std::vector<QorDataStructs::QorRecordMetadata>& metadata,
                                              uint64_t count, uint32_t recordSize, uint64_t& dataBytes,
                                              ErrorSlot error, ErrorVector& errors) {
  ReadRecords(session, recordIds, data, metadata, count, recordSize, dataBytes, error, errors);
}

void WorkflowExecutionService::DecrementRefs(const RecordId* recordIds, uint64_t count, ErrorSlot error,
                                             const WriteSession& session, ErrorVector& errors) {
  WesSizeErrors(errors, count);
  const auto code = WesRunGuarded(WesFailureKind::Logged, "DecrementRefs", error, [&] {
    // Always inline: a released reference must not wait in a log while its
    // datastore could be compacted.
    auto& inlineService = WesRequire(services_->RefCountInlineProcessingService, kWesInlineRefCount);
    const auto result = inlineService.DoDecrementRefCountInlineWork(
        services_->ExecutionQueueItemsFactory->CreateDecrementRefCountInline(recordIds, count, session));
    for (size_t i = 0; i < errors.size() && i < result->FailedRecords.size(); ++i) errors[i] = result->FailedRecords[i];
  });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

void WorkflowExecutionService::MatchKeysNoDedupe(const RecordKey* keys, std::vector<RecordId>& recordIds,
                                                 uint64_t count, uint32_t recordSize, const WriteSession& session,
                                                 ErrorSlot error, ErrorVector& errors, uint32_t writeValue) {
  WesSizeErrors(errors, count);
  WesClearOutput(recordIds, count);
  if (!CheckFreeSpace(error)) return;
  const auto code = WesRunGuarded(WesFailureKind::Logged, "MatchKeysNoDedupe", error, [&] {
    auto& writer = WesRequire(services_->DataWriter, kWesDataWriter);
    auto& reading = WesRequire(services_->DataReadingService, kWesDataReading);
    uint32_t recordType = 0;
    const auto found =
        writer.AskRecordIdsIncrementRefs(count, keys, session, DedupeDataWriter::NoRefCountChange, recordType);

    NoDedupeKeyContexts keyContexts;
    keyContexts.max_load_factor(0.5f);
    keyContexts.reserve(static_cast<size_t>(count));
    NoDedupeFoundIds foundIds;
    foundIds.reserve(static_cast<size_t>(count));
    std::vector<RecordId> toCopy;
    toCopy.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      auto& keyContext = keyContexts[keys[i]];
      keyContext.Positions.push_back(i);
      keyContext.WrittenRecordId = QorDataStructs::gEmptyRecordId;
      const QorErrorCodes lookup = i < found->Errors.size() ? found->Errors[i] : QorDataStructs::QorNoRecord;
      const RecordId foundId = i < found->RecordIds.size() ? found->RecordIds[i] : QorDataStructs::gEmptyRecordId;
      if (lookup != QorDataStructs::QorNoError || foundId.IsEmpty()) {
        keyContext.Error = lookup != QorDataStructs::QorNoError ? lookup : QorDataStructs::QorNoRecord;
        continue;
      }
      keyContext.Error = QorDataStructs::QorNoError;
      foundIds[foundId] = keys[i];
      toCopy.push_back(foundId);
    }
    if (!toCopy.empty()) {
      if (recordType == QorDataStructs::NormalRecordType) {
        ReadAndWriteDataWithNoDedupe<QorDataStructs::QorRecordMetadata>(
            recordSize, session, keyContexts, foundIds, toCopy, *services_->ExecutionQueueItemsFactory, reading,
            writer, writeValue);
      } else if (recordType == QorDataStructs::UglyRecordType) {
        ReadAndWriteDataWithNoDedupe<QorDataStructs::QorUglyRecordMetadata>(
            recordSize, session, keyContexts, foundIds, toCopy, *services_->ExecutionQueueItemsFactory, reading,
            writer, writeValue);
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
  if (!CheckFreeSpace(error)) return;
  const int32_t mode = IncrementRefsMode(keys != nullptr);
  const auto code = WesRunGuarded(WesFailureKind::Logged, "IncrementRefs", error, [&] {
    auto& writer = WesRequire(services_->DataWriter, kWesDataWriter);
    RequireRefCountService(mode);
    writer.IncrementRefCount(recordIds, count, errors, keys, session, mode);
  });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

int32_t WorkflowExecutionService::IncrementRefsMode(bool withKeys) const {
  if (generatingRefCountLogs_.load()) return DedupeDataWriter::RefCountLogs;
  return withKeys ? DedupeDataWriter::InlineWithKeys : DedupeDataWriter::InlineWithoutKeys;
}

namespace {

// One record of a validation batch.
struct WesValidatedRecord {
  QorDataStructs::QorRecordKey Key{};  // all zero until the record was read
  std::vector<uint64_t> Positions;
  QorErrorCodes Error = QorDataStructs::QorNoError;
};

constexpr size_t kWesUglyEntries = 4;
constexpr size_t kWesUglyEntriesOffset = 69;

}  // namespace

void WorkflowExecutionService::ValidateRecords(const RecordId* recordIds, uint64_t count, uint32_t recordSize,
                                               const WriteSession& session, const uint8_t* parameters,
                                               ErrorSlot error, ErrorVector& errors) {
  WesSizeErrors(errors, count);
  const auto code = WesRunGuarded(WesFailureKind::Logged, "ValidateRecords", error, [&] {
    auto& reading = WesRequire(services_->DataReadingService, kWesDataReading);
    auto& processing = WesRequire(services_->DataProcessingService, "Data processing service");
    auto& inlineService = WesRequire(services_->RefCountInlineProcessingService, kWesInlineRefCount);
    auto* marking = dynamic_cast<IRefCountInlineProcessingServiceInternal*>(&inlineService);
    if (marking == nullptr) WesUnavailable("Marking corrupted records");

    uint8_t batchType = 0;
    tsl::robin_map<RecordId, WesValidatedRecord, QorDataStructs::QorRecordIdHash> records;
    for (uint64_t i = 0; i < count; ++i) {
      const RecordId id = recordIds[i];
      if (id.IsEmpty()) throw QorMisc::ArgumentException("recordIds");
      if (batchType == 0) batchType = id.GetRecordType();
      if (id.GetRecordType() != batchType) {
        throw QorMisc::InvalidOperationException("All records should be of the same type");
      }
      auto& record = records[id];
      record.Positions.push_back(i);
      record.Error = QorDataStructs::QorNoError;
      record.Key = QorDataStructs::QorRecordKey{};
    }
    // The room for every record's data, refused rather than wrapped.
    if (recordSize != 0 && count > std::numeric_limits<size_t>::max() / recordSize) {
      throw QorMisc::ArgumentException("recordSize");
    }
    std::vector<uint8_t> data(static_cast<size_t>(count) * recordSize);
    auto item = services_->ExecutionQueueItemsFactory->CreateReadRecordsData(recordIds, count, data.data(), recordSize,
                                                                              session);

    std::vector<RecordId> validatedIds;
    std::vector<QorDataStructs::QorRecordMetadata> toValidate;
    if (batchType == QorDataStructs::NormalRecordType) {
      const auto result = reading.ReadRecordsData(item);
      for (uint64_t i = 0; i < count && i < result->Errors.size(); ++i) {
        auto& record = records[recordIds[i]];
        if (result->Errors[i] != QorDataStructs::QorNoError) {
          record.Error = result->Errors[i];
          continue;
        }
        validatedIds.push_back(recordIds[i]);
        toValidate.push_back(result->RawMetadata[i].ToApi());
        record.Key = result->RawMetadata[i].Key;
      }
    } else if (batchType == QorDataStructs::UglyRecordType) {
      const auto result = reading.ReadUglyRecordsData(item);
      for (uint64_t i = 0; i < count && i < result->Errors.size(); ++i) {
        auto& record = records[recordIds[i]];
        if (result->Errors[i] != QorDataStructs::QorNoError) {
          record.Error = result->Errors[i];
          continue;
        }
        const auto& raw = result->RawMetadata[i];
        record.Key = raw.Key;
        validatedIds.push_back(recordIds[i]);
        const auto* entries = reinterpret_cast<const uint8_t*>(&raw) + kWesUglyEntriesOffset;
        for (size_t e = 0; e < kWesUglyEntries; ++e) {
          QorDataStructs::QorRecordMetadata entry;
          std::memcpy(static_cast<void*>(&entry), entries + e * sizeof(entry), sizeof(entry));
          toValidate.push_back(entry);
        }
      }
    } else {
      QorMisc::FailAssertion("QorCore::WorkflowExecutionService::ValidateRecords", "false");
    }
    // Nothing could be read: the read failures are reported as they are.
    if (validatedIds.empty()) {
      for (const auto& [id, record] : records) {
        for (const uint64_t position : record.Positions) errors[position] = record.Error;
      }
      return;
    }

    const uint64_t entries = toValidate.size();
    const auto validated = processing.ValidateChecksums(services_->ExecutionQueueItemsFactory->CreateValidateChecksums(
        data.data(), std::move(toValidate), entries, recordSize, parameters));
    for (size_t i = 0; i < validatedIds.size(); ++i) {
      auto& record = records[validatedIds[i]];
      if (batchType == QorDataStructs::NormalRecordType) {
        if (i < validated->Errors.size()) record.Error = validated->Errors[i];
        continue;
      }
      for (size_t e = i * kWesUglyEntries; e < (i + 1) * kWesUglyEntries && e < validated->Errors.size(); ++e) {
        if (validated->Errors[e] != QorDataStructs::QorNoError) {
          record.Error = validated->Errors[e];
          break;
        }
      }
    }

    std::vector<QorDataStructs::QorRecordKey> keysToDelete;
    tsl::robin_map<uint64_t, std::pair<QorDataStructs::QorDatastoreId, std::vector<RecordId>>> corrupted;
    corrupted.max_load_factor(0.5f);
    for (const auto& [id, record] : records) {
      QOR_ASSERT(!record.Positions.empty());
      for (const uint64_t position : record.Positions) errors[position] = record.Error;
      // A record that was read and then failed its checksum is damaged.
      if (record.Error != QorDataStructs::QorNoError && !IsAllZeroBytes(record.Key)) {
        keysToDelete.push_back(record.Key);
        const auto datastore = id.GetDatastoreId();
        auto& entry = corrupted[datastore.ToUInt64()];
        entry.first = datastore;
        entry.second.push_back(id);
      }
    }
    if (keysToDelete.empty()) return;

    // Later writes of the same data must be stored anew, not point at the
    // damaged records.
    WesRequire(services_->DedupeCacheService, kWesDedupeCache)
        .DoDeleteKeysWork(services_->ExecutionQueueItemsFactory->CreateDeleteKeys(keysToDelete));
    std::vector<std::pair<QorDataStructs::QorDatastoreId, std::vector<RecordId>>> perDatastore;
    for (const auto& [value, entry] : corrupted) perDatastore.push_back(entry);
    QorMisc::Concurrency::ParallelForEach(perDatastore.begin(), perDatastore.end(), [&](const auto& entry) {
      try {
        marking->MarkCorruptedRecords(entry.first, entry.second, QorMisc::ToBoostUuid(session.Id));
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::WorkflowExecutionService, LogSeverity::Error, e,
                          "Failed to mark corrupted errors in DS %llu",
                          static_cast<unsigned long long>(entry.first.ToUInt64()));
      } catch (...) {
        QOR_LOG(LogService::WorkflowExecutionService, LogSeverity::Error, "Failed to mark corrupted errors in DS %llu",
                static_cast<unsigned long long>(entry.first.ToUInt64()));
      }
    });
  });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

// --- Simple files --------------------------------------------------------------

void WorkflowExecutionService::CreateSimpleFile(uint64_t, const WriteSession&, uint64_t&, ErrorSlot error) {
  if (!CheckFreeSpace(error)) return;
  WesRunGuarded(WesFailureKind::SimpleFile, "CreateSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::CreateSimpleFileWithBackingLocalFile(uint64_t, const WriteSession&, uint64_t&,
                                                                    ErrorSlot error) {
  if (!CheckFreeSpace(error)) return;
  WesRunGuarded(WesFailureKind::SimpleFile, "CreateSimpleFileWithBackingLocalFile", error,
                [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::OpenSimpleFile(const uint64_t&, const WriteSession&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "OpenSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::OpenSimpleFileWithBackingLocalFile(const uint64_t&, const WriteSession&,
                                                                  ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "OpenSimpleFileWithBackingLocalFile", error,
                [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::DeleteSimpleFile(const uint64_t&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "DeleteSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::CloseSimpleFile(const uint64_t&, const WriteSession&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "CloseSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::FlushSimpleFile(const uint64_t&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "FlushSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::ReadSimpleFileChunked(const uint64_t&, const std::vector<SimpleFileChunk>&, uint8_t*,
                                                     ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "ReadSimpleFileChunked", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::ReadSimpleFile(const uint64_t&, uint64_t, uint32_t, uint8_t*, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "ReadSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::WriteSimpleFileChunked(const uint64_t&, const std::vector<SimpleFileChunk>&,
                                                      const uint8_t*, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "WriteSimpleFileChunked", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::WriteSimpleFile(const uint64_t&, uint64_t, uint32_t, const uint8_t*, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "WriteSimpleFile", error, [] { WesUnavailable(kWesSimpleFiles); });
}

void WorkflowExecutionService::GetSimpleFileSize(const uint64_t&, uint64_t&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "GetSimpleFileSize", error, [] { WesUnavailable(kWesSimpleFiles); });
}

// --- Compaction, dedupe cache, integrity check --------------------------------

void WorkflowExecutionService::ForceCompaction(ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "ForceCompaction", error, [&] {
    // Deleting deduped files releases records, so it runs before the pass
    // that compacts what they released (once this server keeps deduped files).
    WesRequire(services_->DeferredCompactionService, kWesDeferredCompaction).ForceCompaction();
  });
}

void WorkflowExecutionService::MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest& request,
                                                  ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "MigrateDedupeCache", error, [&] {
    auto& migration = WesRequire(services_->DedupeCacheMigrationService, kWesMigration);
    auto item = services_->ExecutionQueueItemsFactory->CreateMigrateRedisCache(ToWorkDescriptor(request));
    const auto result = migration.Migrate(std::move(item));
    *error = result->Outcome;
  });
}

void WorkflowExecutionService::PersistDedupeCache(ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "PersistDedupeCache", error, [&] {
    WesRequire(services_->DedupeCacheService, kWesDedupeCache).PersistDedupeCache();
    *error = QorDataStructs::QorNoError;
  });
}

void WorkflowExecutionService::ResizeBuiltInDedupeCache(uint64_t newSize, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "ResizeBuiltInDedupeCache", error, [&] {
    WesRequire(services_->DedupeCacheService, kWesDedupeCache).StartResizingDedupeCache(newSize);
    *error = QorDataStructs::QorNoError;
  });
}

void WorkflowExecutionService::GetResizeDedupeCacheProgress(QorApi::IStorageApi::ResizeProgress& progress,
                                                            ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "GetResizeDedupeCacheProgress", error, [&] {
    progress = WesRequire(services_->DedupeCacheService, kWesDedupeCache).GetResizeDedupeCacheProgress();
    *error = QorDataStructs::QorNoError;
  });
}

void WorkflowExecutionService::GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties& properties,
                                                        ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "GetDedupeCacheProperties", error, [&] {
    properties = WesRequire(services_->DedupeCacheService, kWesDedupeCache).GetDedupeCacheProperties();
    *error = QorDataStructs::QorNoError;
  });
}

void WorkflowExecutionService::StartIntegrityCheck(ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "StartIntegrityCheck", error, [] { WesUnavailable(kWesIntegrityCheck); });
}

void WorkflowExecutionService::GetIntegrityCheckProgress(const IntegrityCheckProgress*&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "GetIntegrityCheckProgress", error,
                [] { WesUnavailable(kWesIntegrityCheck); });
}

// --- Deduped files, directories, metadata, log files --------------------------

void WorkflowExecutionService::CreateDedupedFile(const char*, const DedupedFileInfo&, const WriteSession&,
                                                 DedupedFileHandle&, ErrorSlot error) {
  if (!CheckFreeSpace(error)) return;
  WesRunGuarded(WesFailureKind::FileSystem, "CreateDedupedFile", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::OpenDedupedFile(const char*, const WriteSession&, DedupedFileInfo&, int32_t,
                                               ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "OpenDedupedFile", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::FlushDedupedFile(const DedupedFileHandle&, const WriteSession&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "FlushDedupedFile", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::CloseDedupedFile(const DedupedFileHandle&, const WriteSession&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "CloseDedupedFile", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::WriteRawDataInDedupedFile(const WriteSession&, const uint8_t*,
                                                         const QorDataStructs::QorRecordMetadata*, uint64_t count,
                                                         uint64_t, const DedupedFileHandle&, uint64_t,
                                                         const ChunkDescriptor*, uint8_t, ErrorSlot error,
                                                         ErrorVector& errors, uint32_t, const uint8_t*) {
  WesSizeErrors(errors, count);
  if (!CheckFreeSpace(error)) return;
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "WriteRawDataInDedupedFile", error,
                                  [] { WesUnavailable(kWesDedupedFiles); });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

void WorkflowExecutionService::MatchKeysIncRefsInDedupedFile(const RecordKey*, uint64_t count, uint64_t, uint32_t,
                                                             const DedupedFileHandle&, uint64_t,
                                                             const ChunkDescriptor*, const WriteSession&,
                                                             ErrorSlot error, ErrorVector& errors) {
  WesSizeErrors(errors, count);
  if (!CheckFreeSpace(error)) return;
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "MatchKeysIncRefsInDedupedFile", error,
                                  [] { WesUnavailable(kWesDedupedFiles); });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

void WorkflowExecutionService::ReadRawDataInDedupedFile(const WriteSession&, uint32_t, uint64_t count,
                                                        std::vector<QorDataStructs::QorRecordMetadata>& metadata,
                                                        uint8_t*, uint64_t&, const DedupedFileHandle&, uint64_t,
                                                        const ChunkDescriptor*, ErrorSlot error,
                                                        ErrorVector& errors) {
  WesSizeErrors(errors, count);
  WesClearOutput(metadata, count);
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "ReadRawDataInDedupedFile", error,
                                  [] { WesUnavailable(kWesDedupedFiles); });
  if (code != QorDataStructs::QorNoError) FillErrorBuffer(metadata, errors, code);
}

void WorkflowExecutionService::SetDedupedFileSize(const WriteSession&, const DedupedFileHandle&, uint64_t,
                                                  ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "SetDedupedFileSize", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::CreateDeduledFileChild(const WriteSession&, const DedupedFileHandle&, const char*,
                                                      DedupedFileHandle&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "CreateDeduledFileChild", error,
                [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::GetDedupedFilesInfo(const WriteSession&, const std::vector<DedupedFileName>& names,
                                                   ErrorVector& errors, std::vector<DedupedFileInfo>&,
                                                   ErrorSlot error) {
  WesSizeErrors(errors, names.size());
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "GetDedupedFilesInfo", error,
                                  [] { WesUnavailable(kWesDedupedFiles); });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, names.size(), code);
}

std::vector<QorDataStructs::DedupedFileSystemEntry> WorkflowExecutionService::ListDedupedFiles(
    const WriteSession&, const std::string&, bool, bool, bool, uint64_t, uint64_t&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "ListDedupedFiles", error, [] { WesUnavailable(kWesDedupedFiles); });
  return {};
}

void WorkflowExecutionService::DeleteDedupedFiles(const WriteSession&, const std::vector<DedupedFileName>& names,
                                                  ErrorVector& errors, ErrorSlot error) {
  WesSizeErrors(errors, names.size());
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "DeleteDedupedFiles", error,
                                  [] { WesUnavailable(kWesDedupedFiles); });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, names.size(), code);
}

void WorkflowExecutionService::CreateDirectoryA(const WriteSession&, const DedupedFileSystemEntry&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "CreateDirectoryA", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::DeleteDirectory(const WriteSession&, const DedupedFileSystemEntry&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "DeleteDirectory", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::LockFileSystemEntry(const DedupedFileSystemEntry&, int32_t, const WriteSession&,
                                                   ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "LockFileSystemEntry", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::UnlockFileSystemEntry(const DedupedFileSystemEntry&, const WriteSession&,
                                                     ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "UnlockFileSystemEntry", error,
                [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::HandleConnectionFinished(const QorDataStructs::Uuid&, ErrorSlot) {
  // Nothing is held per connection by this server: without simple and deduped
  // file services no connection can leave files or entry locks open.
}

void WorkflowExecutionService::GetCustomMetadata(const WriteSession&, const DedupedFileSystemEntry&,
                                                 QorApi::IStorageApi::CustomMetadataBlock&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "GetCustomMetadata", error, [] { WesUnavailable(kWesDedupedFiles); });
}

std::string WorkflowExecutionService::GetMetadataValue(const std::string&, const WriteSession&,
                                                       const DedupedFileSystemEntry&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "GetMetadataValue", error, [] { WesUnavailable(kWesDedupedFiles); });
  return {};
}

void WorkflowExecutionService::SetMetadataValue(const std::string&, const std::string&, const WriteSession&,
                                                const DedupedFileSystemEntry&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "SetMetadataValue", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::DeleteMetadataValue(const std::string&, const WriteSession&,
                                                   const DedupedFileSystemEntry&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "DeleteMetadataValue", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::GetDedupedFileSystemEntryInfo(const WriteSession&, const DedupedFileSystemEntry&,
                                                             DedupedFileInfo&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "GetDedupedFileSystemEntryInfo", error,
                [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::Rename(const DedupedFileSystemEntry&, const DedupedFileSystemEntry&,
                                      const WriteSession&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "Rename", error, [] { WesUnavailable(kWesDedupedFiles); });
}

void WorkflowExecutionService::GetLogFilesDescriptionsList(std::vector<std::string>&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::LogFile, "GetLogFilesDescriptionsList", error, [] { WesUnavailable(kWesLogFiles); });
}

std::string WorkflowExecutionService::SaveLogFileToDedupedFile(const std::string&, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::LogFile, "SaveLogFileToDedupedFile", error, [] { WesUnavailable(kWesLogFiles); });
  return {};
}

// --- Internal --------------------------------------------------------------------

void WorkflowExecutionService::EnableGeneratingRefCountLogs(bool enable) {
  if (services_->ConfigurationProvider->GetConfiguration()->GetGeneratingRefCountLogsEnabled()) {
    generatingRefCountLogs_.exchange(enable);
    return;
  }
  QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "Ref-count logs generation is disabled in service config");
}

void WorkflowExecutionService::ProcessLeftoverRefCountLogs() {
  // Without a ref-count log service no log can exist to be applied.
  if (!services_->RefCountLogService) return;
  services_->RefCountLogService->StopRefCountLogsProcessing();
  services_->RefCountLogService->ProcessLeftoverRefCountLogs();
}

void WorkflowExecutionService::StopDeferredCompaction() {
  if (services_->DeferredCompactionService) services_->DeferredCompactionService->Stop();
}

}  // namespace QorCore
