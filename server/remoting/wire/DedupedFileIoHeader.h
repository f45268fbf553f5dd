#pragma once
// The 90 bytes that open the record requests inside an open deduped file
// (codes 51 to 53). Packed, little-endian.
//
//    0 u64+u32  Handle        the open file
//   12 u64      ChunksCount   K: 32-byte QorDataStructs::ChunkDescriptor
//                             entries at the end of the payload
//   20 u64      RequestTag    handed to the operation, echoed in the reply
//   28 62 bytes Io            an IoRequestHeader: RecordsCount N, RecordSize,
//                             DedupedDataSize, PipelineKey (a write's
//                             optional 32-byte record), WriteSessionId,
//                             Dedupe, and in Reserved (offset 89) whether a
//                             write carries one DedupeMapEntry per record
//
// Counts from a peer are checked by the receiver before it computes with them.

#include "qor/DedupedFileTypes.h"
#include "server/remoting/wire/IoRequestHeader.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct DedupedFileIoHeader {
  QorDataStructs::DedupedFileHandle Handle{};
  uint64_t ChunksCount = 0;
  uint64_t RequestTag = 0;
  IoRequestHeader Io;
};
#pragma pack(pop)

static_assert(sizeof(DedupedFileIoHeader) == 90);
static_assert(offsetof(DedupedFileIoHeader, ChunksCount) == 12);
static_assert(offsetof(DedupedFileIoHeader, RequestTag) == 20);
static_assert(offsetof(DedupedFileIoHeader, Io) == 28);
static_assert(offsetof(DedupedFileIoHeader, Io.WriteSessionId) == 72);
static_assert(offsetof(DedupedFileIoHeader, Io.Reserved) == 89);

}  // namespace QorRemoteCommon::OverNetworkStructures
