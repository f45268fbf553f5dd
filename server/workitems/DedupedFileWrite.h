#pragma once
// Writes processed records into a deduped file (type 23, queue
// "DedupedFileIo"). Data, metadata and chunk descriptors are borrowed from the
// caller; DedupedFileWriteOwnsDataChunks (made by the deduped-file service's
// cumulative writer) owns them instead.
//
// Files of formats 1 and 2 take whole records by position. A cumulative file
// locates chunks by their byte Offset and Length and takes writes that start
// or end inside a block: the data then hold, chunk after chunk, the plain
// bytes of a partial first block, the processed records of the whole blocks,
// the plain bytes of a partial last block. DataLength is the byte length of
// Data (the records' DataSize in total when every block is whole, which is
// what the constructors assume); EncryptionKey is the 32-byte key the client
// processed the records with, all zero for none, needed to patch encrypted
// blocks.
//
// The result of this item and of DedupedFileAskKeysIncrementRefs is
// DedupedFileWriteResult.

#include "qor/DedupedFileTypes.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordMetadata.h"
#include "qor/WriteSession.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class DedupedFileWrite : public DedupedFileServiceItem, public QorMisc::ExecutionQueueItem {
 public:
  // `totalDataBytes`: the sum of the records' processed sizes (DataSize),
  // which the item reports as its elements.
  DedupedFileWrite(const QorRemoteCommon::WriteSession& session, const uint8_t* data,
                   const QorDataStructs::QorRecordMetadata* metadata, int32_t refCountMode, uint64_t recordCount,
                   uint64_t totalDataBytes, uint64_t writeId, const QorDataStructs::DedupedFileHandle& file,
                   uint64_t chunksCount, const QorDataStructs::ChunkDescriptor* chunks, bool dedupe,
                   uint32_t recordSizeBeforeProcessing)
      : Session(session),
        Data(data),
        Metadata(metadata),
        RefCountMode(refCountMode),
        RecordCount(recordCount),
        TotalDataBytes(totalDataBytes),
        WriteId(writeId),
        File(file),
        ChunksCount(chunksCount),
        Chunks(chunks),
        Dedupe(dedupe),
        RecordSizeBeforeProcessing(recordSizeBeforeProcessing),
        DataLength(totalDataBytes) {}

  uint64_t ElementsCount() const override { return TotalDataBytes; }
  uint32_t ElementWeight() const override { return 1; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::DedupedFileWrite); }

  QorRemoteCommon::WriteSession Session;
  const uint8_t* Data;
  const QorDataStructs::QorRecordMetadata* Metadata;
  // 1 when ref-count logs are enabled, 2 otherwise.
  int32_t RefCountMode;
  uint64_t RecordCount;
  uint64_t TotalDataBytes;
  // Pairs the write with an earlier DedupedFileAskKeysIncrementRefs of the
  // same file carrying the same identifier.
  uint64_t WriteId;
  QorDataStructs::DedupedFileHandle File;
  uint64_t ChunksCount;
  const QorDataStructs::ChunkDescriptor* Chunks;
  bool Dedupe;
  // The block size of a cumulative file.
  uint32_t RecordSizeBeforeProcessing;
  uint64_t DataLength;
  std::array<uint8_t, 32> EncryptionKey{};
};

class DedupedFileWriteOwnsDataChunks : public DedupedFileWrite {
 public:
  DedupedFileWriteOwnsDataChunks(const QorRemoteCommon::WriteSession& session, std::vector<uint8_t> data,
                                 std::vector<QorDataStructs::QorRecordMetadata> metadata, int32_t refCountMode,
                                 uint64_t totalDataBytes, uint64_t writeId,
                                 const QorDataStructs::DedupedFileHandle& file,
                                 std::vector<QorDataStructs::ChunkDescriptor> chunks, bool dedupe,
                                 uint32_t recordSizeBeforeProcessing)
      : DedupedFileWrite(session, nullptr, nullptr, refCountMode, metadata.size(), totalDataBytes, writeId, file,
                         chunks.size(), nullptr, dedupe, recordSizeBeforeProcessing),
        OwnedData(std::move(data)),
        OwnedMetadata(std::move(metadata)),
        OwnedChunks(std::move(chunks)) {
    Data = OwnedData.data();
    Metadata = OwnedMetadata.data();
    Chunks = OwnedChunks.data();
    DataLength = OwnedData.size();
  }
  // The borrowed pointers point into the owned vectors.
  DedupedFileWriteOwnsDataChunks(const DedupedFileWriteOwnsDataChunks&) = delete;
  DedupedFileWriteOwnsDataChunks& operator=(const DedupedFileWriteOwnsDataChunks&) = delete;

  std::vector<uint8_t> OwnedData;
  std::vector<QorDataStructs::QorRecordMetadata> OwnedMetadata;
  std::vector<QorDataStructs::ChunkDescriptor> OwnedChunks;
};

class DedupedFileWriteResult : public DedupedFileServiceItem {
 public:
  std::vector<QorDataStructs::QorErrorCodes> Errors;
  // Filled by writes.
  std::vector<QorDataStructs::QorRecordId> RecordIds;
};

}  // namespace QorCore::ExecutionQueueItems
