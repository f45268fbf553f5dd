/*
 * The request carries counts and raw pointers to the code that performs the read, and a separate
 * result object brings back metadata, errors and a byte total. Neither class allocates or frees
 * the memory it points to.
 */
#pragma once
// Reads records of a deduped file (type 22, queue "DedupedFileIo"). The
// destination buffer and the chunk descriptors are borrowed from the caller.

#include "qor/DedupedFileTypes.h"
#include "qor/QorRecordMetadata.h"
#include "qor/WriteSession.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class DedupedFileRead : public DedupedFileServiceItem, public QorMisc::ExecutionQueueItem {
 public:
  // The session and the file handle are copied, but only the addresses of buffer and chunks are
  // kept, so both must stay valid until the item has been processed.
  DedupedFileRead(const QorRemoteCommon::WriteSession& session, uint32_t recordSize, uint64_t recordCount,
                  uint8_t* buffer, const QorDataStructs::DedupedFileHandle& file, uint64_t chunksCount,
                  const QorDataStructs::ChunkDescriptor* chunks)
      : Session(session),
        RecordSize(recordSize),
        RecordCount(recordCount),
        Buffer(buffer),
        File(file),
        ChunksCount(chunksCount),
        Chunks(chunks) {}

  // A read of 100 records reports 100 elements of weight 61, whatever RecordSize is.
  uint64_t ElementsCount() const override { return RecordCount; }
  uint32_t ElementWeight() const override { return 61; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::DedupedFileRead); }

  QorRemoteCommon::WriteSession Session;
  uint32_t RecordSize;
  uint64_t RecordCount;
  uint8_t* Buffer;
  QorDataStructs::DedupedFileHandle File;
  uint64_t ChunksCount;
  const QorDataStructs::ChunkDescriptor* Chunks;
};

class DedupedFileReadResult : public DedupedFileServiceItem {
 public:
  // Null until set, and not owned: destroying the result leaves the memory alone.
  uint8_t* Buffer = nullptr;
  std::vector<QorDataStructs::QorRecordMetadata> Metadata;
  std::vector<QorDataStructs::QorErrorCodes> Errors;
  uint64_t TotalBytesRead = 0;
};

}  // namespace QorCore::ExecutionQueueItems
