#pragma once
// The server's 8-byte answer to a handshake: 0 accepts the socket; any other
// value refuses it and is the QorErrorCodes value of the refusal.

#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct HandshakeResponseHeader {
  uint64_t Result = 0;
};
#pragma pack(pop)

static_assert(sizeof(HandshakeResponseHeader) == 8);

}  // namespace QorRemoteCommon::OverNetworkStructures
