#pragma once
// One storage instance the host uses: a built-in server of this process or a
// remote connection, with what a reconnect needs to make the connection
// again. Shared: the registry, running operations and reconnects each hold a
// reference, and a descriptor outlives its registry entry while an operation
// still uses it. Its fields do not change once it is registered; a reconnect
// registers a new descriptor in its place.
//
// `StorageApi` is owned by the registry entry: whoever erases the entry (under
// the registry's write hold) stops or disconnects it first, so the handle of
// a descriptor that has left the registry must no longer be called.

#include "qor/IStorageApi.h"
#include "qor/Uuid.h"

#include <cstdint>
#include <string>

namespace QorCoreClient {

struct QorConnectioneDescriptor {
  uint8_t InstanceId = 0;
  QorApi::IStorageApi* StorageApi = nullptr;
  bool IsBuiltinServer = false;
  // The configuration a built-in server was started with; empty for remote.
  std::string JsonConfiguration;
  // Random when the instance is first connected or started; a reconnect keeps it.
  QorDataStructs::Uuid ClientId{};
  // Remote only: new on every connect and reconnect, so that a thread whose
  // call failed can tell whether another one has reconnected meanwhile. All
  // zero for built-in servers.
  QorDataStructs::Uuid ConnectionId{};
  std::string Host;
  uint32_t Port = 0;
  uint32_t ConnectionsCount = 0;
};

}  // namespace QorCoreClient
