#pragma once
// Prepares a batch of records for writing: removes the records whose key
// repeats inside the batch (keeping one copy with the positions of all its
// occurrences) and cuts the distinct records into chunks by a byte limit. Each
// chunk becomes one WriteData item of the data writing service.
//
// Thread safety: any number of threads may call at once (an implementation
// holds constant state, or state of its own that it guards).

#include "qor/QorRecordMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "server/workitems/records/DedupedDataChunk.h"
#include "server/workitems/records/RecordDataBuffer.h"

#include <cstdint>
#include <vector>

namespace QorCore {

class IDataChunker {
 public:
  virtual ~IDataChunker() = default;

  // `buffer` holds the records' data back to back in record order (its Size is
  // the batch's byte total) and must stay alive as long as any returned chunk:
  // a batch without repeated keys is not copied. `chunks` is emptied first
  // and then receives the chunks in order; all of them share one DedupedData.
  virtual void ChunkRecords(const RecordDataBuffer& buffer,
                            const std::vector<QorDataStructs::QorUglyRecordMetadata>& records,
                            std::vector<DedupedDataChunk<QorDataStructs::QorUglyRecordMetadata>>& chunks) const = 0;
  virtual void ChunkRecords(const RecordDataBuffer& buffer,
                            const std::vector<QorDataStructs::QorRecordMetadata>& records,
                            std::vector<DedupedDataChunk<QorDataStructs::QorRecordMetadata>>& chunks) const = 0;
  // As above for records whose data lie anywhere in `buffer`: record i's at
  // offsets[i] (one offset per record). Records that follow each other in
  // the buffer without repeats are not copied either; otherwise the distinct
  // records are gathered in one copy.
  virtual void ChunkRecords(const RecordDataBuffer& buffer,
                            const std::vector<QorDataStructs::QorUglyRecordMetadata>& records,
                            const std::vector<uint64_t>& offsets,
                            std::vector<DedupedDataChunk<QorDataStructs::QorUglyRecordMetadata>>& chunks) const = 0;
  virtual void ChunkRecords(const RecordDataBuffer& buffer,
                            const std::vector<QorDataStructs::QorRecordMetadata>& records,
                            const std::vector<uint64_t>& offsets,
                            std::vector<DedupedDataChunk<QorDataStructs::QorRecordMetadata>>& chunks) const = 0;
};

}  // namespace QorCore
