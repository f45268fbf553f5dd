#pragma once
// Reply payload of operations 27 and 28: 28 packed little-endian bytes. The
// response header's Result equals ErrorCode and alone decides success.

#include "server/coordination/messages/InterInstanceResult.h"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct CompactionNotificationResponse {
  boost::uuids::uuid OperationId{};  // the request's, echoed
  int64_t ErrorCode = 0;
  int32_t Result = 0;  // InterInstanceCommunication::InterInstanceResult
};
#pragma pack(pop)

static_assert(sizeof(CompactionNotificationResponse) == 28);
static_assert(offsetof(CompactionNotificationResponse, ErrorCode) == 16);
static_assert(offsetof(CompactionNotificationResponse, Result) == 24);

}  // namespace QorRemoteCommon::OverNetworkStructures
