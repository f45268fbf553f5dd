#pragma once
// The 5280-byte payload of the custom-metadata value requests (codes 61 to
// 63): the entry's PathRequest, then a MetadataValueReply block with the
// value's Name, its Value (all zero when none is sent) and the client id
// again (at 5264; the server reads the one at 4096). Packed, little-endian.

#include "server/remoting/wire/MetadataValueReply.h"
#include "server/remoting/wire/PathRequest.h"

#include <cstddef>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct MetadataValueRequest {
  PathRequest Entry;
  MetadataValueReply Metadata;
};
#pragma pack(pop)

static_assert(sizeof(MetadataValueRequest) == 5280);
static_assert(offsetof(MetadataValueRequest, Metadata) == 4112);
static_assert(offsetof(MetadataValueRequest, Metadata.Value) == 4240);
static_assert(offsetof(MetadataValueRequest, Metadata.CallerId) == 5264);

}  // namespace QorRemoteCommon::OverNetworkStructures
