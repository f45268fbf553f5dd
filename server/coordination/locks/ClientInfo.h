#pragma once
// One client's hold on one resource: the operation ids under which it holds
// the lock. A writer holds exactly one; a reader may hold several.
//
// Not thread-safe: the owning LockContext's mutex guards it.

#include "server/coordination/locks/OperationId.h"
#include "server/coordination/messages/ClientId.h"

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <cstdint>
#include <unordered_set>

namespace QorResourceLock {

using QorRemoteCommon::OverNetworkStructures::ClientId;

class ClientInfo {
 public:
  ClientInfo(const ClientId& clientId, int32_t count, const OperationId& operationId);

  const ClientId& GetClientId() const { return _clientId; }
  bool IsClient(const ClientId& clientId) const;
  bool Knows(const ClientId& clientId, const OperationId& operationId) const;
  // Asserts that the id is new.
  void AddOperation(const OperationId& operationId);
  // Asserts that the id is held.
  void RemoveOperation(const OperationId& operationId);
  // True when no operation is left; asserts that the count agrees.
  bool Empty() const;
  int32_t LocksCount() const { return _readLocks; }
  int32_t OperationsCount() const { return static_cast<int32_t>(_operations.size()); }
  const std::unordered_set<OperationId, boost::hash<OperationId>>& Operations() const { return _operations; }

 private:
  ClientId _clientId;
  int32_t _readLocks;
  std::unordered_set<OperationId, boost::hash<OperationId>> _operations;
};

}  // namespace QorResourceLock
