#pragma once
// Read locks of in-process callers in the inter-instance service's lock table.

#include "server/coordination/locks/OperationId.h"

#include <cstdint>

namespace QorCore::InterInstanceCommunication {

class IInterInstanceLockProvider {
 public:
  virtual ~IInterInstanceLockProvider() = default;
  virtual ::QorResourceLock::OperationId LockDatastoreRead(const uint64_t& datastoreId) = 0;
  virtual void UnlockDatastoreRead(const uint64_t& datastoreId, const ::QorResourceLock::OperationId& operationId) = 0;
};

}  // namespace QorCore::InterInstanceCommunication
