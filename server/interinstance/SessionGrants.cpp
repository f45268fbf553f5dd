#include "server/interinstance/SessionGrants.h"

#include <exception>

namespace QorCore::InterInstanceCommunication {

using QorRemoteServer::Remoting::OpenSocketContext;

void SessionGrants::Granted(const OpenSocketContext& socket, uint64_t datastoreId,
                            const ::QorResourceLock::OperationId& operationId) {
  std::lock_guard lock(_mutex);
  _grants[GrantKey{socket.ClientServiceId, datastoreId, operationId}] = OwnerLocked(socket);
}

bool SessionGrants::Repeated(const OpenSocketContext& socket, uint64_t datastoreId,
                             const ::QorResourceLock::OperationId& operationId, const std::function<bool()>& held) {
  std::lock_guard lock(_mutex);
  const auto grant = _grants.find(GrantKey{socket.ClientServiceId, datastoreId, operationId});
  if (grant == _grants.end() || !held()) return false;
  grant->second = OwnerLocked(socket);
  return true;
}

SessionGrants::SessionId SessionGrants::OwnerLocked(const OpenSocketContext& socket) const {
  return _ended.contains(socket.SessionId) ? SessionId{} : socket.SessionId;
}

void SessionGrants::Finished(uint8_t serviceId, uint64_t datastoreId, const ::QorResourceLock::OperationId& operationId,
                             const std::function<void()>& unlock) {
  std::lock_guard lock(_mutex);
  unlock();
  _grants.erase(GrantKey{serviceId, datastoreId, operationId});
}

void SessionGrants::ForgetAllOf(uint8_t serviceId) {
  std::lock_guard lock(_mutex);
  std::erase_if(_grants, [serviceId](const auto& grant) { return std::get<0>(grant.first) == serviceId; });
}

void SessionGrants::SessionEnded(const OpenSocketContext& socket, const Release& release) {
  std::exception_ptr failure;
  std::lock_guard lock(_mutex);
  // Marked first: a grant recorded afterwards sees the end, one recorded
  // before is released below.
  _ended.insert(socket.SessionId);
  const uint8_t serviceId = socket.ClientServiceId;
  for (auto grant = _grants.begin(); grant != _grants.end();) {
    const auto& [holder, datastoreId, operationId] = grant->first;
    if (holder != serviceId || (grant->second != socket.SessionId && !grant->second.is_nil())) {
      ++grant;
      continue;
    }
    try {
      release(datastoreId, operationId);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    grant = _grants.erase(grant);
  }
  if (failure) std::rethrow_exception(failure);
}

void SessionGrants::SessionForgotten(const OpenSocketContext& socket) {
  std::lock_guard lock(_mutex);
  _ended.erase(socket.SessionId);
}

}  // namespace QorCore::InterInstanceCommunication
