#pragma once
// A lock service: named reader/writer locks taken and released with the fields
// of the lock requests (resource type, UTF-16 name, lock type, client, the
// caller's operation id, and whether the request repeats an earlier one).
//
// Thread safety: implementations accept calls from any thread at once.

#include "server/coordination/locks/OperationId.h"
#include "server/coordination/messages/ClientId.h"

#include <cstdint>
#include <string>

namespace QorResourceLock {

using QorRemoteCommon::OverNetworkStructures::ClientId;

class IQorResourceLockService {
 public:
  virtual ~IQorResourceLockService() = default;
  virtual void TouchReaderWriter() = 0;
  // waitMs 0 waits without limit. False only when the wait ran out; then no
  // trace of the request remains.
  virtual bool LockResourceWTimeout(int32_t resourceType, const std::u16string& name, int32_t lockType,
                                    uint32_t waitMs, const ClientId& clientId, const OperationId& operationId,
                                    bool repeated) = 0;
  // Returns once the lock is held under the caller's operation id.
  virtual void LockResource(int32_t resourceType, const std::u16string& name, int32_t lockType,
                            const ClientId& clientId, const OperationId& operationId, bool repeated) = 0;
  // Gives up after about 1 ms.
  virtual bool TryLockResource(int32_t resourceType, const std::u16string& name, int32_t lockType,
                               const ClientId& clientId, const OperationId& operationId, bool repeated) = 0;
  virtual void UnlockResource(int32_t resourceType, const std::u16string& name, int32_t lockType,
                              const ClientId& clientId, const OperationId& operationId, bool repeated) = 0;
  // Drops every lock of a client whose connection ended.
  virtual void HandleClientDroppedConnection(const ClientId& clientId) = 0;
};

}  // namespace QorResourceLock
