#pragma once
// The 49-byte header in front of every response. `Result` is the QorErrorCodes
// value of the call; a receiver judges success by it alone.

#include "server/remoting/wire/MessageSignature.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct ResponseHeaderCommon {
  ResponseSignature ResponseHeader = ResponseSignature::Expected();
  OverNetworkStructures::SessionId SessionId{};
  int32_t Operation = 0;
  int64_t Result = 0;
  uint64_t PayloadSize = 0;

  // The response signature and zeros: what a receiver prepares before reading.
  ResponseHeaderCommon() = default;
  ResponseHeaderCommon(const OverNetworkStructures::SessionId& session, int32_t operation, int64_t result,
                       uint64_t payloadSize)
      : SessionId(session), Operation(operation), Result(result), PayloadSize(payloadSize) {}
};
#pragma pack(pop)

static_assert(sizeof(ResponseHeaderCommon) == 49);
static_assert(offsetof(ResponseHeaderCommon, SessionId) == 13);
static_assert(offsetof(ResponseHeaderCommon, Operation) == 29);
static_assert(offsetof(ResponseHeaderCommon, Result) == 33);
static_assert(offsetof(ResponseHeaderCommon, PayloadSize) == 41);

}  // namespace QorRemoteCommon::OverNetworkStructures
