#include "clients/core/ReconnectingCall.h"

#include "clients/core/InstanceConnections.h"
#include "qor/QorErrorCodes.h"

namespace QorCoreClient {

uint64_t ExecuteWithReconnect(DescriptorRegistry& registry, uint8_t id, const InstanceOperation& operation) {
  auto readHold = registry.Lock().LockShared();
  uint64_t status = 0;
  const auto failed = registry.Find(id, status);
  if (failed == nullptr) return status;
  const uint64_t first = operation(*failed);
  if (first != QorDataStructs::QorRemotingGeneralCommunicationError || failed->IsBuiltinServer) return first;

  const auto writeHold = registry.Lock().UpgradeToWrite(readHold);
  auto current = registry.Find(id, status);
  if (current == nullptr) return status;
  if (current->ConnectionId == failed->ConnectionId) {
    // The hook's own result is not kept: whether the id has a descriptor now
    // says whether the reconnect worked.
    ReconnectInternal(registry, *current);
    current = registry.Find(id, status);
    if (current == nullptr) return status;
  }
  const auto repeatHold = registry.Lock().DowngradeToRead(*writeHold);
  return operation(*current);
}

uint64_t ExecuteStoringWithReconnect(DescriptorRegistry& registry, uint8_t id, const InstanceOperation& operation) {
  return ExecuteWithReconnect(registry, id, [&](const QorConnectioneDescriptor& descriptor) {
    const uint64_t code = operation(descriptor);
    // Noted while the read hold still keeps a reconnect out, so the
    // reconnect that replaces this connection sees the store.
    if (code != QorDataStructs::QorRemotingGeneralCommunicationError) registry.Unflushed().NoteStored(id);
    return code;
  });
}

}  // namespace QorCoreClient
