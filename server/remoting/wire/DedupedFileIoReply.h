#pragma once
// The 78 bytes that open the replies of the record operations inside a
// deduped file (codes 51 to 53): the request's DedupedFileIoHeader without
// its Handle. ChunksCount is always 0, RequestTag the request's (0 for reads),
// Io an IoRequestHeader reply header carrying RecordsCount N. Packed,
// little-endian.

#include "server/remoting/wire/IoRequestHeader.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct DedupedFileIoReply {
  uint64_t ChunksCount = 0;
  uint64_t RequestTag = 0;
  IoRequestHeader Io;
};
#pragma pack(pop)

static_assert(sizeof(DedupedFileIoReply) == 78);
static_assert(offsetof(DedupedFileIoReply, RequestTag) == 8);
static_assert(offsetof(DedupedFileIoReply, Io) == 16);

}  // namespace QorRemoteCommon::OverNetworkStructures
