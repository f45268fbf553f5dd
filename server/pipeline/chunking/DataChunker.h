#pragma once
// The server's data chunker (see IDataChunker). Built once at start-up with
// the chunk byte limit, the configured "DatastoreMaxSize"; a later
// configuration reload does not change it.
//
// Deduplication: records are told apart by their whole 48-byte key. When the
// distinct records' bytes equal the whole buffer (nothing repeats, or only
// records without data repeat) the result refers to the caller's buffer and
// keeps every record, in batch order; so does a batch given by offsets whose
// records follow each other in the buffer without repeats. Otherwise the
// distinct records' data are copied into one buffer of their own (never
// zeroed first), in the order of their first occurrences, which keeps the
// batch's order on disk (every distinct record carries its positions). A
// copy of a MiB or more goes into a block of the chunker's GatherBufferPool:
// the batch's DedupedData holds the block (its Buffer borrows it) and gives
// it back to the pool when it goes; with a scheduler, the pool's idle blocks
// are freed every IdleReleaseIntervalMilliseconds.
//
// Cutting: before each record, a chunk whose bytes reached the limit is
// closed; so a chunk holds at least the limit's worth of bytes unless it is
// the last, and a large record joins the chunk it finds. The last chunk is
// emitted whenever it holds records, also records of 0 bytes, so that every
// record of the batch reaches a chunk; no chunk is ever empty.
//
// Errors: records whose DataSize add up to more than the buffer's Size, or a
// record given by offset that reaches past it (or a count of offsets other
// than of records), throw QorMisc::ArgumentException "buffer" before
// anything is read; std::bad_alloc
// when the copy cannot be had. `chunks` is left empty on failure.

#include "server/pipeline/chunking/IDataChunker.h"

#include <cstdint>
#include <memory>

namespace QorMisc {
class ScheduledCall;
class ScheduledCallHandle;
}  // namespace QorMisc

namespace QorCore {

class GatherBufferPool;

class DataChunker final : public IDataChunker {
 public:
  static constexpr uint64_t IdleReleaseIntervalMilliseconds = 2000;

  // `scheduler` (optional) runs the pool's release of idle blocks; the
  // chunker cancels that call when it goes.
  explicit DataChunker(uint32_t chunkByteLimit, std::shared_ptr<QorMisc::ScheduledCall> scheduler = nullptr);
  ~DataChunker() override;
  DataChunker(const DataChunker&) = delete;
  DataChunker& operator=(const DataChunker&) = delete;

  void ChunkRecords(const RecordDataBuffer& buffer, const std::vector<QorDataStructs::QorUglyRecordMetadata>& records,
                    std::vector<DedupedDataChunk<QorDataStructs::QorUglyRecordMetadata>>& chunks) const override;
  void ChunkRecords(const RecordDataBuffer& buffer, const std::vector<QorDataStructs::QorRecordMetadata>& records,
                    std::vector<DedupedDataChunk<QorDataStructs::QorRecordMetadata>>& chunks) const override;
  void ChunkRecords(const RecordDataBuffer& buffer, const std::vector<QorDataStructs::QorUglyRecordMetadata>& records,
                    const std::vector<uint64_t>& offsets,
                    std::vector<DedupedDataChunk<QorDataStructs::QorUglyRecordMetadata>>& chunks) const override;
  void ChunkRecords(const RecordDataBuffer& buffer, const std::vector<QorDataStructs::QorRecordMetadata>& records,
                    const std::vector<uint64_t>& offsets,
                    std::vector<DedupedDataChunk<QorDataStructs::QorRecordMetadata>>& chunks) const override;

  uint32_t GetChunkByteLimit() const { return chunkByteLimit_; }
  const GatherBufferPool& Pool() const { return *pool_; }

 private:
  const uint32_t chunkByteLimit_;
  // Shared with the batches' data, which give their blocks back to it.
  const std::shared_ptr<GatherBufferPool> pool_;
  const std::shared_ptr<QorMisc::ScheduledCall> scheduler_;
  std::unique_ptr<QorMisc::ScheduledCallHandle> releaseCall_;
};

}  // namespace QorCore
