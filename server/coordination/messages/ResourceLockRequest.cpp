/*
 * Builds the fixed-size lock request record and reads it back from received bytes. Decode checks
 * the size alone, so whether the name field is usable shows only when Name() is called.
 */
#include "server/coordination/messages/ResourceLockRequest.h"

#include "server/foundation/errors/Assert.h"

#include <algorithm>
#include <cstring>

namespace QorRemoteCommon::OverNetworkStructures::QorResourceLock {

ResourceLockRequest::ResourceLockRequest(int32_t resourceType, int32_t lockType, const std::u16string& name,
                                         const OverNetworkStructures::ClientId& clientId, int32_t timeout,
                                         const boost::uuids::uuid& operationId)
    : ResourceType(resourceType), LockType(lockType), ClientId(clientId), Timeout(timeout),
      OperationId(operationId) {
  // Strictly less, which leaves room for the terminating zero that Name() looks for.
  QOR_ASSERT(name.size() < ResourceNameCapacity);
  std::memcpy(ResourceName, name.data(), name.size() * sizeof(char16_t));
}

std::optional<std::u16string> ResourceLockRequest::Name() const {
  // Copied out first: the packed field may sit at an odd address.
  ResourceNameT field;
  std::memcpy(field, ResourceName, sizeof(field));
  const char16_t* end = std::find(field, field + ResourceNameCapacity, u'\0');
  // A field without a zero gives nullopt, while a field starting with one gives an empty name;
  // callers must tell the two apart.
  if (end == field + ResourceNameCapacity) return std::nullopt;
  return std::u16string(static_cast<const char16_t*>(field), end);
}

std::optional<ResourceLockRequest> ResourceLockRequest::Decode(const uint8_t* bytes, size_t size) {
  // The size must match exactly: a longer input is refused like a shorter one.
  if (bytes == nullptr || size != sizeof(ResourceLockRequest)) return std::nullopt;
  ResourceLockRequest request;
  std::memcpy(&request, bytes, sizeof(request));
  return request;
}

}  // namespace QorRemoteCommon::OverNetworkStructures::QorResourceLock
