#pragma once
// The 16 bytes that open the reply of ListDedupeFiles (code 55): the listing
// position as the call left it and FilesListed, the number of 291-byte
// QorDataStructs::DedupedFileSystemEntry records that follow. Packed,
// little-endian.
//
// FilesListed comes from a peer: a receiver holds it to what it asked for
// and to the bytes received before it reads any entry.

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct ListDedupeFilesReplyHeader {
  uint64_t Cursor = 0;
  uint64_t FilesListed = 0;
};
#pragma pack(pop)

static_assert(sizeof(ListDedupeFilesReplyHeader) == 16);
static_assert(offsetof(ListDedupeFilesReplyHeader, FilesListed) == 8);

}  // namespace QorRemoteCommon::OverNetworkStructures
