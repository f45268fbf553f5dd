/*
 * Brackets the datastore's write lock with a notice to the server instances. The id returned by
 * the notice stays in _notificationId, and both the withdrawal in lock and the closing notice in
 * unlock pass it back.
 */
#include "server/coordination/interinstance/NotifyingDatastoreReadWriteLock.h"

#include "server/foundation/logging/LogWriter.h"

namespace QorCore::QorResourceLock {

namespace {
// The reason of a notice that is taken back.
constexpr int32_t WithdrawnNotice = 6;
}  // namespace

NotifyingDatastoreReadWriteLock::NotifyingDatastoreReadWriteLock(
    IQorResourceLockServiceClient& client, uint64_t datastoreId, uint32_t requester,
    InterInstanceCommunication::IInterInstanceCommunicationClient& interInstanceClient)
    : DatastoreReadWriteLock(client, datastoreId, requester), _interInstanceClient(interInstanceClient) {}

void NotifyingDatastoreReadWriteLock::lock() {
  // Stays outside the try block: a notice that fails yields no id to withdraw, and the client has
  // already taken it back from the peers that granted it.
  _notificationId = _interInstanceClient.NotifyDatastoreIsGoingToBeCompacted(_datastoreId);
  try {
    _operationId = _client.LockDatastoreWrite(_datastoreId, _requester);
  } catch (...) {
    // A std::exception from the withdrawal is only logged, so the caller still receives the error
    // that kept the write lock from being taken.
    try {
      _interInstanceClient.NotifyDatastoreCompactionFinished(_datastoreId, _notificationId, WithdrawnNotice);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, e, "%s",
                        "NotifyDatastoreCompactionFinished failed");
    }
    throw;
  }
}

void NotifyingDatastoreReadWriteLock::unlock() {
  // Released before the notice, so that an instance resuming on it does not find this handle still
  // holding the lock.
  DatastoreReadWriteLock::unlock();
  try {
    _interInstanceClient.NotifyDatastoreCompactionFinished(_datastoreId, _notificationId,
                                                           static_cast<int32_t>(_reason));
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, e, "%s",
                      "NotifyDatastoreCompactionFinished failed");
  } catch (...) {
    QOR_LOG(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, "%s",
            "NotifyDatastoreCompactionFinished failed");
  }
}

}  // namespace QorCore::QorResourceLock
