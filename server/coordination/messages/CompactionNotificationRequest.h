#pragma once
// Payload of LockDatastoreForCompaction (27) and UnlockDatastoreForCompaction
// (28): 69 packed little-endian bytes.

#include "server/coordination/messages/ClientId.h"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct CompactionNotificationRequest {
  // Always 1; printed where log texts say "operation %d".
  uint32_t OperationNumber = 1;
  // The sender; the receiver replaces Address by the connection's remote address.
  OverNetworkStructures::ClientId ClientId;
  boost::uuids::uuid OperationId{};
  uint64_t DatastoreId = 0;
  // 0 in operation 27; in 28 the compaction's outcome, or 6 for a rollback.
  int32_t Reason = 0;
  // How long the receiver may wait for ref-count-log work and for the lock.
  int32_t WaitMs = 10;
};
#pragma pack(pop)

static_assert(sizeof(CompactionNotificationRequest) == 69);
static_assert(offsetof(CompactionNotificationRequest, ClientId) == 4);
static_assert(offsetof(CompactionNotificationRequest, OperationId) == 37);
static_assert(offsetof(CompactionNotificationRequest, DatastoreId) == 53);
static_assert(offsetof(CompactionNotificationRequest, Reason) == 61);
static_assert(offsetof(CompactionNotificationRequest, WaitMs) == 65);

}  // namespace QorRemoteCommon::OverNetworkStructures
