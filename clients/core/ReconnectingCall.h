#pragma once
// Runs one storage operation on an instance, reconnecting a remote instance
// once when the operation fails with 50 QorRemotingGeneralCommunicationError
// and repeating the operation once on the new connection.
//
// - The operation runs under a read hold of the registry, with the instance's
//   current descriptor (its handle and the address of its client id are what
//   the flat API calls take).
// - On 50 from a remote instance the hold is upgraded to the write hold; if
//   the descriptor is still the one that failed (same ConnectionId), the
//   connection is made again with its host, port, socket count and client
//   id; if another thread reconnected meanwhile, its connection is used as
//   it is. The hold goes back to a read hold for the repeat, whose result is
//   returned whatever it is.
// - A built-in server's 50 is returned as it is: there is nothing to
//   reconnect.
// - The reconnect hides the lost connection from this call only, not from
//   the host's flush: what the instance stored since its last successful
//   flush sat uncommitted in the server's write session and is gone if the
//   server was restarted, yet the new server's Flush of an unknown session
//   succeeds. A reconnect (or a failed one) therefore marks such stores as
//   maybe lost (UnflushedWrites.h), and the instance's next qor_flush fails
//   with 50. Calls that may store (writes, reference increments) go through
//   ExecuteStoringWithReconnect, which notes their stores.
// - An id without descriptor, at the start or after a failed reconnect (which
//   leaves the id without descriptor), returns 0x800000.
//
// Any thread. The caller must not hold the registry lock. The operation may
// throw; its exception leaves with every hold released.

#include "clients/core/DescriptorRegistry.h"

#include <cstdint>
#include <functional>

namespace QorCoreClient {

// Returns a QorErrorCodes value.
using InstanceOperation = std::function<uint64_t(const QorConnectioneDescriptor& descriptor)>;

uint64_t ExecuteWithReconnect(DescriptorRegistry& registry, uint8_t id, const InstanceOperation& operation);

// ExecuteWithReconnect for a call that may store records or raise references
// that only a flush makes durable: every attempt that returns anything but 50
// notes a store of `id` (UnflushedWrites::NoteStored) under its read hold.
uint64_t ExecuteStoringWithReconnect(DescriptorRegistry& registry, uint8_t id, const InstanceOperation& operation);

}  // namespace QorCoreClient
