/*
 * Locks and unlocks a table through the client, keeping the operation id because the release must
 * name its grant.
 */
#include "server/coordination/handles/AzureTableLock.h"

#include "server/foundation/logging/LogWriter.h"

namespace QorCore::QorResourceLock {

// A throw here leaves the previous _operationId in place.
void AzureTableLock::lock() { _operationId = _client.LockAzureTable(_tableName, _clientKind); }

void AzureTableLock::unlock() {
  // A failed release is only logged; the caller gets no sign of it.
  try {
    _client.UnlockAzureTable(_tableName, _operationId, _clientKind);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, e, "%s",
                      "UnlockAzureTable failed");
  } catch (...) {
    QOR_LOG(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, "%s",
            "UnlockAzureTable failed");
  }
}

}  // namespace QorCore::QorResourceLock
