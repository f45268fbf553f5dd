#pragma once
// The 24 bytes that open GetDedupedFilesInfo and DeleteDedupedFiles (codes 54
// and 56): the caller's client id (zero for deletes) and FilesCount, the
// number of 255-byte NUL-padded names that follow. Packed, little-endian.
//
// FilesCount comes from a peer: a receiver checks it against the bytes it
// received before reading any name.

#include "qor/Uuid.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct DedupedFileNamesRequest {
  QorDataStructs::Uuid CallerId{};
  uint64_t FilesCount = 0;
};
#pragma pack(pop)

static_assert(sizeof(DedupedFileNamesRequest) == 24);
static_assert(offsetof(DedupedFileNamesRequest, FilesCount) == 16);

}  // namespace QorRemoteCommon::OverNetworkStructures
