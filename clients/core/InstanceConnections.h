#pragma once
// Making and ending instances: connecting an id to a remote qor_server,
// reconnecting it, starting and stopping built-in servers, and releasing
// every instance at shutdown. The registry entry owns its handle, so every
// path that erases an entry first disconnects (remote, Disconnect of
// qor_remote_client) or stops (built-in, StopServer of qor_local_server) it.
//
// Errors: the results are QorErrorCodes values of the calls named. An id
// that holds the other kind of instance fails the assertion
// "!it->second->IsBuiltinServer" (connect) or "it->second->IsBuiltinServer"
// (start) with AssertionFailedException before anything changes. A failure to
// draw a random id (std::system_error "getrandom") leaves the slot too; the registry
// then holds no descriptor for the id, and a replaced handle has been
// released.
//
// Thread safety: functions named *Locked take the registry's write hold
// themselves; the others need the caller to hold it.

#include "clients/core/DescriptorRegistry.h"

#include <cstdint>
#include <string>

namespace QorCoreClient {

// Disconnects and forgets a remote instance of `id`, then connects anew.
// Giving up a connection marks the id's unflushed stores as maybe lost
// (UnflushedWrites::NoteReconnect): its session is no longer flushed.
// A nil `requestedClientId` gives the new descriptor a fresh random client
// id; the connection id is always fresh. On failure the id is left without
// descriptor and Connect's code is returned.
uint64_t ConnectInternal(DescriptorRegistry& registry, uint8_t id, const std::string& host, uint32_t port,
                         uint32_t connectionsCount, const QorDataStructs::Uuid& requestedClientId);

// Connects `descriptor`'s id again with its host, port, socket count and
// client id. 0, or 50 when that failed (the id then has no descriptor).
// Fails the assertion "!descr->IsBuiltinServer" for a built-in one.
uint64_t ReconnectInternal(DescriptorRegistry& registry, const QorConnectioneDescriptor& descriptor);

// Stops a built-in server of `id`, then starts one with `json`. The start's
// code; on failure the id has no descriptor.
uint64_t StartBuiltinServerLocked(DescriptorRegistry& registry, uint8_t id, const char* json);

// Releases and forgets `id` when it is known, with its unflushed stores.
void RemoveInstanceLocked(DescriptorRegistry& registry, uint8_t id);

// Releases and forgets every instance, in the registry's order, with their
// unflushed stores.
void RemoveAllInstancesLocked(DescriptorRegistry& registry);

}  // namespace QorCoreClient
