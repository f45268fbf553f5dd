#pragma once
// The 283-byte block that names one deduped file: by Path (create, open) or by
// Handle (every other operation on an open file, Path then 255 zero bytes),
// with the caller's client id. The same block is the reply of the operations
// on one file (codes 46, 47, 49, 50, 57), Handle then being the new or the
// addressed file's and Path and CallerId zero. Packed, little-endian.
//
// Path is NUL-terminated within its field; a sender never fills all 255 bytes.

#include "qor/DedupedFileTypes.h"
#include "qor/Uuid.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct DedupedFileRequest {
  static constexpr size_t PathCapacity = 255;

  char Path[PathCapacity] = {};
  // All ones and 0 until a file is named: no open file has that handle.
  QorDataStructs::DedupedFileHandle Handle{~uint64_t{0}, 0};
  QorDataStructs::Uuid CallerId{};
};
#pragma pack(pop)

static_assert(sizeof(DedupedFileRequest) == 283);
static_assert(offsetof(DedupedFileRequest, Handle) == 255);
static_assert(offsetof(DedupedFileRequest, CallerId) == 267);

}  // namespace QorRemoteCommon::OverNetworkStructures
