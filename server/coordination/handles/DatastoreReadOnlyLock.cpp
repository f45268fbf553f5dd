/*
 * Takes a datastore's read lock and gives it back, with the operation id returned by the client
 * linking the two calls.
 */
#include "server/coordination/handles/DatastoreReadOnlyLock.h"

#include "server/foundation/logging/LogWriter.h"

namespace QorCore::QorResourceLock {

// If the client throws, the assignment never happens and _operationId keeps its earlier value.
void DatastoreReadOnlyLock::lock() { _operationId = _client.LockDatastoreRead(_datastoreId, _requester); }

void DatastoreReadOnlyLock::unlock() {
  try {
    _client.UnlockDatastoreRead(_datastoreId, _operationId, _requester);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, e, "%s",
                      "UnlockDatastoreRead failed");
  } catch (...) {
    QOR_LOG(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, "%s",
            "UnlockDatastoreRead failed");
  }
}

}  // namespace QorCore::QorResourceLock
