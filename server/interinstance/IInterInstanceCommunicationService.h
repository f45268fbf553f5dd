#pragma once
// The answering side of inter-instance communication: what a peer's (or this
// instance's own) notices do here.

#include "server/coordination/locks/OperationId.h"
#include "server/coordination/messages/ClientId.h"
#include "server/coordination/messages/InterInstanceResult.h"

#include <cstdint>

namespace QorCore::InterInstanceCommunication {

using QorRemoteCommon::OverNetworkStructures::ClientId;
using QorRemoteCommon::OverNetworkStructures::InterInstanceCommunication::InterInstanceResult;

class IInterInstanceCommunicationService {
 public:
  virtual ~IInterInstanceCommunicationService() = default;
  // Finishes and holds back the ref-count-log work on the datastore and takes
  // its compaction lock for the client. waitMs 0 waits without limit. The
  // result is WenkOk, or WenkNotGrantedYet when the wait ran out.
  virtual void LockDatastoreForCompaction(const uint64_t& datastoreId, const ClientId& clientId,
                                          const ::QorResourceLock::OperationId& operationId, uint32_t waitMs,
                                          InterInstanceResult& result) = 0;
  virtual void UnlockDatastoreForCompaction(const uint64_t& datastoreId, int32_t reason, const ClientId& clientId,
                                            const ::QorResourceLock::OperationId& operationId) = 0;
  // Everything the peer holds here goes, whatever it was granted over, with
  // the cached metadata of the datastores it held: without its finished
  // notices, its compactions may have changed them.
  virtual void NotifyFinishedAllByService(const ClientId& clientId) = 0;
  // The peer's hold of the datastore's compaction lock for the operation goes,
  // with the datastore's cached metadata (as when all of a peer's locks go),
  // and the ref-count-log work on it resumes; nothing happens (false) when
  // the peer does not hold the lock for that operation.
  virtual bool ReleaseCompactionLock(const uint64_t& datastoreId, const ClientId& clientId,
                                     const ::QorResourceLock::OperationId& operationId) = 0;
  // Whether the client holds the datastore's compaction lock for the operation.
  virtual bool HoldsCompactionLock(const uint64_t& datastoreId, const ClientId& clientId,
                                   const ::QorResourceLock::OperationId& operationId) = 0;
  virtual void NotifyOtherInstanceStarted(const ClientId& clientId) = 0;
  virtual void NotifyOtherInstanceStopping(const ClientId& clientId) = 0;
};

}  // namespace QorCore::InterInstanceCommunication
