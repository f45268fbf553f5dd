#include "server/interinstance/SessionGrants.h"

#include <exception>

namespace QorCore::InterInstanceCommunication {

using QorRemoteServer::Remoting::OpenSocketContext;

void SessionGrants::SocketConnected(const std::shared_ptr<const OpenSocketContext>& socket) {
  std::lock_guard lock(_endedMutex);
  const auto ended = _ended.find(socket->SessionId);
  if (ended != _ended.end()) ended->second.try_emplace(socket->SocketId, socket);
}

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

SessionGrants::Owner SessionGrants::OwnerLocked(const OpenSocketContext& socket) {
  std::lock_guard lock(_endedMutex);
  const auto ended = _ended.find(socket.SessionId);
  const bool afterEnd = ended != _ended.end();
  return {socket.SessionId, afterEnd, socket.SocketId, afterEnd && ended->second.contains(socket.SocketId)};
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

template <typename Owned>
void SessionGrants::ReleaseLocked(uint8_t serviceId, const Owned& owned, const Release& release) {
  std::exception_ptr failure;
  for (auto grant = _grants.begin(); grant != _grants.end();) {
    const auto& [holder, datastoreId, operationId] = grant->first;
    if (holder != serviceId || !owned(grant->second)) {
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

void SessionGrants::SessionEnded(const OpenSocketContext& socket, const Release& release) {
  std::lock_guard lock(_mutex);
  // Marked first: a grant recorded afterwards sees the end, one recorded
  // before is released below.
  {
    std::lock_guard endedLock(_endedMutex);
    _ended.try_emplace(socket.SessionId);
  }
  ReleaseLocked(
      socket.ClientServiceId, [&](const Owner& owner) { return owner.Session == socket.SessionId || owner.AfterEnd; },
      release);
}

void SessionGrants::SessionForgotten(const OpenSocketContext& socket, const Release& release) {
  std::lock_guard lock(_mutex);
  // Every call over the session's sockets but the joined ones has returned:
  // what is still granted over them came after its end was handled, and no
  // later end of it would release it.
  // A joined socket whose context the listener no longer files has ended
  // before this one: no later end of the session is reported for it.
  std::set<boost::uuids::uuid> gone;
  {
    std::lock_guard endedLock(_endedMutex);
    const auto ended = _ended.find(socket.SessionId);
    if (ended != _ended.end()) {
      for (const auto& [socketId, joined] : ended->second) {
        if (joined.expired()) gone.insert(socketId);
      }
      _ended.erase(ended);
    }
  }
  ReleaseLocked(
      socket.ClientServiceId,
      [&](const Owner& owner) {
        return owner.Session == socket.SessionId &&
               (!owner.OverJoinedSocket || owner.Socket == socket.SocketId || gone.contains(owner.Socket));
      },
      release);
  // A joined socket that is still there keeps the session, whose last
  // socket's end is reported again: what it holds goes then. A socket joining
  // from now on begins the session's next round.
  for (auto& [key, owner] : _grants) {
    if (std::get<0>(key) == socket.ClientServiceId && owner.Session == socket.SessionId) owner.OverJoinedSocket = false;
  }
}

}  // namespace QorCore::InterInstanceCommunication
