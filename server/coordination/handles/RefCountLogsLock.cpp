/*
 * Holds one instance's ref-count logs, with _operationId shared by lock, unlock and the
 * mode-switch callbacks so that a release names the latest hold.
 */
#include "server/coordination/handles/RefCountLogsLock.h"

#include "server/foundation/logging/LogWriter.h"

namespace QorCore::QorResourceLock {

// The callbacks capture this, so they have to be removed before the members they use are gone; 0
// means none were registered.
RefCountLogsLock::~RefCountLogsLock() {
  if (_callbacksId != 0) _client.UnregisterModeSwitchCallbacks(static_cast<int>(_callbacksId));
}

void RefCountLogsLock::lock() {
  _operationId = _client.LockRefCountLogs(_serviceId);
  // Only the first successful lock registers; later ones reuse the callbacks, which read
  // _operationId when they run, not when they are made.
  if (_callbacksId == 0) {
    _callbacksId = static_cast<uint32_t>(_client.RegisterModeSwitchCallbacks(
        [this] { _client.UnlockRefCountLogsUnsafe(_operationId, _serviceId); },
        [this] { _operationId = _client.LockRefCountLogsUnsafe(_serviceId); }));
  }
}

bool RefCountLogsLock::try_lock() { return _client.TryLockRefCountLogs(_serviceId, _operationId); }

void RefCountLogsLock::unlock() {
  try {
    _client.UnlockRefCountLogs(_operationId, _serviceId);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, e, "%s",
                      "UnlockRefCountLogs failed");
  } catch (...) {
    QOR_LOG(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, "%s",
            "UnlockRefCountLogs failed");
  }
}

}  // namespace QorCore::QorResourceLock
