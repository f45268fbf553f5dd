#include "server/pipeline/reading/DataReadingService.h"

#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/util/Semaphore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace QorCore {

using ExecutionQueueItems::DataReadingServiceItem;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

// The per-position status entries are written by the steps of several
// datastores (and, after an unexpected failure, by a fill over all of them)
// from different workers.
void DataReadingStoreStatus(QorErrorCodes* statuses, uint64_t position, QorErrorCodes status) {
  std::atomic_ref<QorErrorCodes>(statuses[position]).store(status, std::memory_order_relaxed);
}

QorErrorCodes DataReadingLoadStatus(QorErrorCodes* statuses, uint64_t position) {
  return std::atomic_ref<QorErrorCodes>(statuses[position]).load(std::memory_order_relaxed);
}

// A position whose data are not to be read (failed, or refused).
constexpr uint64_t DataReadingNoOutput = std::numeric_limits<uint64_t>::max();

// Ranges up to this size asked for out of order are read whole through a
// scratch buffer; larger ones record by record into place.
constexpr uint64_t DataReadingScratchLimit = 256 * 1024;

uint64_t DataReadingElapsedMilliseconds(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// True when a partial metadata read from the cache's files answers every
// requested record: each of its entries belongs to one of them, at its own
// index, and each of them (index 0 aside, which no record has) is there. A
// file whose entries are not at their own index (positions renumbered by a
// compaction) would otherwise hand out another record's entry; and the file
// is read only up to the first index past its end, so a record missing from
// the answer may well be stored.
bool DataReadingPartialMetadataMatches(const QorDataStructs::DatastoreMetadata& metadata,
                                       const std::vector<QorRecordId>& recordIds) {
  std::set<uint16_t> requested;
  for (const auto& id : recordIds) {
    if (id.GetRecordIndex() != 0) requested.insert(id.GetRecordIndex());
  }
  for (const auto& [index, holder] : metadata.RecordsStored) {
    if (requested.count(index) == 0) return false;
    if (holder.Get<QorDataStructs::QorRecordRawMetadata>().Index != index) return false;
  }
  return std::all_of(requested.begin(), requested.end(),
                     [&metadata](uint16_t index) { return metadata.RecordsStored.IsPresent(index); });
}

// The bytes from the first range's start to the furthest range end. Ranges
// come in ascending offset order, but damaged entries may overlap: the last
// range need not end furthest.
template <typename T>
uint64_t RangesSpan(const RecordsDataReadRequest<T>& ranges) {
  uint64_t end = 0;
  for (const auto& range : ranges) end = std::max(end, static_cast<uint64_t>(range.Offset) + range.Size);
  return end - ranges.front().Offset;
}

// Single reads longer than this first read the span's last byte.
constexpr uint64_t DataReadingProbedSpan = 64ull << 20;

// Whether one buffer may be sized by the span of `ranges`. Offsets come from
// storage: a damaged one far past the data would size the buffer at up to
// 4 GiB before the read fails. A span past 4 GiB, or a large one whose last
// byte cannot be read, is read range by range instead, where only the
// damaged records' own reads fail. Healthy datastores are smaller than the
// probed span, so their reads cost no extra call.
template <typename T>
bool SingleReadFits(IReadableDatastore& datastore, const RecordsDataReadRequest<T>& ranges) {
  const uint64_t span = RangesSpan(ranges);
  if (span > std::numeric_limits<uint32_t>::max()) return false;
  if (span <= DataReadingProbedSpan) return true;
  QorErrorCodes status = QorDataStructs::QorNoError;
  DataReadingService::ExecuteWithErrorHandling(status, [&] {
    uint8_t last = 0;
    datastore.ReadData(static_cast<uint32_t>(ranges.front().Offset + span - 1), 1, &last);
  });
  return status == QorDataStructs::QorNoError;
}

}  // namespace

namespace DataReadingDetail {

// The shared state of one request, on the stack of the thread that runs it;
// every step finishes before the request returns.
template <typename T>
struct DataReadingRequest {
  const QorRecordId* Ids = nullptr;
  uint64_t Count = 0;
  bool ReadData = false;
  uint8_t* DataBuffer = nullptr;
  QorRemoteCommon::WriteSession Session;
  T* Metadata = nullptr;
  QorErrorCodes* Statuses = nullptr;

  // A step ended with an exception instead of a result.
  void FailAll(const std::exception& error) const noexcept {
    try {
      QOR_LOG(LogService::DataReadingService, LogSeverity::Fatal, "Got exception where it should not appear %s",
              std::string(error.what()));
    } catch (...) {
    }
    const QorErrorCodes code = QorMisc::ErrorCodeOf(error);
    for (uint64_t i = 0; i < Count; ++i) DataReadingStoreStatus(Statuses, i, code);
  }
  // The queue hands callbacks a std::exception only; anything else counts as
  // a GenericException.
  void FailAll(const std::exception_ptr& error) const noexcept {
    const QorMisc::Failure failure = QorMisc::ClassifyFailure(error);
    if (failure.Exception != nullptr) {
      FailAll(*failure.Exception);
    } else {
      FailAll(QorMisc::GenericException());
    }
  }
};

}  // namespace DataReadingDetail

DataReadingService::DataReadingService(const QorMisc::ExecutionQueueSize& mainQueueSize,
                                       const QorMisc::ExecutionQueueSize& dsIoQueueSize,
                                       const DataReadingServices& services)
    : mainQueue_(std::make_unique<Queue>(mainQueueSize.Size,
                                         static_cast<QorMisc::ExecutionQueueType>(mainQueueSize.QueueType))),
      dsIoQueue_(std::make_unique<Queue>(dsIoQueueSize.Size,
                                         static_cast<QorMisc::ExecutionQueueType>(dsIoQueueSize.QueueType))),
      builder_(std::make_unique<ReadRequestBuilder>()),
      services_(services) {}

DataReadingService::~DataReadingService() {
  builder_.reset();
  dsIoQueue_.reset();
  mainQueue_.reset();
}

template <typename TResult>
std::shared_ptr<TResult> DataReadingService::Run(std::shared_ptr<DataReadingServiceItem> item, Queue::Processor step) {
  auto outcome = mainQueue_->PushAndWait(std::move(item), std::move(step));
  auto result = std::dynamic_pointer_cast<TResult>(outcome);
  if (!result) throw std::runtime_error("data reading returned no result");
  return result;
}

template <typename T, typename Item>
std::shared_ptr<DataReadingService::ReadResult<T, Item>> DataReadingService::ReadOnMainQueue(
    std::shared_ptr<Item> item) {
  using Result = ReadResult<T, Item>;
  constexpr bool readData = std::is_same_v<Item, ExecutionQueueItems::ReadRecordsData>;
  return Run<Result>(item, [this, item](const DataReadingServiceItem&) -> std::shared_ptr<DataReadingServiceItem> {
    auto result = std::make_shared<Result>();
    if constexpr (readData) {
      result->DataBuffer = item->DataBuffer;
      ReadMetadataAndData<T>(item->Count, item->RecordIds, result->RawMetadata, result->Errors, item->DataBuffer,
                             item->RecordSize, true, item->Session);
    } else {
      ReadMetadataAndData<T>(item->Count, item->RecordIds, result->RawMetadata, result->Errors, nullptr, 0, false,
                             item->Session);
    }
    return result;
  });
}

std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
DataReadingService::ReadRecordsMetadata(std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadata> item) {
  return ReadOnMainQueue<QorDataStructs::QorRecordRawMetadata>(std::move(item));
}

std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
DataReadingService::ReadUglyRecordsMetadata(std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadata> item) {
  return ReadOnMainQueue<QorDataStructs::QorUglyRecordRawMetadata>(std::move(item));
}

std::shared_ptr<ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
DataReadingService::ReadRecordsData(std::shared_ptr<ExecutionQueueItems::ReadRecordsData> item) {
  return ReadOnMainQueue<QorDataStructs::QorRecordRawMetadata>(std::move(item));
}

std::shared_ptr<ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
DataReadingService::ReadUglyRecordsData(std::shared_ptr<ExecutionQueueItems::ReadRecordsData> item) {
  return ReadOnMainQueue<QorDataStructs::QorUglyRecordRawMetadata>(std::move(item));
}

std::shared_ptr<ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
DataReadingService::ReadRecordsDataFromDatastore(const QorRecordId* recordIds, uint64_t count, uint8_t* dataBuffer,
                                                 uint32_t recordSize, const QorRemoteCommon::WriteSession& session) {
  using T = QorDataStructs::QorRecordRawMetadata;
  auto result = std::make_shared<ExecutionQueueItems::ReadRecordsDataResult<T>>();
  result->DataBuffer = dataBuffer;
  ReadMetadataAndData<T>(count, recordIds, result->RawMetadata, result->Errors, dataBuffer, recordSize, true, session);
  return result;
}

template <typename T>
void DataReadingService::ReadMetadataAndData(uint64_t count, const QorRecordId* ids, std::vector<T>& metadataOut,
                                             std::vector<QorErrorCodes>& statusesOut, uint8_t* dataBuffer,
                                             uint32_t recordSize, bool readData,
                                             const QorRemoteCommon::WriteSession& session) {
  metadataOut.clear();
  statusesOut.clear();
  if (count == 0) return;

  const DatastoreGroups groups = GroupRecordIdsByDatastore(ids, count);
  metadataOut.assign(count, T{});
  statusesOut.assign(count, QorDataStructs::QorNoError);

  DataReadingDetail::DataReadingRequest<T> request;
  request.Ids = ids;
  request.Count = count;
  request.ReadData = readData;
  request.DataBuffer = dataBuffer;
  request.Session = session;
  request.Metadata = metadataOut.data();
  request.Statuses = statusesOut.data();

  // The metadata steps of every datastore first: once they are in, each
  // record's place in the caller's buffer is known, and the data steps read
  // straight into it. A step's result keeps its datastore's read lock until
  // its data step has run.
  struct GroupStep {
    const DatastoreGroup* Group = nullptr;
    std::shared_ptr<ReadRecordsMetadataResultInternal<T>> Metadata;
  };
  std::vector<GroupStep> steps(groups.size());
  {
    QorMisc::Semaphore join(groups.size());
    std::exception_ptr pushFailure;
    size_t index = 0;
    for (const auto& [datastoreId, group] : groups) {
      GroupStep* slot = &steps[index++];
      slot->Group = &group;
      join.Wait();
      try {
        auto item = std::make_shared<ReadRecordsMetadataInternal<T>>(ids, &group, request.Metadata, request.Statuses,
                                                                     count, !readData, session);
        auto step = [this, item](const DataReadingServiceItem&) -> std::shared_ptr<DataReadingServiceItem> {
          return ReadMetadataFromDatastoreInternal<T>(*item);
        };
        auto completion = [request = &request, slot, &join](std::shared_ptr<DataReadingServiceItem> outcome,
                                                            std::exception_ptr error) {
          try {
            if (!error) {
              slot->Metadata = std::dynamic_pointer_cast<ReadRecordsMetadataResultInternal<T>>(outcome);
              if (!slot->Metadata)
                error = std::make_exception_ptr(std::logic_error("metadata step returned no result"));
            }
            if (error) request->FailAll(error);
          } catch (...) {
            request->FailAll(QorMisc::GenericException());
          }
          join.Release();
        };
        dsIoQueue_->Push(item, std::move(step), std::move(completion));
      } catch (...) {
        // The groups already pushed still use this request's state: wait for
        // them before the failure leaves.
        join.Release();
        pushFailure = std::current_exception();
        break;
      }
    }
    join.WaitAll();
    if (pushFailure) std::rethrow_exception(pushFailure);
  }
  if (!readData) return;

  // Where each readable record's data go: back to back in request order.
  // Records too large for the caller's room per record are refused here.
  std::vector<uint64_t> planned(count, DataReadingNoOutput);
  uint64_t plannedEnd = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (DataReadingLoadStatus(request.Statuses, i) != QorDataStructs::QorNoError) continue;
    const uint64_t size = static_cast<uint32_t>(metadataOut[i].DataSize);
    if (size > recordSize) {
      // Copied out: the caller's packed array need not be aligned.
      const uint64_t record = ids[i].Record;
      QOR_LOG(LogService::DataReadingService, LogSeverity::Error,
              "Record %llu holds %llu bytes, more than the %u bytes the caller has room for", record, size, recordSize);
      DataReadingStoreStatus(request.Statuses, i, QorDataStructs::QorInvalidParameter);
      continue;
    }
    planned[i] = plannedEnd;
    plannedEnd += size;
  }

  {
    QorMisc::Semaphore join(steps.size());
    std::exception_ptr pushFailure;
    for (GroupStep& step : steps) {
      if (!step.Metadata) continue;
      auto metadataStep = std::move(step.Metadata);
      if (metadataStep->ReadList.empty()) continue;
      join.Wait();
      try {
        auto dataItem = std::make_shared<ReadRecordsDataInternal<T>>(
            ids, step.Group, std::move(*metadataStep), request.Statuses, dataBuffer, planned.data(), count, session);
        metadataStep.reset();
        auto dataStep = [this, dataItem](const DataReadingServiceItem&) -> std::shared_ptr<DataReadingServiceItem> {
          return ReadRecordsDataFromDatastoreInternal<T>(*dataItem);
        };
        auto dataCompletion = [request = &request, &join](std::shared_ptr<DataReadingServiceItem>,
                                                          std::exception_ptr dataError) {
          if (dataError) request->FailAll(dataError);
          join.Release();
        };
        dsIoQueue_->Push(dataItem, std::move(dataStep), std::move(dataCompletion));
      } catch (...) {
        // Not queued: its item (and with it the read lock) is gone already.
        join.Release();
        if (!pushFailure) pushFailure = std::current_exception();
      }
    }
    join.WaitAll();
    // The steps not queued still hold their locks: they go before a failure
    // is raised.
    steps.clear();
    if (pushFailure) request.FailAll(pushFailure);
  }

  // A record that failed in its data step leaves a gap: the records after it
  // move up so the data stay back to back. Offsets only ever move down.
  uint64_t writeOffset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (planned[i] == DataReadingNoOutput || statusesOut[i] != QorDataStructs::QorNoError) continue;
    const uint64_t size = static_cast<uint32_t>(metadataOut[i].DataSize);
    if (planned[i] != writeOffset && size != 0) std::memmove(dataBuffer + writeOffset, dataBuffer + planned[i], size);
    writeOffset += size;
  }
}

template <typename T>
std::shared_ptr<ReadRecordsMetadataResultInternal<T>> DataReadingService::ReadMetadataFromDatastoreInternal(
    const ReadRecordsMetadataInternal<T>& item) {
  constexpr bool IsNormal = std::is_same_v<T, QorDataStructs::QorRecordRawMetadata>;
  auto result = std::make_shared<ReadRecordsMetadataResultInternal<T>>();
  const DatastoreGroup& group = *item.Group;
  result->DatastoreId = group.DatastoreId.ToUInt64();
  result->Lock = DatastoreReadLockHold(services_.Locks, result->DatastoreId);
  result->Lock.Acquire();

  try {
    std::vector<QorRecordId> recordIds;
    recordIds.reserve(group.Records.size());
    for (const auto& [recordId, position] : group.Records) recordIds.push_back(recordId);
    QorErrorCodes status = QorDataStructs::QorNoError;
    // Reference counts are what a metadata read reports, and with several
    // instances another one may have changed them since this one cached the
    // datastore: only a single instance answers them from its cache.
    // Record locations change only by compaction, whose notice drops the
    // cached datastore on every instance, so data reads keep the cache.
    const bool fromCache = RunningInSingleInstanceMode();
    ExecuteWithErrorHandling(status, [&] {
      LoadDatastoreMetadata(result->DatastoreId, recordIds, result->Metadata, result->Datastore, item.Session,
                            fromCache);
    });

    std::string message = QorMisc::FormatString("Failed to get metadata of records in DS %s:\n", result->DatastoreId);
    bool anyFailed = false;
    for (const auto& [recordId, position] : group.Records) {
      QorErrorCodes recordStatus = status;
      if (recordStatus == QorDataStructs::QorNoError) {
        const uint16_t index = recordId.GetRecordIndex();
        const auto& stored = result->Metadata->RecordsStored;
        if (stored.Empty() || index == 0 || !stored.IsPresent(index)) {
          recordStatus = QorDataStructs::QorNoRecord;
        } else {
          // Datastore metadata keeps normal entries only: the ugly kind's
          // access fails here and ends the step.
          const T& entry = stored.At(index).template Get<T>();
          bool corrupted = false;
          if constexpr (IsNormal) corrupted = (entry.Flags & QorDataStructs::QorRecordRawMetadata::CorruptedFlag) != 0;
          if (corrupted) {
            recordStatus = QorDataStructs::QorRecordCorrupted;
          } else {
            item.MetadataOutput[position] = entry;
            result->ReadList.push_back(
                RecordToRead<T>{&item.MetadataOutput[position], recordId, position, RecordToRead<T>::NoBufferOffset});
            continue;
          }
        }
      }
      DataReadingStoreStatus(item.StatusOutput, position, recordStatus);
      message += QorMisc::FormatString("Rec %llu err %d, ", recordId.Record, recordStatus);
      anyFailed = true;
    }
    if (anyFailed) QOR_LOG(LogService::DataReadingService, LogSeverity::Error, "%s", message);

    result->DatastoreStatus = status;
    if (item.MetadataOnly || result->ReadList.empty()) {
      result->Lock.Release();
      result->Datastore.reset();
    }
    return result;
  } catch (...) {
    result->Datastore.reset();
    result->Lock.Release();
    throw;
  }
}

template <typename T>
std::shared_ptr<ReadRecordsDataFromDatastoreResultInternal> DataReadingService::ReadRecordsDataFromDatastoreInternal(
    ReadRecordsDataInternal<T>& item) {
  QorErrorCodes status = item.DatastoreStatus;
  std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata = item.Metadata;
  std::shared_ptr<IReadableDatastore> datastore = item.Datastore;
  try {
    if (!datastore && status == QorDataStructs::QorNoError) {
      ExecuteWithErrorHandling(status, [&] {
        datastore = services_.Datastores.OpenReadableDatastore(metadata, item.Session);
        if (!datastore) throw QorMisc::InvalidOperationException("The datastore factory opened no datastore");
      });
    }
    const RecordsDataReadRequest<T> ranges = builder_->BuildRecordsDataReadRequest(item.ReadList);
    uint8_t* const output = item.DataOutput;
    const uint64_t* const planned = item.OutputOffsets;
    // Records refused after the metadata step (too large for the caller) are
    // not read.
    auto wanted = [&](const RecordToRead<T>& record) { return planned[record.Position] != DataReadingNoOutput; };
    // A record asked for twice: the same bytes of its range. A record
    // without data shares its buffer offset with the record after it, whose
    // bytes are its own.
    auto sameBytes = [](const RecordToRead<T>& a, const RecordToRead<T>& b) {
      return a.BufferOffset == b.BufferOffset &&
             static_cast<uint32_t>(a.Entry->DataSize) == static_cast<uint32_t>(b.Entry->DataSize);
    };

    uint64_t bytesRead = 0;
    const auto start = std::chrono::steady_clock::now();
    if (status != QorDataStructs::QorNoError) {
      for (const auto& record : item.ReadList) {
        if (wanted(record)) DataReadingStoreStatus(item.StatusOutput, record.Position, status);
      }
    } else if (!ranges.empty() && datastore->SupportsSingleLargeRead() && PrefersSingleLargeRead() &&
               SingleReadFits(*datastore, ranges)) {
      const uint64_t first = ranges.front().Offset;
      const uint64_t span = RangesSpan(ranges);
      // One read of the whole span (the gaps included), then each record to
      // its place; the span is never zeroed first.
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[span]);
      QorErrorCodes readStatus = QorDataStructs::QorNoError;
      ExecuteWithErrorHandling(readStatus, [&] {
        datastore->ReadData(static_cast<uint32_t>(first), static_cast<uint32_t>(span), buffer.get());
      });
      for (const auto& range : ranges) {
        for (const auto& record : range.Records) {
          if (!wanted(record)) continue;
          DataReadingStoreStatus(item.StatusOutput, record.Position, readStatus);
          if (readStatus != QorDataStructs::QorNoError || record.Entry->DataSize == 0) continue;
          std::memcpy(output + planned[record.Position], buffer.get() + (range.Offset - first) + record.BufferOffset,
                      record.Entry->DataSize);
        }
      }
      bytesRead = span;
    } else {
      for (const auto& range : ranges) {
        // Records are read straight into their places in the caller's
        // buffer, one read per run of records that follow each other there
        // as they do in the datastore; a record asked for twice is read once
        // and copied to its other places. Only a small range whose records
        // are asked for in another order, or twice, is read whole into a
        // scratch buffer (never zeroed) and each record copied to its place:
        // one read beats several there, and the copy is cheap.
        bool inOrder = true;
        for (size_t k = 0; k < range.Records.size(); ++k) {
          const auto& record = range.Records[k];
          if (!wanted(record) || (k > 0 && (sameBytes(record, range.Records[k - 1]) ||
                                            planned[record.Position] < planned[range.Records[k - 1].Position]))) {
            inOrder = false;
            break;
          }
        }
        if (inOrder || range.Size > DataReadingScratchLimit) {
          // Runs: [first, last] read together; `source[k]`, for a record
          // asked for twice, is the record of the same data read before it.
          std::vector<size_t> repeats;
          size_t first = 0;
          while (first < range.Records.size()) {
            const auto& head = range.Records[first];
            if (!wanted(head) || (first > 0 && sameBytes(head, range.Records[first - 1]))) {
              if (wanted(head)) repeats.push_back(first);
              ++first;
              continue;
            }
            // The run's records; repeats inside it are copied afterwards.
            std::vector<size_t> run{first};
            size_t last = first;
            uint64_t length = head.Entry->DataSize;
            while (last + 1 < range.Records.size()) {
              const auto& next = range.Records[last + 1];
              if (wanted(next) && sameBytes(next, range.Records[last])) {
                repeats.push_back(++last);
                continue;
              }
              if (!wanted(next) || next.BufferOffset != head.BufferOffset + length ||
                  planned[next.Position] != planned[head.Position] + length) {
                break;
              }
              run.push_back(++last);
              length += next.Entry->DataSize;
            }
            QorErrorCodes readStatus = QorDataStructs::QorNoError;
            if (length != 0) {
              ExecuteWithErrorHandling(readStatus, [&] {
                datastore->ReadData(static_cast<uint32_t>(range.Offset + head.BufferOffset),
                                    static_cast<uint32_t>(length), output + planned[head.Position]);
              });
            }
            for (const size_t k : run) DataReadingStoreStatus(item.StatusOutput, range.Records[k].Position, readStatus);
            bytesRead += length;
            first = last + 1;
          }
          for (const size_t k : repeats) {
            // The first record of the same data sits just before it.
            size_t source = k;
            while (source > 0 && sameBytes(range.Records[source - 1], range.Records[k])) --source;
            const auto& record = range.Records[k];
            const auto& original = range.Records[source];
            const QorErrorCodes status = wanted(original) ? DataReadingLoadStatus(item.StatusOutput, original.Position)
                                                          : QorDataStructs::QorGenericError;
            if (!wanted(original)) {
              // Its first copy was not read (refused): read this one itself.
              QorErrorCodes readStatus = QorDataStructs::QorNoError;
              if (record.Entry->DataSize != 0) {
                ExecuteWithErrorHandling(readStatus, [&] {
                  datastore->ReadData(static_cast<uint32_t>(range.Offset + record.BufferOffset), record.Entry->DataSize,
                                      output + planned[record.Position]);
                });
              }
              DataReadingStoreStatus(item.StatusOutput, record.Position, readStatus);
              bytesRead += record.Entry->DataSize;
              continue;
            }
            DataReadingStoreStatus(item.StatusOutput, record.Position, status);
            if (status == QorDataStructs::QorNoError && record.Entry->DataSize != 0) {
              std::memcpy(output + planned[record.Position], output + planned[original.Position],
                          record.Entry->DataSize);
            }
          }
          continue;
        }
        std::unique_ptr<uint8_t[]> scratch(new uint8_t[range.Size]);
        QorErrorCodes readStatus = QorDataStructs::QorNoError;
        ExecuteWithErrorHandling(readStatus, [&] { datastore->ReadData(range.Offset, range.Size, scratch.get()); });
        for (const auto& record : range.Records) {
          if (!wanted(record)) continue;
          DataReadingStoreStatus(item.StatusOutput, record.Position, readStatus);
          if (readStatus != QorDataStructs::QorNoError || record.Entry->DataSize == 0) continue;
          std::memcpy(output + planned[record.Position], scratch.get() + record.BufferOffset, record.Entry->DataSize);
        }
        bytesRead += range.Size;
      }
    }
    if (auto* statistics = services_.Statistics; statistics != nullptr) {
      statistics->AddReadDataBytes(bytesRead, DataReadingElapsedMilliseconds(start));
    }
  } catch (...) {
    item.Datastore.reset();
    item.Lock.Release();
    throw;
  }
  metadata.reset();
  datastore.reset();
  item.Metadata.reset();
  item.Datastore.reset();
  item.Lock.Release();
  return std::make_shared<ReadRecordsDataFromDatastoreResultInternal>();
}

void DataReadingService::LoadDatastoreMetadata(uint64_t datastoreId, const std::vector<QorRecordId>& recordIds,
                                               std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                                               std::shared_ptr<IReadableDatastore>& datastore,
                                               const QorRemoteCommon::WriteSession& session, bool fromCache,
                                               bool wholeFromCache) {
  IDatastoreMetadataCache* cache = services_.MetadataCache;
  if (cache != nullptr && fromCache) {
    if (recordIds.empty() || wholeFromCache) {
      metadata = cache->Get(datastoreId);
    } else {
      bool readFromFile = false;
      metadata = cache->GetRecordsMetadata(datastoreId, recordIds, readFromFile);
      if (metadata && readFromFile && !DataReadingPartialMetadataMatches(*metadata, recordIds)) {
        QOR_LOG(LogService::DataReadingService, LogSeverity::Warning,
                "Cached metadata of datastore %llu does not answer all its records; reading the datastore",
                datastoreId);
        metadata.reset();
      }
    }
    if (metadata) return;
  }

  datastore = services_.Datastores.OpenReadableDatastore(datastoreId, session);
  if (!datastore) throw QorMisc::InvalidOperationException("The datastore factory opened no datastore");
  const auto start = std::chrono::steady_clock::now();
  // An active datastore is never cached, so its entries beyond the asked
  // ones would only be copied to be dropped.
  metadata = !recordIds.empty() && datastore->IsActive() ? datastore->ReadRecordsMetadata(recordIds)
                                                         : datastore->ReadFullMetadata();
  if (!metadata) throw QorMisc::InvalidOperationException("The datastore returned no metadata");
  const uint64_t elapsed = DataReadingElapsedMilliseconds(start);
  if (auto* statistics = services_.Statistics; statistics != nullptr) {
    statistics->AddReadDataBytes(datastore->GetHeader().EntryBytes, elapsed);
  }
  if (datastore->IsActive()) return;
  if (cache != nullptr) cache->Put(datastoreId, metadata);
}

bool DataReadingService::RunningInSingleInstanceMode() const {
  const auto configuration = services_.Configuration.GetConfiguration();
  return configuration == nullptr || configuration->GetRunningInSingleInstanceMode();
}

bool DataReadingService::PrefersSingleLargeRead() const {
  const auto configuration = services_.Configuration.GetConfiguration();
  return configuration != nullptr && configuration->GetPrefersSingleLargeRead();
}

void DataReadingService::ReadMetadataFromDatastore(const QorDataStructs::QorDatastoreId& datastoreId,
                                                   std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                                                   bool& isActive, const QorRemoteCommon::WriteSession& session) {
  ReadRecordsMetadataFromDatastore(datastoreId, {}, metadata, isActive, session);
}

void DataReadingService::ReadRecordsMetadataFromDatastore(const QorDataStructs::QorDatastoreId& datastoreId,
                                                          const std::vector<QorRecordId>& recordIds,
                                                          std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                                                          bool& isActive,
                                                          const QorRemoteCommon::WriteSession& session) {
  const uint64_t id = datastoreId.ToUInt64();
  DatastoreReadLockHold lock(services_.Locks, id);
  lock.Acquire();
  std::shared_ptr<IReadableDatastore> datastore;
  try {
    if ((datastoreId.RecordTypeFlags & (QorDataStructs::NormalRecordType | QorDataStructs::UglyRecordType)) != 0) {
      LoadDatastoreMetadata(id, recordIds, metadata, datastore, session, true, true);
    }
    isActive = datastore != nullptr && datastore->IsActive();
  } catch (const QorMisc::QorException& e) {
    // Only a datastore that does not exist is an answer ("no metadata"); any
    // other failure must not make its caller take the datastore for missing.
    if (e.GetErrorCode() != QorDataStructs::QorDatastoreDoesNotExist) throw;
  }
}

void DataReadingService::ExecuteWithErrorHandling(QorErrorCodes& status, const std::function<void()>& operation) {
  try {
    operation();
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    status = failure.Code;
    if (failure.Exception == nullptr) {
      QOR_LOG(LogService::DataReadingService, LogSeverity::Error,
              "Caught unidentified exception. Action: Protected datastore manipulation.");
    } else if (dynamic_cast<const QorMisc::QorException*>(failure.Exception) != nullptr) {
      QOR_LOG_EXCEPTION(LogService::DataReadingService, LogSeverity::Error, *failure.Exception,
                        "Got QorException while executing datastore operation. Error code: %d",
                        static_cast<uint64_t>(status));
    } else {
      QOR_LOG_EXCEPTION(LogService::DataReadingService, LogSeverity::Error, *failure.Exception,
                        "Caught unidentified exception. Action: Protected datastore manipulation");
    }
  }
}

}  // namespace QorCore
