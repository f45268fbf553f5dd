#pragma once
// The 24-byte block that names one simple file in a request (codes 37 to 43)
// and opens the reply of every simple-file operation: the file's id as
// CreateSimpleFile returned it and the caller's 16-byte client id (zero where
// the operation takes no caller). Packed, little-endian.

#include "qor/Uuid.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct SimpleFileRequest {
  uint64_t SimpleFileId = 0;
  QorDataStructs::Uuid CallerId{};
};
#pragma pack(pop)

static_assert(sizeof(SimpleFileRequest) == 24);
static_assert(offsetof(SimpleFileRequest, CallerId) == 8);

}  // namespace QorRemoteCommon::OverNetworkStructures
