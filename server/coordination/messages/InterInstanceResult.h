#pragma once
// The outcome of an inter-instance compaction notice, as the receiver reports it.

#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication {

enum InterInstanceResult : int32_t {
  WenkOk = 1,
  // Not granted; the requester asks again.
  WenkNotGranted = 2,
  // The lock could not be taken within the request's wait; the requester asks again.
  WenkNotGrantedYet = 3,
  // The handler failed; the reply's error code says why.
  WenkFailed = 4,
};

}  // namespace QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication
