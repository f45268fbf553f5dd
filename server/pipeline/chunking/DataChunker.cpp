/*
 * Drops repeated records from a batch and cuts the rest into chunks of about a byte limit. Every
 * ChunkRecords overload ends in Chunk, which has Deduplicate build one DedupedData whose records
 * lie back to back, then walks them and closes chunks as it goes. The chunks point into that data
 * and share its ownership, so gathered bytes last as long as a chunk does, while a borrowed buffer
 * stays the caller's to keep alive. Calls share nothing but the block pool, which a scheduled call
 * trims.
 */
#include "server/pipeline/chunking/DataChunker.h"

#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/errors/QorException.h"
#include "server/pipeline/chunking/GatherBufferPool.h"

#include <tsl/robin_map.h>

#include <cstring>
#include <memory>
#include <utility>

namespace QorCore {

namespace {

// A batch's data gathered into a block of the pool: the buffer borrows the
// block, which goes back to the pool when the last chunk of the batch is
// done.
template <typename T>
struct DataChunkerPooledData final : DedupedData<T> {
  DataChunkerPooledData(std::shared_ptr<GatherBufferPool> pool, GatherBufferPool::Block block)
      : Pool(std::move(pool)), Held(std::move(block)) {}
  DataChunkerPooledData(const DataChunkerPooledData&) = delete;
  DataChunkerPooledData& operator=(const DataChunkerPooledData&) = delete;
  ~DataChunkerPooledData() { Pool->Give(std::move(Held)); }

  // Keeps the pool alive for a batch that outlasts the DataChunker.
  std::shared_ptr<GatherBufferPool> Pool;
  GatherBufferPool::Block Held;
};

// `offsets` null: the records' data lie back to back from the buffer's start.
template <typename T>
std::shared_ptr<DedupedData<T>> Deduplicate(const RecordDataBuffer& buffer, const std::vector<T>& records,
                                            const std::vector<uint64_t>* offsets,
                                            const std::shared_ptr<GatherBufferPool>& pool) {
  // 64-bit offsets: a batch of several GiB must not wrap around.
  uint64_t inputBytes = 0;
  for (const T& record : records) inputBytes += record.DataSize;
  if (offsets == nullptr) {
    if (inputBytes > buffer.Size()) throw QorMisc::ArgumentException("buffer");
  } else {
    if (offsets->size() != records.size()) throw QorMisc::ArgumentException("buffer");
    for (size_t i = 0; i < records.size(); ++i) {
      const uint64_t at = (*offsets)[i];
      // Written as a subtraction because `at` plus the size could wrap; the first test keeps the
      // subtraction itself from going below zero. With a 100-byte buffer, 20 bytes at 90 throw,
      // since only 10 are left, while an empty record at 100 passes.
      if (at > buffer.Size() || records[i].DataSize > buffer.Size() - at) throw QorMisc::ArgumentException("buffer");
    }
  }

  // Distinct records in the order of their first occurrence; the map gives
  // each key's place among them.
  auto data = std::make_shared<DedupedData<T>>();
  tsl::robin_map<QorDataStructs::QorRecordKey, size_t, QorDataStructs::QorRecordKeyHash> distinct;
  // Set before the reserve, which sizes the table by it: the batch then fits without a rehash.
  distinct.max_load_factor(0.5f);
  distinct.reserve(records.size());
  data->Records.reserve(records.size());
  // Sum of the sizes of all records so far, repeats included, since their bytes take up room in
  // the buffer too.
  uint64_t offset = 0;
  uint64_t distinctBytes = 0;
  // Whether the records lie back to back from the first one's offset.
  bool followEachOther = true;
  for (uint64_t i = 0; i < records.size(); ++i) {
    const T& record = records[i];
    const uint64_t at = offsets == nullptr ? offset : (*offsets)[i];
    if (offsets != nullptr && at != (*offsets)[0] + offset) followEachOther = false;
    // The key alone decides: the first occurrence's metadata and data stand for its repeats, which
    // add only their position. Keys A, B, A give A with positions 0 and 2, and B with 1.
    const auto [found, inserted] = distinct.try_emplace(record.Key, data->Records.size());
    if (inserted) {
      data->Records.push_back(DedupedRecord<T>{record, {i}, at});
      distinctBytes += record.DataSize;
    } else {
      data->Records[found->second].Positions.push_back(i);
    }
    offset += record.DataSize;
  }

  // Without offsets, a repeat that has data makes the distinct bytes fall short of the buffer, and
  // so do unused bytes at its end: records of 40 and 50 bytes in a buffer of 100 are copied.
  const bool borrow = offsets == nullptr ? distinctBytes == buffer.Size()
                                         : followEachOther && distinct.size() == records.size();
  if (borrow) {
    const uint64_t start = (offsets == nullptr || records.empty()) ? 0 : (*offsets)[0];
    data->Buffer = RecordDataBuffer::Borrow(buffer.Data() + start, offsets == nullptr ? buffer.Size() : inputBytes);
    if (distinct.size() == records.size()) return data;
    // Only records without data repeat: every record keeps its own place.
    data->Records.clear();
    // Reached only without offsets, as the other case borrows only when nothing repeats. Sizes 10,
    // 0, 0 with one key for the last two gave two distinct records and now give three, each with a
    // single position.
    offset = 0;
    for (uint64_t i = 0; i < records.size(); ++i) {
      data->Records.push_back(DedupedRecord<T>{records[i], {i}, offset});
      offset += records[i].DataSize;
    }
    return data;
  }

  // The distinct records' data in one copy, never zeroed first, in the
  // order of their first occurrence: the datastore keeps the batch's order.
  // A large copy goes into a kept block, which its batch's data gives back.
  if (distinctBytes >= GatherBufferPool::MinimumBytes) {
    // The shared_ptr remembers the type it was made with, so the block goes back to the pool even
    // when the last owner holds a DedupedData pointer.
    auto pooled = std::make_shared<DataChunkerPooledData<T>>(pool, pool->Take(distinctBytes));
    pooled->Records = std::move(data->Records);
    // The block may be larger than asked for; the buffer covers just the bytes gathered.
    pooled->Buffer = RecordDataBuffer::Borrow(pooled->Held.Data(), distinctBytes);
    data = std::move(pooled);
  } else {
    data->Buffer = RecordDataBuffer::AllocateUninitialized(distinctBytes);
  }
  // Each record lands at the sum of the sizes before it, which is what Chunk counts on when it
  // derives a chunk's data pointer.
  uint64_t written = 0;
  for (const DedupedRecord<T>& record : data->Records) {
    const uint32_t size = record.Metadata.DataSize;
    // Empty records are skipped because memcpy wants valid pointers even for a length of 0.
    if (size != 0) std::memcpy(data->Buffer.Data() + written, buffer.Data() + record.Offset, size);
    written += size;
  }
  return data;
}

template <typename T>
void Chunk(uint32_t limit, const RecordDataBuffer& buffer, const std::vector<T>& records,
           const std::vector<uint64_t>* offsets, const std::shared_ptr<GatherBufferPool>& pool,
           std::vector<DedupedDataChunk<T>>& chunks) {
  // Clearing first also lets go of an earlier batch, whose block may then be back in the pool
  // before this one takes its own.
  chunks.clear();
  if (records.empty()) return;
  std::shared_ptr<DedupedData<T>> data = Deduplicate(buffer, records, offsets, pool);

  std::vector<DedupedDataChunk<T>> result;
  uint64_t chunkBytes = 0;
  uint64_t chunkRecords = 0;
  uint64_t firstRecord = 0;
  uint64_t chunkOffset = 0;
  // Closes the running chunk and moves both starts past it. The pointers stay good because
  // data->Records no longer changes.
  auto emit = [&] {
    result.push_back(DedupedDataChunk<T>{chunkRecords, chunkBytes, data->Buffer.Data() + chunkOffset,
                                         data->Records.data() + firstRecord, data});
    chunkOffset += chunkBytes;
    firstRecord += chunkRecords;
    chunkBytes = 0;
    chunkRecords = 0;
  };
  for (const DedupedRecord<T>& record : data->Records) {
    // With a limit of 100, sizes 60, 50, 30 give a chunk of 110 bytes and one of 30. The count
    // test keeps a limit of 0 from emitting an empty chunk; each record then gets its own.
    if (chunkRecords != 0 && chunkBytes >= limit) emit();
    chunkBytes += record.Metadata.DataSize;
    ++chunkRecords;
  }
  if (chunkRecords != 0) emit();
  chunks = std::move(result);
}

}  // namespace

DataChunker::DataChunker(uint32_t chunkByteLimit, std::shared_ptr<QorMisc::ScheduledCall> scheduler)
    : chunkByteLimit_(chunkByteLimit), pool_(std::make_shared<GatherBufferPool>()), scheduler_(std::move(scheduler)) {
  if (scheduler_) {
    // The call holds the pool, not the chunker, so a run never touches a chunker that is gone.
    releaseCall_ = scheduler_->Schedule([pool = pool_] { pool->ReleaseIdle(); }, IdleReleaseIntervalMilliseconds);
  }
}

DataChunker::~DataChunker() {
  if (releaseCall_) scheduler_->Cancel(*releaseCall_);
}

void DataChunker::ChunkRecords(const RecordDataBuffer& buffer,
                               const std::vector<QorDataStructs::QorUglyRecordMetadata>& records,
                               std::vector<DedupedDataChunk<QorDataStructs::QorUglyRecordMetadata>>& chunks) const {
  Chunk(chunkByteLimit_, buffer, records, nullptr, pool_, chunks);
}

void DataChunker::ChunkRecords(const RecordDataBuffer& buffer,
                               const std::vector<QorDataStructs::QorRecordMetadata>& records,
                               std::vector<DedupedDataChunk<QorDataStructs::QorRecordMetadata>>& chunks) const {
  Chunk(chunkByteLimit_, buffer, records, nullptr, pool_, chunks);
}

// Takes one offset per record, in the same order; the records may lie anywhere in the buffer, with
// gaps or overlaps.
void DataChunker::ChunkRecords(const RecordDataBuffer& buffer,
                               const std::vector<QorDataStructs::QorUglyRecordMetadata>& records,
                               const std::vector<uint64_t>& offsets,
                               std::vector<DedupedDataChunk<QorDataStructs::QorUglyRecordMetadata>>& chunks) const {
  Chunk(chunkByteLimit_, buffer, records, &offsets, pool_, chunks);
}

void DataChunker::ChunkRecords(const RecordDataBuffer& buffer,
                               const std::vector<QorDataStructs::QorRecordMetadata>& records,
                               const std::vector<uint64_t>& offsets,
                               std::vector<DedupedDataChunk<QorDataStructs::QorRecordMetadata>>& chunks) const {
  Chunk(chunkByteLimit_, buffer, records, &offsets, pool_, chunks);
}

}  // namespace QorCore
