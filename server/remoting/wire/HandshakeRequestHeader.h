#pragma once
// The 30-byte greeting a client sends first on every new socket, before any
// request. All sockets of one session carry the same session id. Travels as
// its bytes: packed, no field-by-field conversion.

#include "server/remoting/wire/MessageSignature.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct HandshakeRequestHeader {
  RequestSignature RequestHeader = RequestSignature::Expected();
  OverNetworkStructures::SessionId SessionId{};
  uint8_t ServiceId = NoServiceId;

  // What a receiver prepares before reading: the request signature, a zero
  // session id and no service (255).
  HandshakeRequestHeader() = default;
  // The greeting of a sender.
  HandshakeRequestHeader(const OverNetworkStructures::SessionId& session, uint8_t serviceId)
      : SessionId(session), ServiceId(serviceId) {}
};
#pragma pack(pop)

static_assert(sizeof(HandshakeRequestHeader) == 30);
static_assert(offsetof(HandshakeRequestHeader, SessionId) == 13);
static_assert(offsetof(HandshakeRequestHeader, ServiceId) == 29);

}  // namespace QorRemoteCommon::OverNetworkStructures
