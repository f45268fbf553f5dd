/*
 * Publishes each new log target as a fresh immutable object; a logger's shared_ptr keeps the old
 * one alive.
 */
#include "clients/core/HostLog.h"

namespace QorCoreClient {

void HostLog::Set(uint32_t levelMask, QorHostLogCallback callback, void* context) {
  if (callback == nullptr) {
    target_.store(nullptr);
    return;
  }
  target_.store(std::make_shared<const Target>(Target{levelMask, callback, context}));
}

}  // namespace QorCoreClient
