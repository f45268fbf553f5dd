#pragma once

#include "server/coordination/handles/ResourceLockBase.h"

#include <cstdint>

namespace QorCore::QorResourceLock {

// The lock of one instance's ref-count logs. Once locked it registers
// mode-switch callbacks that release it on the old back-end and take it again
// on the new one, so the hold survives a mode switch (under a new operation
// id). A switch that fails takes it again on the back-end that stays, or,
// when that take fails, holds back the client's lock calls until it is made
// (QorResourceLockServiceClient). unlock keeps the callbacks; the destructor
// removes them.
class RefCountLogsLock : public ResourceLockBase {
 public:
  RefCountLogsLock(IQorResourceLockServiceClient& client, uint8_t serviceId)
      : ResourceLockBase(client), _serviceId(serviceId) {}
  ~RefCountLogsLock() override;
  RefCountLogsLock(const RefCountLogsLock&) = delete;
  RefCountLogsLock& operator=(const RefCountLogsLock&) = delete;

  void lock() override;
  // Registers no callbacks: for a peer's logs, released at the end of a scope
  // only when taken.
  bool try_lock();
  // Logs "UnlockRefCountLogs failed" on failure.
  void unlock() override;

 private:
  uint8_t _serviceId;
  uint32_t _callbacksId = 0;
};

}  // namespace QorCore::QorResourceLock
