#pragma once
// Reply payload of TryLockResource (17), LockResourceWTimeout (18) and
// UnlockResource (19): 28 packed little-endian bytes.

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace QorRemoteCommon::OverNetworkStructures::QorResourceLock {

enum ResourceLockStatus : int32_t {
  // Done: granted, or released.
  ResourceLockDone = 1,
  // A try-lock found the resource taken.
  ResourceLockNotGranted = 2,
  // A lock was not granted within the request's Timeout; ask again.
  ResourceLockNotGrantedYet = 3,
};

#pragma pack(push, 1)
struct ResourceLockResponse {
  int32_t Status = 0;
  // A QorErrorCodes value; 0 when the request was carried out.
  int64_t ErrorCode = 0;
  // The request's operation id, echoed.
  boost::uuids::uuid OperationId{};

  ResourceLockResponse() = default;
  ResourceLockResponse(int32_t status, int64_t errorCode, const boost::uuids::uuid& operationId)
      : Status(status), ErrorCode(errorCode), OperationId(operationId) {}

  // The reply a payload holds; nullopt unless it has exactly 28 bytes.
  static std::optional<ResourceLockResponse> Decode(const uint8_t* bytes, size_t size) {
    if (bytes == nullptr || size != sizeof(ResourceLockResponse)) return std::nullopt;
    ResourceLockResponse response;
    std::memcpy(&response, bytes, sizeof(response));
    return response;
  }
};
#pragma pack(pop)

static_assert(sizeof(ResourceLockResponse) == 28);
static_assert(offsetof(ResourceLockResponse, ErrorCode) == 4);
static_assert(offsetof(ResourceLockResponse, OperationId) == 12);

}  // namespace QorRemoteCommon::OverNetworkStructures::QorResourceLock
