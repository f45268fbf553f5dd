#pragma once

#include "server/coordination/client/QorResourceLockServiceClient.h"
#include "server/coordination/handles/LockBase.h"

namespace QorCore::QorResourceLock {

// A handle on the lock client. The client must be a
// QorResourceLockServiceClient (std::bad_cast otherwise) and outlive the handle.
class ResourceLockBase : public LockBase {
 public:
  explicit ResourceLockBase(IQorResourceLockServiceClient& client)
      : _client(dynamic_cast<QorResourceLockServiceClient&>(client)) {}

  // The id of the current (or last) hold; nil before the first lock.
  const OperationId& GetOperationId() const { return _operationId; }

 protected:
  QorResourceLockServiceClient& _client;
  OperationId _operationId{};
};

}  // namespace QorCore::QorResourceLock
