#pragma once
// The 16-byte payload of a ListEvents request: the events whose sequence
// number is greater than AfterSequenceNumber, oldest first, at most MaxEvents.
// Packed, little-endian.

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct ListEventsRequest {
  uint64_t AfterSequenceNumber = 0;
  uint64_t MaxEvents = 0;
};
#pragma pack(pop)

static_assert(sizeof(ListEventsRequest) == 16);
static_assert(offsetof(ListEventsRequest, MaxEvents) == 8);

}  // namespace QorRemoteCommon::OverNetworkStructures
