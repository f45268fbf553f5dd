#pragma once
// The 32-byte payload of CreateSimpleFile (code 36): a u64 sent as 0 and never
// read, the caller's 16-byte client id and the new file's initial size.
// Packed, little-endian.

#include "qor/Uuid.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct CreateSimpleFileRequest {
  uint64_t Reserved = 0;
  QorDataStructs::Uuid CallerId{};
  uint64_t InitialSize = 0;
};
#pragma pack(pop)

static_assert(sizeof(CreateSimpleFileRequest) == 32);
static_assert(offsetof(CreateSimpleFileRequest, CallerId) == 8);
static_assert(offsetof(CreateSimpleFileRequest, InitialSize) == 24);

}  // namespace QorRemoteCommon::OverNetworkStructures
