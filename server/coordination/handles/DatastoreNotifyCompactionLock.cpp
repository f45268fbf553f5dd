/*
 * Takes and releases one datastore's compaction-notice lock through the client, keeping the
 * operation id from lock so that unlock can name the same hold.
 */
#include "server/coordination/handles/DatastoreNotifyCompactionLock.h"

#include "server/foundation/logging/LogWriter.h"

namespace QorCore::QorResourceLock {

void DatastoreNotifyCompactionLock::lock() {
  _operationId = _client.LockDatastoreNotifyCompaction(_datastoreId, _requester);
}

void DatastoreNotifyCompactionLock::unlock() {
  // Nothing may escape here: std::unique_lock unlocks in its noexcept destructor, where an
  // exception would terminate the process.
  try {
    _client.UnlockDatastoreNotifyCompaction(_datastoreId, _operationId, _requester);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, e, "%s",
                      "UnlockDatastoreWrite failed");
  } catch (...) {
    QOR_LOG(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, "%s",
            "UnlockDatastoreWrite failed");
  }
}

}  // namespace QorCore::QorResourceLock
