#include "clients/core/RecordWritePipeline.h"

#include "clients/core/PartitionedWork.h"
#include "clients/core/ReconnectingCall.h"
#include "clients/core/RecordReadPipeline.h"
#include "qor/ApiClientExports.h"
#include "qor/QorErrorCodes.h"
#include "qor/RecordDataDescriptor.h"
#include "server/foundation/errors/Assert.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <numeric>
#include <vector>

namespace QorCoreClient {

namespace {

using Clock = std::chrono::steady_clock;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;
using QorDataStructs::QorRecordMetadata;
using QorDataStructs::RecordDataDescriptor;

constexpr uint64_t NoError = 0;

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

QorRecordId* AsRecordIds(uint64_t* ids) { return reinterpret_cast<QorRecordId*>(ids); }

// The status of a record a write did not store: the write's code when the
// call failed, else the record's own; a record answered as stored but given
// no id, or one a read takes for none, is named by nothing the host could
// read back, which no sound server answers.
uint64_t NotStoredStatus(uint64_t callCode, uint64_t recordCode) {
  if (callCode != QorDataStructs::QorNoError) return callCode;
  if (recordCode == QorDataStructs::QorNoError || recordCode == QorDataStructs::QorRecordInPendingCache) {
    return QorDataStructs::QorRemotingInvalidResponse;
  }
  return recordCode;
}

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
  // Only an id the read takes for a record names one: any other would read
  // back as zeros with success.
  return !matched || !RecordReadPipeline::IsReadable(recordId);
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

uint64_t RecordWritePipeline::MatchRecords(const WriteBatch& batch, const QorRecordKey* keys,
                                           const std::vector<uint32_t>& indices) const {
  const size_t n = indices.size();
  if (n == 0) return QorDataStructs::QorNoError;
  const auto start = Clock::now();
  uint64_t code = 0;
  if (n == batch.Count) {
    // The whole batch, straight into the host's arrays.
    code = ExecuteStoringWithReconnect(registry_, batch.InstanceId, [&](const QorConnectioneDescriptor& d) {
      return MatchKeysIncrementRefs(d.StorageApi, &d.ClientId, static_cast<int32_t>(n), keys,
                                    AsRecordIds(batch.RecordIds), batch.Statuses);
    });
  } else {
    std::vector<QorRecordKey> subset(n);
    for (size_t j = 0; j < n; ++j) subset[j] = keys[indices[j]];
    std::vector<uint64_t> ids(n, 0);
    std::vector<uint64_t> statuses(n, 0);
    code = ExecuteStoringWithReconnect(registry_, batch.InstanceId, [&](const QorConnectioneDescriptor& d) {
      return MatchKeysIncrementRefs(d.StorageApi, &d.ClientId, static_cast<int32_t>(n), subset.data(),
                                    AsRecordIds(ids.data()), statuses.data());
    });
    if (code == QorDataStructs::QorNoError) {
      for (size_t j = 0; j < n; ++j) {
        batch.RecordIds[indices[j]] = ids[j];
        batch.Statuses[indices[j]] = statuses[j];
      }
    }
  }
  LogStage("MatchKeysIncrementRefs of %d records took %d ms", static_cast<uint32_t>(n), MillisecondsSince(start));
  return code;
}

void RecordWritePipeline::WriteNewRecords(const WriteBatch& batch, const std::vector<uint32_t>& newIndices,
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
  const uint64_t code =
      ExecuteStoringWithReconnect(registry_, batch.InstanceId, [&](const QorConnectioneDescriptor& d) {
        return WriteRawRecords(d.StorageApi, &d.ClientId, static_cast<int32_t>(n), data, static_cast<int32_t>(dataSize),
                               0, metadata, placements.data(), ids.data(), codes.data(), kLogicalRecordSize);
      });
  LogStage("WriteRawRecords of %d records took %d ms", static_cast<uint32_t>(n), MillisecondsSince(start));
  // Each result goes to the record it was written for; the matched records
  // keep their match, whatever the write did. A write that fails part way
  // still hands back the records it stored before the failure, each with one
  // reference that only this batch's host can give back: they count as
  // stored. Stored means named by the server (code 0 or 5 and an id); every
  // other record gets its failure and an empty id.
  for (size_t j = 0; j < n; ++j) {
    const uint32_t index = newIndices[j];
    const bool stored = !IsNew(codes[j], ids[j].Record);
    batch.RecordIds[index] = stored ? ids[j].Record : 0;
    batch.Statuses[index] = stored ? codes[j] : NotStoredStatus(code, codes[j]);
  }
}

void RecordWritePipeline::RunInParts(size_t parts, const std::function<void(size_t part)>& body) const {
  RunPartitioned(parts, body, [this](std::function<void()> helper) { return runtime_.PostHelper(std::move(helper)); });
}

void RecordWritePipeline::CalculateKeys(const WriteBatch& batch, QorRecordKey* keys, uint64_t* results) const {
  const size_t count = batch.Count;
  const size_t recordSize = batch.RecordSize;
  const size_t parts = PartsForKeys(count, recordSize);
  RunInParts(parts, [&](size_t part) {
    const size_t first = PartBegin(count, part, parts);
    const size_t end = PartBegin(count, part + 1, parts);
    if (DataProcessorCalculateDedupeKeys(batch.Data + first * recordSize, keys + first, results + first,
                                         static_cast<uint32_t>(end - first), batch.RecordSize, processor_) != 0) {
      std::fill(results + first, results + end, uint64_t{1});
    }
  });
}

RecordWritePipeline::ProcessedRecords RecordWritePipeline::ProcessRecords(const WriteBatch& batch,
                                                                          const std::vector<uint32_t>& indices,
                                                                          bool computeKey,
                                                                          std::vector<uint64_t>& results) const {
  const size_t n = indices.size();
  const size_t recordSize = batch.RecordSize;
  ProcessedRecords processed;
  processed.Data = buffers_.Take(n * recordSize);
  processed.Metadata.resize(n);
  results.assign(n, 0);
  uint8_t* const base = processed.Data.Data();
  const uint8_t compress = (batch.Flags & kCompressFlag) != 0 ? 1 : 0;
  const uint8_t sha256 = settings_.CalculateSha256 ? 1 : 0;
  // Each part has room for all its records, from its first record's slot;
  // within it each run of consecutive records goes in one call, read from
  // the host's buffer where it lies.
  const size_t parts = PartsForRecords(n, recordSize);
  std::vector<uint64_t> partBytes(parts, 0);
  RunInParts(parts, [&](size_t part) {
    const size_t first = PartBegin(n, part, parts);
    const size_t end = PartBegin(n, part + 1, parts);
    uint8_t* const target = base + first * recordSize;
    uint64_t written = 0;
    for (size_t j = first; j < end;) {
      size_t runEnd = j + 1;
      while (runEnd < end && indices[runEnd] == indices[runEnd - 1] + 1) ++runEnd;
      const auto runCount = static_cast<uint32_t>(runEnd - j);
      if (DataProcessorProcessRecordsForWrite(compress, batch.Crypto, batch.Data + size_t{indices[j]} * recordSize,
                                              target + written, processed.Metadata.data() + j, results.data() + j,
                                              runCount, batch.RecordSize, computeKey ? 1 : 0, sha256,
                                              processor_) != 0) {
        std::fill(results.begin() + static_cast<std::ptrdiff_t>(j),
                  results.begin() + static_cast<std::ptrdiff_t>(runEnd), uint64_t{1});
      }
      written += SumStoredSizes(processed.Metadata.data() + j, runCount, uint64_t{runCount} * recordSize);
      j = runEnd;
    }
    partBytes[part] = written;
  });
  // The parts close ranks over the room compression left between them.
  for (size_t part = 0; part < parts; ++part) {
    const uint8_t* from = base + PartBegin(n, part, parts) * recordSize;
    if (from != base + processed.Size) std::memmove(base + processed.Size, from, partBytes[part]);
    processed.Size += partBytes[part];
  }
  QOR_ASSERT(processed.Size == SumStoredSizes(processed.Metadata.data(), n, uint64_t{n} * recordSize));
  return processed;
}

uint64_t RecordWritePipeline::WriteKeyedFirst(const WriteBatch& batch) const {
  const uint32_t count = batch.Count;
  std::vector<QorRecordKey> keys(count);
  std::vector<uint64_t> errors(count, 0);
  CalculateKeys(batch, keys.data(), errors.data());
  QOR_ASSERT(std::all_of(errors.begin(), errors.end(), [](auto err) { return err == NoError; }));
  return MatchAndStore(batch, keys.data(), nullptr);
}

uint64_t RecordWritePipeline::WriteProcessedFirst(const WriteBatch& batch) const {
  const uint32_t count = batch.Count;
  std::vector<uint32_t> all(count);
  std::iota(all.begin(), all.end(), 0u);
  std::vector<uint64_t> errors;
  const auto start = Clock::now();
  ProcessedRecords processed = ProcessRecords(batch, all, true, errors);
  QOR_ASSERT(std::all_of(errors.begin(), errors.end(), [](auto err) { return err == NoError; }));
  LogStage("Compression of %d records took %d ms", count, MillisecondsSince(start));

  std::vector<QorRecordKey> keys(count);
  for (uint32_t i = 0; i < count; ++i) keys[i] = processed.Metadata[i].Key;
  return MatchAndStore(batch, keys.data(), &processed);
}

uint64_t RecordWritePipeline::MatchAndStore(const WriteBatch& batch, const QorRecordKey* keys,
                                            ProcessedRecords* processed) const {
  InFlightKeys::Claim claim = inFlight_.ClaimKeys(batch.InstanceId, keys, batch.Count);
  // Every record is matched: a follower whose key the server knows already
  // is settled here like any other; only a new key's followers wait.
  std::vector<uint32_t> all(batch.Count);
  std::iota(all.begin(), all.end(), 0u);
  const uint64_t matchCode = MatchRecords(batch, keys, all);
  // A failed match fails the whole batch; the claim ends as it goes.
  if (matchCode != QorDataStructs::QorNoError) return matchCode;

  std::vector<uint32_t> newIndices;
  std::vector<uint32_t> found;
  for (uint32_t i : claim.Claimed()) {
    (IsNew(batch.Statuses[i], batch.RecordIds[i]) ? newIndices : found).push_back(i);
  }
  // What the server holds is settled: records following those keys may go.
  claim.Release(found);
  std::vector<uint32_t> settled;
  for (uint32_t i : claim.Followers()) {
    if (!IsNew(batch.Statuses[i], batch.RecordIds[i])) settled.push_back(i);
  }
  claim.DropFollowers(settled);
  if (!newIndices.empty()) StoreRecords(batch, keys, newIndices, processed, claim.Followers().empty());
  if (claim.Followers().empty()) return QorDataStructs::QorNoError;

  // Every claim followed has ended: a key it wrote is found now (and this
  // record's reference raised); one whose write failed is not, and is
  // written here without following anyone again.
  const std::vector<uint32_t> followers = claim.AwaitFollowers();
  const uint64_t secondCode = MatchRecords(batch, keys, followers);
  if (secondCode != QorDataStructs::QorNoError) {
    for (uint32_t i : followers) {
      batch.RecordIds[i] = 0;
      batch.Statuses[i] = secondCode;
    }
    return QorDataStructs::QorNoError;
  }
  newIndices.clear();
  for (uint32_t i : followers) {
    if (IsNew(batch.Statuses[i], batch.RecordIds[i])) newIndices.push_back(i);
  }
  if (!newIndices.empty()) StoreRecords(batch, keys, newIndices, processed, true);
  return QorDataStructs::QorNoError;
}

void RecordWritePipeline::StoreRecords(const WriteBatch& batch, const QorRecordKey* keys,
                                       const std::vector<uint32_t>& indices, ProcessedRecords* processed,
                                       bool lastUse) const {
  const size_t n = indices.size();
  if (processed == nullptr) {
    const auto start = Clock::now();
    std::vector<uint64_t> recStatuses;
    ProcessedRecords written = ProcessRecords(batch, indices, false, recStatuses);
    QOR_ASSERT(std::all_of(recStatuses.begin(), recStatuses.end(), [](auto err) { return err == NoError; }));
    for (size_t j = 0; j < n; ++j) {
      std::memcpy(written.Metadata[j].Key.Bytes.data() + 32, keys[indices[j]].Bytes.data() + 32, 16);
    }
    LogStage("Compression of %d records took %d ms", batch.Count, MillisecondsSince(start));
    WriteNewRecords(batch, indices, written.Data.Data(), written.Size, written.Metadata.data());
    return;
  }

  // The processed pipeline holds every record processed, back to back in
  // batch order. The records to write go together in batch order: moved
  // towards the front in place when the buffer is not needed again (each
  // moves over records before it, never past one still to move), else copied
  // into a buffer of their own.
  const std::vector<QorRecordMetadata>& metadata = processed->Metadata;
  std::vector<QorRecordMetadata> chosen(n);
  uint8_t* const base = processed->Data.Data();
  ScratchBufferPool::Buffer copy;
  uint8_t* target = base;
  if (!lastUse) {
    uint64_t bytes = 0;
    for (uint32_t i : indices) bytes += metadata[i].DataSize;
    copy = buffers_.Take(bytes);
    target = copy.Data();
  }
  uint64_t from = 0;
  uint64_t to = 0;
  size_t next = 0;
  for (uint32_t i = 0; i < batch.Count && next < n; ++i) {
    const uint32_t size = metadata[i].DataSize;
    if (indices[next] == i) {
      if (size != 0 && target + to != base + from) std::memmove(target + to, base + from, size);
      chosen[next++] = metadata[i];
      to += size;
    }
    from += size;
  }
  WriteNewRecords(batch, indices, target, to, chosen.data());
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
  // Cleared first: a failed call may leave entries alone, and only an id it
  // handed back may count as stored.
  std::fill(recordIds, recordIds + count, uint64_t{0});
  const uint64_t code = ExecuteStoringWithReconnect(registry_, id, [&](const QorConnectioneDescriptor& d) {
    return WriteRawRecords(d.StorageApi, &d.ClientId, static_cast<int32_t>(count), data, static_cast<int32_t>(offset),
                           0, metadata, placements.data(), AsRecordIds(recordIds), statuses, kLogicalRecordSize);
  });
  // As in WriteNewRecords: the records a failing write stored keep their ids
  // and references; after a failed call the per-record entries stand only
  // when there are any. A record the server did not name is not stored,
  // whatever the call's code.
  bool anyStored = false;
  for (uint32_t i = 0; i < count; ++i) anyStored = anyStored || !IsNew(statuses[i], recordIds[i]);
  if (code != QorDataStructs::QorNoError && !anyStored) return code;
  for (uint32_t i = 0; i < count; ++i) {
    if (IsNew(statuses[i], recordIds[i])) {
      recordIds[i] = 0;
      statuses[i] = NotStoredStatus(code, statuses[i]);
    }
  }
  return QorDataStructs::QorNoError;
}

}  // namespace QorCoreClient
