#pragma once
// The sending side of inter-instance communication: announcements of this
// instance's start and stop, and the compaction notices that make every
// instance (this one included) hold back its ref-count-log work on a datastore
// while it is compacted.

#include "server/coordination/locks/OperationId.h"

#include <cstdint>
#include <functional>

namespace QorCore::InterInstanceCommunication {

using OperationId = ::QorResourceLock::OperationId;

class IInterInstanceCommunicationClient {
 public:
  virtual ~IInterInstanceCommunicationClient() = default;
  // Returns the notice's id, which NotifyDatastoreCompactionFinished passes back.
  virtual OperationId NotifyDatastoreIsGoingToBeCompacted(const uint64_t& datastoreId) = 0;
  // reason: the compaction's outcome (1 records erased, 2 nothing to erase, 3
  // deleted, 4 not found, 5 failed; 6 a withdrawn notice).
  virtual void NotifyDatastoreCompactionFinished(const uint64_t& datastoreId, const OperationId& operationId,
                                                 int32_t reason) = 0;
  virtual void BroadcastThisInstanceStarted() = 0;
  virtual void BroadcastThisInstanceStopping() = 0;
  virtual void NotifyOtherInstanceStarted(uint8_t serviceId) = 0;
  virtual void NotifyOtherInstanceStopping(uint8_t serviceId) = 0;
  // Called with a vanished instance's id to process its ref-count logs.
  virtual void SetNotificationCallback(std::function<void(uint8_t)> callback) = 0;
  // Ends every pending connection attempt and pause and waits until none is
  // left; afterwards nothing connects any more. For a shutdown: the listener
  // whose calls may be waiting in one goes next. Does nothing by default.
  virtual void Stop() {}
};

}  // namespace QorCore::InterInstanceCommunication
