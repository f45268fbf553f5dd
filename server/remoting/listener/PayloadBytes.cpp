#include "server/remoting/listener/PayloadBytes.h"

#include "server/foundation/memory/HugePageMapping.h"

namespace QorRemoteServer::Remoting {

void* MapPayloadMemory(size_t bytes) {
  // Nothing is populated ahead: a peer that declares much and sends little
  // makes the process use little.
  return QorMisc::MapHugePages(bytes);
}

void UnmapPayloadMemory(void* memory, size_t bytes) noexcept { QorMisc::UnmapHugePages(memory, bytes); }

}  // namespace QorRemoteServer::Remoting
