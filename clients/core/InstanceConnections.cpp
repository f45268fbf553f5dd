/*
 * Opens, replaces and closes the storage handle behind an instance id and keeps the registry in
 * step. Replacing releases and erases the old entry, opens a new handle, and inserts the
 * descriptor once it is filled in. The old instance goes first, so a failed open leaves the id
 * empty instead of bringing the old one back. The record of unflushed stores changes under the
 * same hold: reconnecting marks an id, removing it forgets the mark.
 */
#include "clients/core/InstanceConnections.h"

#include "qor/LocalServerExports.h"
#include "qor/QorErrorCodes.h"
#include "qor/RemoteClientExports.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/RandomUuid.h"

#include <limits>

namespace QorCoreClient {

namespace {

// A fresh version-4 id in the API's byte form.
QorDataStructs::Uuid NewInstanceUuid() { return QorMisc::FromBoostUuid(QorMisc::NewRandomUuid()); }

// The instance's handle is freed; its result is of no use to anyone here.
void Release(const QorConnectioneDescriptor& descriptor) {
  // A handle goes back through the call that matches its origin: StopServer for a started server,
  // Disconnect for a connection.
  if (descriptor.IsBuiltinServer) {
    StopServer(descriptor.StorageApi);
  } else {
    Disconnect(descriptor.StorageApi);
  }
}

// Connect takes i32; a larger value must be refused, not wrap to a valid one.
int32_t ToConnectArgument(uint32_t value) {
  // 2147483647 passes unchanged; 2147483648 becomes -1.
  return value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(value);
}

}  // namespace

uint64_t ConnectInternal(DescriptorRegistry& registry, uint8_t id, const std::string& host, uint32_t port,
                         uint32_t connectionsCount, const QorDataStructs::Uuid& requestedClientId) {
  uint64_t status = 0;
  if (const auto existing = registry.Find(id, status)) {
    if (existing->IsBuiltinServer) QorMisc::FailAssertion(QOR_FUNCTION_NAME, "!it->second->IsBuiltinServer");
    // The session of the connection given up may hold stores no flush has
    // committed yet; whatever comes next cannot flush them any more.
    registry.Unflushed().NoteReconnect(id);
    Release(*existing);
    registry.Erase(id);
  }
  QorApi::IStorageApi* handle = nullptr;
  const uint64_t result = Connect(host.c_str(), ToConnectArgument(port), ToConnectArgument(connectionsCount), &handle);
  if (result != QorDataStructs::QorNoError) return result;

  auto descriptor = std::make_shared<QorConnectioneDescriptor>();
  descriptor->InstanceId = id;
  descriptor->StorageApi = handle;
  descriptor->IsBuiltinServer = false;
  // Until Insert no registry entry owns the new handle, so a throw while drawing the ids has to
  // disconnect it here or the connection would leak.
  try {
    descriptor->ClientId = requestedClientId.IsNil() ? NewInstanceUuid() : requestedClientId;
    descriptor->ConnectionId = NewInstanceUuid();
  } catch (...) {
    Disconnect(handle);
    throw;
  }
  descriptor->Host = host;
  descriptor->Port = port;
  descriptor->ConnectionsCount = connectionsCount;
  registry.Insert(std::move(descriptor));
  return QorDataStructs::QorNoError;
}

uint64_t ReconnectInternal(DescriptorRegistry& registry, const QorConnectioneDescriptor& descriptor) {
  if (descriptor.IsBuiltinServer) QorMisc::FailAssertion(QOR_FUNCTION_NAME, "!descr->IsBuiltinServer");
  // Copies: the descriptor may be the registry's, which the connect erases.
  const std::string host = descriptor.Host;
  // Passing the old client id on keeps the client's identity across the reconnect; a nil one would
  // be replaced by a random id.
  const auto clientId = descriptor.ClientId;
  const uint64_t result =
      ConnectInternal(registry, descriptor.InstanceId, host, descriptor.Port, descriptor.ConnectionsCount, clientId);
  // Connect's own code is dropped: whatever the failure was, the caller sees one communication
  // error.
  return result == QorDataStructs::QorNoError ? QorDataStructs::QorNoError
                                              : QorDataStructs::QorRemotingGeneralCommunicationError;
}

uint64_t StartBuiltinServerLocked(DescriptorRegistry& registry, uint8_t id, const char* json) {
  // Held across stop, start and insert, so other users of this lock do not see the id between its
  // two servers.
  const auto hold = registry.Lock().LockExclusive();
  uint64_t status = 0;
  if (const auto existing = registry.Find(id, status)) {
    if (!existing->IsBuiltinServer) QorMisc::FailAssertion(QOR_FUNCTION_NAME, "it->second->IsBuiltinServer");
    Release(*existing);
    registry.Erase(id);
  }
  QorApi::IStorageApi* handle = nullptr;
  const uint64_t result = StartServerWithFilesystemStorageInlineJsonConfig(json, id, &handle);
  if (result != QorDataStructs::QorNoError) return result;

  auto descriptor = std::make_shared<QorConnectioneDescriptor>();
  descriptor->InstanceId = id;
  descriptor->StorageApi = handle;
  descriptor->IsBuiltinServer = true;
  descriptor->JsonConfiguration = json;
  try {
    // A built-in server gets a client id only; ConnectionId, Host and Port are not set for it.
    descriptor->ClientId = NewInstanceUuid();
  } catch (...) {
    StopServer(handle);
    throw;
  }
  registry.Insert(std::move(descriptor));
  return QorDataStructs::QorNoError;
}

void RemoveInstanceLocked(DescriptorRegistry& registry, uint8_t id) {
  const auto hold = registry.Lock().LockExclusive();
  uint64_t status = 0;
  if (const auto existing = registry.Find(id, status)) {
    Release(*existing);
    registry.Erase(id);
  }
  // Outside the if on purpose: a failed reconnect can leave an id that has no descriptor but still
  // carries its unflushed mark.
  registry.Unflushed().Forget(id);
}

void RemoveAllInstancesLocked(DescriptorRegistry& registry) {
  const auto hold = registry.Lock().LockExclusive();
  for (const auto& descriptor : registry.TakeAll()) Release(*descriptor);
  registry.Unflushed().ForgetAll();
}

}  // namespace QorCoreClient
