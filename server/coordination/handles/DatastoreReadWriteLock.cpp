/*
 * Takes and releases a datastore's write lock; unlock must follow a successful lock on the same
 * handle, since it sends the operation id stored there.
 */
#include "server/coordination/handles/DatastoreReadWriteLock.h"

#include "server/foundation/logging/LogWriter.h"

namespace QorCore::QorResourceLock {

void DatastoreReadWriteLock::lock() { _operationId = _client.LockDatastoreWrite(_datastoreId, _requester); }

void DatastoreReadWriteLock::unlock() {
  try {
    _client.UnlockDatastoreWrite(_datastoreId, _operationId, _requester);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, e, "%s",
                      "UnlockDatastoreWrite failed");
  } catch (...) {
    // Reached by exceptions not derived from std::exception, which offer no text to log.
    QOR_LOG(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, "%s",
            "UnlockDatastoreWrite failed");
  }
}

}  // namespace QorCore::QorResourceLock
