#pragma once
// The in-process counterpart of the inter-instance client: the same compaction
// notices, made of this instance's own inter-instance service without the
// network.

#include "server/coordination/locks/OperationId.h"

#include <cstdint>

namespace QorCore::InterInstanceCommunication {

class ILocalCommunicationClient {
 public:
  virtual ~ILocalCommunicationClient() = default;
  virtual void NotifyDatastoreIsGoingToBeCompacted(const uint64_t& datastoreId,
                                                   ::QorResourceLock::OperationId operationId) = 0;
  virtual void NotifyDatastoreCompactionFinished(const uint64_t& datastoreId,
                                                 ::QorResourceLock::OperationId operationId, int32_t reason) = 0;
};

}  // namespace QorCore::InterInstanceCommunication
