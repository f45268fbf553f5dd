/*
 * Tracks the read locks of one client as operation ids plus a count that must move in step with
 * them.
 */
#include "server/coordination/locks/ClientInfo.h"

#include "server/foundation/errors/Assert.h"

namespace QorResourceLock {

// One operation is stored at once, so count must be 1: one add and two removals then give 1 + 1 -
// 2 = 0, as Empty asserts.
ClientInfo::ClientInfo(const ClientId& clientId, int32_t count, const OperationId& operationId)
    : _clientId(clientId), _readLocks(count), _operations{operationId} {}

bool ClientInfo::IsClient(const ClientId& clientId) const {
  return QorRemoteCommon::OverNetworkStructures::IsSameClient(_clientId, clientId);
}

bool ClientInfo::Knows(const ClientId& clientId, const OperationId& operationId) const {
  return IsClient(clientId) && _operations.find(operationId) != _operations.end();
}

void ClientInfo::AddOperation(const OperationId& operationId) {
  // An id added twice would count twice but be erased together, leaving _readLocks above 0.
  QOR_ASSERT(_operations.find(operationId) == _operations.end());
  _operations.insert(operationId);
  ++_readLocks;
}

void ClientInfo::RemoveOperation(const OperationId& operationId) {
  QOR_ASSERT(_operations.find(operationId) != _operations.end());
  _operations.erase(operationId);
  --_readLocks;
}

bool ClientInfo::Empty() const {
  if (!_operations.empty()) return false;
  QOR_ASSERT(_readLocks == 0);
  return true;
}

}  // namespace QorResourceLock
