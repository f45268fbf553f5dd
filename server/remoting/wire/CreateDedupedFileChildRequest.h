#pragma once
// The 538-byte payload of CreateDedupedFileChild (code 47): the parent as a
// DedupedFileRequest (by handle; its Path is 255 zero bytes and not read) and
// the child's path. Packed, little-endian.

#include "server/remoting/wire/DedupedFileRequest.h"

#include <cstddef>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct CreateDedupedFileChildRequest {
  static constexpr size_t PathCapacity = 255;

  DedupedFileRequest Parent;
  char ChildPath[PathCapacity] = {};
};
#pragma pack(pop)

static_assert(sizeof(CreateDedupedFileChildRequest) == 538);
static_assert(offsetof(CreateDedupedFileChildRequest, ChildPath) == 283);

}  // namespace QorRemoteCommon::OverNetworkStructures
