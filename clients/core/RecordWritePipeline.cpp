#include "clients/core/RecordWritePipeline.h"

#include "clients/core/ReconnectingCall.h"
#include "qor/ApiClientExports.h"
#include "qor/QorErrorCodes.h"
#include "qor/RecordDataDescriptor.h"
#include "server/foundation/errors/Assert.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace QorCoreClient {

namespace {

using Clock = std::chrono::steady_clock;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;
using QorDataStructs::QorRecordMetadata;
using QorDataStructs::RecordDataDescriptor;

constexpr uint64_t kWrittenIdLowBits = (uint64_t{1} << 52) - 1;
constexpr uint64_t NoError = 0;

// A call the processor refuses as a whole counts as a failure of every record.
void FailAllOnRefusal(int32_t result, std::vector<uint64_t>& errors) {
  if (result != 0) std::fill(errors.begin(), errors.end(), uint64_t{1});
}

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

QorRecordId* AsRecordIds(uint64_t* ids) { return reinterpret_cast<QorRecordId*>(ids); }

// The stored sizes of `count` records must fit the buffer they were
// processed into and the i32 size field of the write.
uint64_t SumStoredSizes(const QorRecordMetadata* metadata, size_t count, uint64_t capacity) {
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += metadata[i].DataSize;
  QOR_ASSERT(sum <= capacity && sum <= static_cast<uint64_t>(INT32_MAX));
  return sum;
}

}  // namespace

bool RecordWritePipeline::IsNew(uint64_t status, uint64_t recordId) {
  const bool matched = status == QorDataStructs::QorNoError || status == QorDataStructs::QorRecordInPendingCache;
  return !matched || (recordId & kWrittenIdLowBits) == 0;
}

void RecordWritePipeline::LogStage(const char* format, uint32_t count, int64_t milliseconds) const {
  log_.Log(4, [&] {
    char line[128];
    std::snprintf(line, sizeof(line), format, static_cast<int>(count), static_cast<int>(milliseconds));
    return std::string(line);
  });
}

uint64_t RecordWritePipeline::Write(const WriteBatch& batch) const {
  if (batch.Crypto != nullptr || settings_.DetectCollisions) return WriteProcessedFirst(batch);
  return WriteKeyedFirst(batch);
}

uint64_t RecordWritePipeline::MatchBatch(const WriteBatch& batch, const QorRecordKey* keys) const {
  const auto start = Clock::now();
  const uint64_t code = ExecuteWithReconnect(registry_, batch.InstanceId, [&](const QorConnectioneDescriptor& d) {
    return MatchKeysIncrementRefs(d.StorageApi, &d.ClientId, static_cast<int32_t>(batch.Count), keys,
                                  AsRecordIds(batch.RecordIds), batch.Statuses);
  });
  LogStage("MatchKeysIncrementRefs of %d records took %d ms", batch.Count, MillisecondsSince(start));
  return code;
}

uint64_t RecordWritePipeline::WriteNewRecords(const WriteBatch& batch, const std::vector<uint32_t>& newIndices,
                                              const uint8_t* data, uint64_t dataSize,
                                              const QorRecordMetadata* metadata) const {
  const size_t n = newIndices.size();
  std::vector<RecordDataDescriptor> placements(n);
  uint32_t offset = 0;
  for (size_t j = 0; j < n; ++j) {
    placements[j] = RecordDataDescriptor{offset, offset, metadata[j].DataSize};
    offset += metadata[j].DataSize;
  }
  std::vector<QorRecordId> ids(n);
  std::vector<uint64_t> codes(n, QorDataStructs::QorNoError);
  const auto start = Clock::now();
  const uint64_t code = ExecuteWithReconnect(registry_, batch.InstanceId, [&](const QorConnectioneDescriptor& d) {
    return WriteRawRecords(d.StorageApi, &d.ClientId, static_cast<int32_t>(n), data, static_cast<int32_t>(dataSize),
                           0, metadata, placements.data(), ids.data(), codes.data(), kLogicalRecordSize);
  });
  LogStage("WriteRawRecords of %d records took %d ms", static_cast<uint32_t>(n), MillisecondsSince(start));
  // Each result goes to the record it was written for; the matched records
  // keep their match, whatever the write did.
  for (size_t j = 0; j < n; ++j) {
    const uint32_t index = newIndices[j];
    batch.RecordIds[index] = code == QorDataStructs::QorNoError ? ids[j].Record : 0;
    batch.Statuses[index] = code == QorDataStructs::QorNoError ? codes[j] : code;
  }
  return QorDataStructs::QorNoError;
}

uint64_t RecordWritePipeline::WriteKeyedFirst(const WriteBatch& batch) const {
  const uint32_t count = batch.Count;
  const size_t recordSize = batch.RecordSize;
  std::vector<QorRecordKey> keys(count);
  std::vector<uint64_t> errors(count, 0);
  FailAllOnRefusal(
      DataProcessorCalculateDedupeKeys(batch.Data, keys.data(), errors.data(), count, batch.RecordSize, processor_),
      errors);
  QOR_ASSERT(std::all_of(errors.begin(), errors.end(), [](auto err) { return err == NoError; }));

  const uint64_t matchCode = MatchBatch(batch, keys.data());
  if (matchCode != QorDataStructs::QorNoError) return matchCode;

  std::vector<uint32_t> newIndices;
  for (uint32_t i = 0; i < count; ++i) {
    if (IsNew(batch.Statuses[i], batch.RecordIds[i])) newIndices.push_back(i);
  }
  if (newIndices.empty()) return QorDataStructs::QorNoError;
  const size_t n = newIndices.size();

  const auto start = Clock::now();
  // A batch of new records only is processed from the host's buffer as it is.
  std::vector<uint8_t> gathered;
  const uint8_t* input = batch.Data;
  if (n != count) {
    gathered.resize(n * recordSize);
    for (size_t j = 0; j < n; ++j) {
      std::memcpy(gathered.data() + j * recordSize, batch.Data + newIndices[j] * recordSize, recordSize);
    }
    input = gathered.data();
  }
  std::vector<uint8_t> processed(n * recordSize);
  std::vector<QorRecordMetadata> metadata(n);
  std::vector<uint64_t> recStatuses(n, 0);
  FailAllOnRefusal(DataProcessorProcessRecordsForWrite((batch.Flags & kCompressFlag) != 0 ? 1 : 0, batch.Crypto,
                                                       input, processed.data(), metadata.data(), recStatuses.data(),
                                                       static_cast<uint32_t>(n), batch.RecordSize, 0,
                                                       settings_.CalculateSha256 ? 1 : 0, processor_),
                   recStatuses);
  QOR_ASSERT(std::all_of(recStatuses.begin(), recStatuses.end(), [](auto err) { return err == NoError; }));
  for (size_t j = 0; j < n; ++j) {
    std::memcpy(metadata[j].Key.Bytes.data() + 32, keys[newIndices[j]].Bytes.data() + 32, 16);
  }
  const uint64_t dataSize = SumStoredSizes(metadata.data(), n, processed.size());
  LogStage("Compression of %d records took %d ms", count, MillisecondsSince(start));

  return WriteNewRecords(batch, newIndices, processed.data(), dataSize, metadata.data());
}

uint64_t RecordWritePipeline::WriteProcessedFirst(const WriteBatch& batch) const {
  const uint32_t count = batch.Count;
  const size_t recordSize = batch.RecordSize;
  std::vector<uint8_t> processed(count * recordSize);
  std::vector<QorRecordMetadata> metadata(count);
  std::vector<uint64_t> errors(count, 0);
  const auto start = Clock::now();
  FailAllOnRefusal(DataProcessorProcessRecordsForWrite((batch.Flags & kCompressFlag) != 0 ? 1 : 0, batch.Crypto,
                                                       batch.Data, processed.data(), metadata.data(), errors.data(),
                                                       count, batch.RecordSize, 1, settings_.CalculateSha256 ? 1 : 0,
                                                       processor_),
                   errors);
  QOR_ASSERT(std::all_of(errors.begin(), errors.end(), [](auto err) { return err == NoError; }));
  const uint64_t processedSize = SumStoredSizes(metadata.data(), count, processed.size());
  LogStage("Compression of %d records took %d ms", count, MillisecondsSince(start));

  std::vector<QorRecordKey> keys(count);
  for (uint32_t i = 0; i < count; ++i) keys[i] = metadata[i].Key;
  const uint64_t matchCode = MatchBatch(batch, keys.data());
  if (matchCode != QorDataStructs::QorNoError) return matchCode;

  std::vector<uint32_t> newIndices;
  for (uint32_t i = 0; i < count; ++i) {
    if (IsNew(batch.Statuses[i], batch.RecordIds[i])) newIndices.push_back(i);
  }
  if (newIndices.empty()) return QorDataStructs::QorNoError;
  if (newIndices.size() == count) {
    return WriteNewRecords(batch, newIndices, processed.data(), processedSize, metadata.data());
  }

  std::vector<QorRecordMetadata> newMetadata;
  newMetadata.reserve(newIndices.size());
  std::vector<uint8_t> gathered;
  gathered.reserve(processedSize);
  size_t next = 0;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t size = metadata[i].DataSize;
    if (next < newIndices.size() && newIndices[next] == i) {
      newMetadata.push_back(metadata[i]);
      gathered.insert(gathered.end(), processed.data() + offset, processed.data() + offset + size);
      ++next;
    }
    offset += size;
  }
  return WriteNewRecords(batch, newIndices, gathered.data(), gathered.size(), newMetadata.data());
}

uint64_t RecordWritePipeline::WriteRaw(uint8_t id, const uint8_t* data, const QorRecordMetadata* metadata,
                                       uint32_t count, uint64_t* recordIds, uint64_t* statuses) const {
  std::vector<RecordDataDescriptor> placements(count);
  uint64_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    placements[i] = RecordDataDescriptor{static_cast<uint32_t>(offset), static_cast<uint32_t>(offset),
                                         metadata[i].DataSize};
    offset += metadata[i].DataSize;
    if (offset > static_cast<uint64_t>(INT32_MAX)) return QorDataStructs::QorInvalidParameter;
  }
  return ExecuteWithReconnect(registry_, id, [&](const QorConnectioneDescriptor& d) {
    return WriteRawRecords(d.StorageApi, &d.ClientId, static_cast<int32_t>(count), data, static_cast<int32_t>(offset),
                           0, metadata, placements.data(), AsRecordIds(recordIds), statuses, kLogicalRecordSize);
  });
}

}  // namespace QorCoreClient
