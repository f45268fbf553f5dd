#include "server/rawrecords/RawRecordsReader.h"

#include "server/datastores/records/FillErrorBuffer.h"
#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/rawrecords/IDedupeDataWriter.h"
#include "server/refcount/RefCountRules.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

namespace QorCore {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

template <typename T>
constexpr bool RawReaderIsNormal = std::is_same_v<T, QorDataStructs::QorRecordMetadata>;

template <typename T>
using RawReaderStoredEntry =
    std::conditional_t<RawReaderIsNormal<T>, QorDataStructs::QorRecordRawMetadata, QorDataStructs::QorUglyRecordRawMetadata>;

template <typename T>
auto RawReaderRead(IDataReadingService& readingService, std::shared_ptr<ExecutionQueueItems::ReadRecordsData> item) {
  if constexpr (RawReaderIsNormal<T>) {
    return readingService.ReadRecordsData(std::move(item));
  } else {
    return readingService.ReadUglyRecordsData(std::move(item));
  }
}

void RawReaderLogFailure(const QorMisc::Failure& failure) {
  if (failure.Exception == nullptr) {
    QOR_LOG(LogService::WorkflowExecutionService, LogSeverity::Error, "Caught unidentified exception.");
  } else if (dynamic_cast<const QorMisc::QorException*>(failure.Exception) != nullptr) {
    QOR_LOG_EXCEPTION(LogService::WorkflowExecutionService, LogSeverity::Error, *failure.Exception, "Error code: %d",
                      static_cast<uint64_t>(failure.Code));
  } else {
    QOR_LOG_EXCEPTION(LogService::WorkflowExecutionService, LogSeverity::Error, *failure.Exception, "");
  }
}

}  // namespace

template <typename T>
void ReadRawRecordsInternal(const QorRemoteCommon::WriteSession& session, const QorRecordId* recordIds, uint8_t* data,
                            std::vector<T>& metadata, uint64_t count, uint32_t recordSize, uint64_t& dataSize,
                            QorErrorCodes& errorCode, std::vector<QorErrorCodes>& perRecordErrors,
                            IExecutionQueueItemsFactory& factory, IDataReadingService& readingService) {
  errorCode = QorDataStructs::QorNoError;
  dataSize = 0;
  perRecordErrors.clear();
  metadata.clear();
  try {
    perRecordErrors.assign(count, QorDataStructs::QorNoError);
    metadata.assign(count, T{});

    const uint8_t expectedType = RawReaderIsNormal<T> ? QorDataStructs::NormalRecordType : QorDataStructs::UglyRecordType;
    for (uint64_t i = 0; i < count; ++i) {
      const QorRecordId id = recordIds[i];
      if ((id.GetRecordType() & expectedType) == 0) {
        QOR_LOG(LogService::WorkflowExecutionService, LogSeverity::Error,
                "Incorrect API used for given record type. Expected record type: %d. Record id: %d.",
                static_cast<uint32_t>(expectedType), id.Record);
        throw QorMisc::InvalidOperationException("Incorrect API used for given record type",
                                                 QorDataStructs::QorInvalidRecordType);
      }
    }

    auto item = factory.CreateReadRecordsData(recordIds, count, data, recordSize, session);
    auto result = RawReaderRead<T>(readingService, std::move(item));
    QOR_ASSERT(result != nullptr && result->Errors.size() == count && result->RawMetadata.size() == count);

    for (uint64_t i = 0; i < count; ++i) {
      if (result->Errors[i] != QorDataStructs::QorNoError) {
        perRecordErrors[i] = result->Errors[i];
        continue;
      }
      metadata[i] = result->RawMetadata[i].ToApi();
      dataSize += metadata[i].DataSize;
    }
    return;
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    errorCode = failure.Code;
    RawReaderLogFailure(failure);
  }
  dataSize = 0;
  if (perRecordErrors.size() != count) return;
  const std::vector<RawReaderStoredEntry<T>> nothingRead(count);
  FillErrorBuffer(nothingRead, perRecordErrors, errorCode);
}

template <typename T>
void ReadAndWriteDataWithNoDedupe(uint32_t bytesPerRecord, uint32_t largestRecord,
                                  const QorRemoteCommon::WriteSession& session, NoDedupeKeyContexts& keyContexts,
                                  const NoDedupeFoundIds& foundIds, std::vector<QorRecordId> recordIds,
                                  IExecutionQueueItemsFactory& factory, IDataReadingService& readingService,
                                  IDedupeDataWriter& writer, uint32_t recordSize) {
  if (recordIds.empty()) return;
  // The caller's room per record comes from the request, the number of
  // records from what was found: neither may size the scratch buffer. No
  // stored record is larger than a datastore, so a slot that large loses
  // nothing, and the records go through in slices of bounded size.
  const uint32_t slotBytes = std::min(bytesPerRecord, largestRecord);
  const size_t perSlice = std::min<size_t>(
      recordIds.size(), std::max<size_t>(NoDedupeSliceBytes / std::max<size_t>(slotBytes, 1), 1));
  // A key asked for more than once is found once per position; the write
  // turns the copies of one slice into one record holding a reference per
  // position. So every position of an id goes into the same slice: equal ids
  // side by side, slices cut only between them (a slice is then as long as
  // the longest run of one id when that is longer).
  std::sort(recordIds.begin(), recordIds.end(),
            [](const QorRecordId& a, const QorRecordId& b) { return a.Record < b.Record; });
  std::vector<size_t> sliceEnds;
  size_t longest = 0;
  for (size_t first = 0; first < recordIds.size();) {
    size_t end = std::min(first + perSlice, recordIds.size());
    while (end < recordIds.size() && recordIds[end].Record == recordIds[end - 1].Record) ++end;
    sliceEnds.push_back(end);
    longest = std::max(longest, end - first);
    first = end;
  }
  // Filled by each slice's read before anything looks at it: never zeroed.
  std::unique_ptr<uint8_t[]> readBuffer(new uint8_t[static_cast<size_t>(slotBytes) * longest]);

  std::vector<RawReaderStoredEntry<T>> kept;
  std::vector<QorDataStructs::QorRecordKey> keptKeys;
  std::vector<T> converted;
  std::vector<QorRecordId> newIds;
  std::vector<QorErrorCodes> errors;
  kept.reserve(longest);
  keptKeys.reserve(longest);
  converted.reserve(longest);
  for (size_t slice = 0, first = 0; slice < sliceEnds.size(); first = sliceEnds[slice++]) {
    const size_t count = sliceEnds[slice] - first;
    std::shared_ptr<ExecutionQueueItems::ReadRecordsDataResult<RawReaderStoredEntry<T>>> result;
    try {
      auto item = factory.CreateReadRecordsData(recordIds.data() + first, count, readBuffer.get(), slotBytes, session);
      result = RawReaderRead<T>(readingService, std::move(item));
      QOR_ASSERT(result != nullptr && result->Errors.size() == count);
    } catch (...) {
      // Nothing written yet: the caller fails every key, as it always did.
      if (first == 0) throw;
      // The copies of the slices before are the caller's records now: they
      // keep their ids, and only the keys not copied get the failure.
      const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
      RawReaderLogFailure(failure);
      for (size_t i = first; i < recordIds.size(); ++i) {
        const auto key = foundIds.find(recordIds[i]);
        if (key == foundIds.end()) continue;
        NoDedupeKeyContext& keyContext = keyContexts[key->second];
        if (keyContext.WrittenRecordId.IsEmpty()) keyContext.Error = failure.Code;
      }
      return;
    }

    kept.clear();
    keptKeys.clear();
    // The records read lie back to back; those refused leave the buffer, so
    // that the ones kept stay back to back for the write.
    uint64_t readOffset = 0;
    uint64_t keptOffset = 0;
    for (size_t i = 0; i < count; ++i) {
      const auto key = foundIds.find(recordIds[first + i]);
      QOR_ASSERT(key != foundIds.end());
      if (result->Errors[i] != QorDataStructs::QorNoError) {
        keyContexts[key->second].Error = result->Errors[i];
        continue;
      }
      const uint64_t size = result->RawMetadata[i].DataSize;
      // The dedupe cache answers by the dedupe key alone, and may name a
      // record that has since gone and whose id now holds other data: a
      // copy is made only of the key's own record, as a reference by key
      // is only added to it, else the caller would get other data as its own.
      if (QorCore::RefCountRules::KeysCollide(&key->second, result->RawMetadata[i].Key)) {
        keyContexts[key->second].Error = QorDataStructs::QorBadKey;
        readOffset += size;
        continue;
      }
      if (keptOffset != readOffset && size != 0) {
        std::memmove(readBuffer.get() + keptOffset, readBuffer.get() + readOffset, static_cast<size_t>(size));
      }
      readOffset += size;
      keptOffset += size;
      kept.push_back(result->RawMetadata[i]);
      keptKeys.push_back(key->second);
    }
    if (kept.empty()) continue;

    converted.clear();
    for (const auto& entry : kept) converted.push_back(entry.ToApi());

    QorErrorCodes overall = QorDataStructs::QorNoError;
    writer.WriteRawRecords(session, readBuffer.get(), converted.data(), newIds, converted.size(), overall, errors,
                           false, false, recordSize);
    QOR_ASSERT(newIds.size() == converted.size() && errors.size() == converted.size());
    for (size_t j = 0; j < converted.size(); ++j) {
      NoDedupeKeyContext& keyContext = keyContexts[keptKeys[j]];
      keyContext.Error = errors[j];
      keyContext.WrittenRecordId = newIds[j];
      if (errors[j] == QorDataStructs::QorNoError) {
        QOR_ASSERT(keyContext.WrittenRecordId.Record != QorDataStructs::gEmptyRecordId.Record);
      }
    }
  }
}

template void ReadRawRecordsInternal<QorDataStructs::QorRecordMetadata>(
    const QorRemoteCommon::WriteSession&, const QorRecordId*, uint8_t*, std::vector<QorDataStructs::QorRecordMetadata>&,
    uint64_t, uint32_t, uint64_t&, QorErrorCodes&, std::vector<QorErrorCodes>&, IExecutionQueueItemsFactory&,
    IDataReadingService&);
template void ReadRawRecordsInternal<QorDataStructs::QorUglyRecordMetadata>(
    const QorRemoteCommon::WriteSession&, const QorRecordId*, uint8_t*,
    std::vector<QorDataStructs::QorUglyRecordMetadata>&, uint64_t, uint32_t, uint64_t&, QorErrorCodes&,
    std::vector<QorErrorCodes>&, IExecutionQueueItemsFactory&, IDataReadingService&);
template void ReadAndWriteDataWithNoDedupe<QorDataStructs::QorRecordMetadata>(
    uint32_t, uint32_t, const QorRemoteCommon::WriteSession&, NoDedupeKeyContexts&, const NoDedupeFoundIds&,
    std::vector<QorRecordId>, IExecutionQueueItemsFactory&, IDataReadingService&, IDedupeDataWriter&, uint32_t);
template void ReadAndWriteDataWithNoDedupe<QorDataStructs::QorUglyRecordMetadata>(
    uint32_t, uint32_t, const QorRemoteCommon::WriteSession&, NoDedupeKeyContexts&, const NoDedupeFoundIds&,
    std::vector<QorRecordId>, IExecutionQueueItemsFactory&, IDataReadingService&, IDedupeDataWriter&, uint32_t);

}  // namespace QorCore
