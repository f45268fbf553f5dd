#pragma once
// Reply payload of NotifyOtherInstanceStarted (29) and
// NotifyOtherInstanceStopping (30): 41 packed little-endian bytes. The request
// payload of both is one ClientId.

#include "server/coordination/messages/ClientId.h"

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct InstanceNotificationResponse {
  // The request's ClientId as the receiver read it, with the connection's address.
  OverNetworkStructures::ClientId ClientId;
  int64_t ErrorCode = 0;
};
#pragma pack(pop)

static_assert(sizeof(InstanceNotificationResponse) == 41);
static_assert(offsetof(InstanceNotificationResponse, ErrorCode) == 33);

}  // namespace QorRemoteCommon::OverNetworkStructures
