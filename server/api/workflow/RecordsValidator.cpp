#include "server/api/workflow/RecordsValidator.h"

#include "server/api/workflow/WorkflowOperationGuard.h"
#include "server/datastores/records/FillErrorBuffer.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/processing/IDataProcessingService.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/workitems/DeleteKeys.h"
#include "server/workitems/ErasedRecord.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"
#include "server/workitems/ValidateChecksums.h"

#include <tsl/robin_map.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace QorCore {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;

// One record of a validation batch.
struct WesValidatedRecord {
  QorDataStructs::QorRecordKey Key{};  // all zero until the record was read
  std::vector<uint64_t> Positions;
  QorDataStructs::QorErrorCodes Error = QorDataStructs::QorNoError;
};

constexpr size_t kWesUglyEntries = 4;
constexpr size_t kWesUglyEntriesOffset = 69;

}  // namespace

RecordsValidator::RecordsValidator(const RecordsValidatorServices& services)
    : services_{services, &services.WorkItems} {}

void RecordsValidator::Validate(const RecordId* recordIds, uint64_t count, uint32_t recordSize,
                                const WriteSession& session, const uint8_t* parameters, ErrorVector& errors) const {
  auto& reading = services_.Given.DataReading;
  auto& processing = services_.Given.DataProcessing;
  auto* marking = dynamic_cast<IRefCountInlineProcessingServiceInternal*>(&services_.Given.InlineCounting);
  if (marking == nullptr) WesUnavailable("Marking corrupted records");

  WesRequireBatch(recordIds, count, "recordIds");
  // No id gives the batch a record type: nothing to read or check.
  if (count == 0) return;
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
  // Not zeroed: the read packs the records it read back to back from the
  // start, and the validation below reads no byte past them (see `reach`).
  size_t room = static_cast<size_t>(count) * recordSize;
  auto data = std::make_unique_for_overwrite<uint8_t[]>(room);
  auto item = services_.ExecutionQueueItemsFactory->CreateReadRecordsData(recordIds, count, data.get(), recordSize,
                                                                            session);
  // The bytes the read filled: the stored sizes of the records it read.
  uint64_t filled = 0;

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
      filled += result->RawMetadata[i].DataSize;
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
      filled += raw.DataSize;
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
  // The validation walks the entries' stored bytes back to back, within room
  // for `entries` records. A normal record's entry is what was read, so it
  // ends where the read did; an ugly record's entries come from its stored
  // metadata and may claim more than was read. What they claim past the read
  // is zeros (and inside the buffer), as a damaged record reads.
  uint64_t reach = 0;
  for (const auto& entry : toValidate) reach += entry.DataSize;
  reach = std::min<uint64_t>(reach, entries * recordSize);
  if (reach > filled) {
    if (reach > room) {
      auto larger = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(reach));
      std::memcpy(larger.get(), data.get(), static_cast<size_t>(filled));
      data = std::move(larger);
      room = static_cast<size_t>(reach);
    }
    std::memset(data.get() + filled, 0, static_cast<size_t>(reach - filled));
  }
  const auto validated = processing.ValidateChecksums(services_.ExecutionQueueItemsFactory->CreateValidateChecksums(
      data.get(), std::move(toValidate), entries, recordSize, parameters));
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

  std::vector<ErasedRecord> keysToDelete;
  tsl::robin_map<uint64_t, std::pair<QorDataStructs::QorDatastoreId, std::vector<RecordId>>> corrupted;
  corrupted.max_load_factor(0.5f);
  for (const auto& [id, record] : records) {
    QOR_ASSERT(!record.Positions.empty());
    for (const uint64_t position : record.Positions) errors[position] = record.Error;
    // A record that was read and then failed its checksum is damaged.
    if (record.Error != QorDataStructs::QorNoError && !IsAllZeroBytes(record.Key)) {
      keysToDelete.push_back({record.Key, id});
      const auto datastore = id.GetDatastoreId();
      auto& entry = corrupted[datastore.ToUInt64()];
      entry.first = datastore;
      entry.second.push_back(id);
    }
  }
  if (keysToDelete.empty()) return;

  // Later writes of the same data must be stored anew, not point at the
  // damaged records; a key that names another copy by now stays.
  services_.Given.DedupeCache.DoDeleteKeysWork(services_.ExecutionQueueItemsFactory->CreateDeleteKeys(keysToDelete));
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
}

}  // namespace QorCore
