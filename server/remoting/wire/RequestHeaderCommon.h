#pragma once
// The 51-byte header in front of every request. Travels as its bytes: packed,
// little-endian, no field-by-field conversion.

#include "server/remoting/wire/MessageSignature.h"
#include "server/remoting/wire/RemoteOperationType.h"

#include <boost/uuid/uuid.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

static_assert(std::endian::native == std::endian::little, "wire structures travel as their bytes in memory");

// A session id: 16 raw bytes, a random version-4 UUID chosen by the client.
using SessionId = boost::uuids::uuid;
static_assert(sizeof(SessionId) == 16 && alignof(SessionId) == 1);

// The service id of a sender that is not a server instance (the remote client
// library) and the one a receiver assumes before the header arrives.
inline constexpr uint8_t RemoteClientServiceId = 250;
inline constexpr uint8_t NoServiceId = 255;

#pragma pack(push, 1)
struct RequestHeaderCommon {
  RequestSignature RequestHeader;
  uint64_t Reserved = 0;
  OverNetworkStructures::SessionId SessionId{};
  int32_t Operation = 0;
  uint8_t ServiceId = NoServiceId;
  uint64_t PayloadSize = 0;
  uint8_t IsRetry = 0;

  // All zero but ServiceId (255): a header not yet received is never correct.
  RequestHeaderCommon() = default;
  // A header to send: the request signature, Reserved 0.
  RequestHeaderCommon(const OverNetworkStructures::SessionId& session, int32_t operation, uint8_t serviceId,
                      uint64_t payloadSize, uint8_t isRetry = 0)
      : RequestHeader(RequestSignature::Expected()), SessionId(session), Operation(operation), ServiceId(serviceId), PayloadSize(payloadSize),
        IsRetry(isRetry) {}
};
#pragma pack(pop)

static_assert(sizeof(RequestHeaderCommon) == 51);
static_assert(offsetof(RequestHeaderCommon, Reserved) == 13);
static_assert(offsetof(RequestHeaderCommon, SessionId) == 21);
static_assert(offsetof(RequestHeaderCommon, Operation) == 37);
static_assert(offsetof(RequestHeaderCommon, ServiceId) == 41);
static_assert(offsetof(RequestHeaderCommon, PayloadSize) == 42);
static_assert(offsetof(RequestHeaderCommon, IsRetry) == 50);

}  // namespace QorRemoteCommon::OverNetworkStructures
