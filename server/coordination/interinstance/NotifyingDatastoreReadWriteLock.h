#pragma once

#include "server/coordination/handles/DatastoreReadWriteLock.h"
#include "server/coordination/interinstance/IInterInstanceCommunicationClient.h"

namespace QorCore::QorResourceLock {

// The write lock of a datastore being compacted (requester 3): lock first
// tells every instance, this one included, that the datastore is going to be
// compacted, then takes the write lock; unlock releases the write lock and
// then tells them the outcome (SetReason) so that they resume their work.
class NotifyingDatastoreReadWriteLock : public DatastoreReadWriteLock {
 public:
  // The inter-instance client is not owned and must outlive the handle.
  NotifyingDatastoreReadWriteLock(IQorResourceLockServiceClient& client, uint64_t datastoreId, uint32_t requester,
                                  InterInstanceCommunication::IInterInstanceCommunicationClient& interInstanceClient);

  // A failed notice leaves nothing held. When the write lock then cannot be
  // taken, the notice is withdrawn (reason 6) before the error leaves, so no
  // instance keeps holding back its work on the datastore.
  void lock() override;
  // Never throws; failures are logged ("NotifyDatastoreCompactionFinished
  // failed" for the notice).
  void unlock() override;

  // The outcome reported at unlock; 0 until set.
  void SetReason(uint32_t reason) { _reason = reason; }
  uint32_t GetReason() const { return _reason; }
  const OperationId& GetNotificationId() const { return _notificationId; }

 private:
  InterInstanceCommunication::IInterInstanceCommunicationClient& _interInstanceClient;
  OperationId _notificationId{};
  uint32_t _reason = 0;
};

}  // namespace QorCore::QorResourceLock
