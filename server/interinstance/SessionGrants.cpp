#include "server/interinstance/SessionGrants.h"

#include <algorithm>
#include <exception>

namespace QorCore::InterInstanceCommunication {

using QorRemoteServer::Remoting::OpenSocketContext;

namespace {

bool AllClosed(const std::vector<std::weak_ptr<OpenSocketContext>>& sockets) {
  return std::all_of(sockets.begin(), sockets.end(), [](const auto& socket) { return socket.expired(); });
}

}  // namespace

void SessionGrants::ForgetClosedSessions() {
  std::erase_if(_sessions, [](const auto& entry) { return entry.second.Ended && AllClosed(entry.second.Sockets); });
}

void SessionGrants::SocketAccepted(const std::shared_ptr<OpenSocketContext>& socket) {
  std::lock_guard lock(_sessionsMutex);
  const auto found = _sessions.find(socket->SessionId);
  if (found == _sessions.end()) {
    // Ended sessions are looked over only when a session begins, not at each
    // of its sockets.
    ForgetClosedSessions();
  } else if (found->second.Ended && AllClosed(found->second.Sockets)) {
    // The listener forgot that session with its last socket; this one begins
    // it anew, and its end will be reported again.
    _sessions.erase(found);
  }
  auto& sockets = _sessions[socket->SessionId].Sockets;
  std::erase_if(sockets, [](const auto& known) { return known.expired(); });
  sockets.push_back(socket);
}

void SessionGrants::Granted(const OpenSocketContext& socket, uint64_t datastoreId,
                            const ::QorResourceLock::OperationId& operationId) {
  std::lock_guard lock(_grantsMutex);
  bool ended = false;
  {
    std::lock_guard sessions(_sessionsMutex);
    const auto session = _sessions.find(socket.SessionId);
    ended = session != _sessions.end() && session->second.Ended;
  }
  _grants[GrantKey{socket.ClientServiceId, datastoreId, operationId}] = ended ? SessionId{} : socket.SessionId;
}

void SessionGrants::Finished(uint8_t serviceId, uint64_t datastoreId, const ::QorResourceLock::OperationId& operationId,
                             const std::function<void()>& unlock) {
  std::lock_guard lock(_grantsMutex);
  unlock();
  _grants.erase(GrantKey{serviceId, datastoreId, operationId});
}

void SessionGrants::ForgetAllOf(uint8_t serviceId) {
  std::lock_guard lock(_grantsMutex);
  std::erase_if(_grants, [serviceId](const auto& grant) { return std::get<0>(grant.first) == serviceId; });
}

void SessionGrants::SessionEnded(const std::shared_ptr<OpenSocketContext>& socket, const Release& release) {
  std::exception_ptr failure;
  std::lock_guard lock(_grantsMutex);
  {
    // Marked under both mutexes: a grant recorded afterwards sees the end,
    // one recorded before is released below.
    std::lock_guard sessions(_sessionsMutex);
    auto& session = _sessions[socket->SessionId];
    session.Ended = true;
    if (session.Sockets.empty()) session.Sockets.push_back(socket);
    ForgetClosedSessions();
  }
  const uint8_t serviceId = socket->ClientServiceId;
  for (auto grant = _grants.begin(); grant != _grants.end();) {
    const auto& [holder, datastoreId, operationId] = grant->first;
    if (holder != serviceId || (grant->second != socket->SessionId && !grant->second.is_nil())) {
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

}  // namespace QorCore::InterInstanceCommunication
