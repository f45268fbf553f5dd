#pragma once
// The 4112-byte block that names a directory or deduped-file system entry by
// path (codes 58 to 64): Path NUL-terminated within its 4096 bytes (the bytes
// after the terminator carry no meaning) and the caller's client id. Packed,
// little-endian.

#include "qor/Uuid.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct PathRequest {
  static constexpr size_t PathCapacity = 4096;

  char Path[PathCapacity] = {};
  QorDataStructs::Uuid CallerId{};
};
#pragma pack(pop)

static_assert(sizeof(PathRequest) == 4112);
static_assert(offsetof(PathRequest, CallerId) == 4096);

}  // namespace QorRemoteCommon::OverNetworkStructures
