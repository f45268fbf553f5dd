#include "clients/remote/ConnectionRegistry.h"

#include "server/remoting/client/RemoteClient.h"

#include <utility>

namespace QorRemoteClientCommon {

ConnectionRegistry::ConnectionRegistry() {
  // The transport is made first, so that it is destroyed after the registry:
  // connections left at exit close their sessions on a transport that is
  // still there.
  QorRemoteCommon::Remoting::RemoteClient::Instance();
}

ConnectionRegistry& ConnectionRegistry::Instance() {
  static ConnectionRegistry registry;
  return registry;
}

QorApi::IStorageApi* ConnectionRegistry::Add(std::unique_ptr<QorConnection> connection) {
  std::shared_ptr<QorConnection> shared(std::move(connection));
  QorApi::IStorageApi* handle = shared.get();
  std::lock_guard lock(mutex_);
  connections_.emplace(handle, std::move(shared));
  return handle;
}

std::shared_ptr<QorConnection> ConnectionRegistry::Find(const QorApi::IStorageApi* handle) {
  std::lock_guard lock(mutex_);
  const auto found = connections_.find(handle);
  return found == connections_.end() ? nullptr : found->second;
}

std::shared_ptr<QorConnection> ConnectionRegistry::Remove(const QorApi::IStorageApi* handle) {
  std::lock_guard lock(mutex_);
  const auto found = connections_.find(handle);
  if (found == connections_.end()) return nullptr;
  std::shared_ptr<QorConnection> connection = std::move(found->second);
  connections_.erase(found);
  return connection;
}

}  // namespace QorRemoteClientCommon
