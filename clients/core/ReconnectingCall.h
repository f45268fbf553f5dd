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

}  // namespace QorCoreClient
