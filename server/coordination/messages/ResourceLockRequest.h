#pragma once
// Payload of TryLockResource (17), LockResourceWTimeout (18) and
// UnlockResource (19): 125 packed little-endian bytes, the same in memory and
// on the wire.
//
// The name field comes from a peer: Name() reads it only up to a zero
// character inside the field and refuses a field without one.

#include "server/coordination/messages/ClientId.h"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace QorRemoteCommon::OverNetworkStructures::QorResourceLock {

// UTF-16 characters of a resource name, its terminating zero included.
inline constexpr size_t ResourceNameCapacity = 32;
using ResourceNameT = char16_t[ResourceNameCapacity];

// What a lock server waits for when the caller gives no timeout.
inline constexpr int32_t DefaultLockWaitMs = 10;

#pragma pack(push, 1)
struct ResourceLockRequest {
  int32_t ResourceType = 0;
  int32_t LockType = 0;
  // The name and a zero character; what follows the zero carries no meaning.
  ResourceNameT ResourceName = {};
  // ServiceId: the sending instance; Kind: the requester of the call; the
  // address stays zero (the lock server knows the connection).
  OverNetworkStructures::ClientId ClientId;
  // Milliseconds the lock server may wait before answering "not granted yet".
  int32_t Timeout = DefaultLockWaitMs;
  boost::uuids::uuid OperationId{};

  ResourceLockRequest() = default;
  // A name of more than 31 characters fails an assertion: it would not keep
  // its zero character, and a cut name would lock another resource.
  ResourceLockRequest(int32_t resourceType, int32_t lockType, const std::u16string& name,
                      const OverNetworkStructures::ClientId& clientId, int32_t timeout,
                      const boost::uuids::uuid& operationId);

  // The name up to its zero character; nullopt when the field holds none.
  std::optional<std::u16string> Name() const;

  // The request a payload holds; nullopt unless it has exactly 125 bytes.
  static std::optional<ResourceLockRequest> Decode(const uint8_t* bytes, size_t size);
};
#pragma pack(pop)

static_assert(sizeof(ResourceLockRequest) == 125);
static_assert(offsetof(ResourceLockRequest, LockType) == 4);
static_assert(offsetof(ResourceLockRequest, ResourceName) == 8);
static_assert(offsetof(ResourceLockRequest, ClientId) == 72);
static_assert(offsetof(ResourceLockRequest, Timeout) == 105);
static_assert(offsetof(ResourceLockRequest, OperationId) == 109);

}  // namespace QorRemoteCommon::OverNetworkStructures::QorResourceLock
