/*
 * The request takes its constructors from the shared record-processing base and adds just its item
 * type, while the answer travels in a separate object.
 */
#pragma once
// Computes the 48-byte record keys of plain records (type 7).

#include "qor/QorRecordKey.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/RecordProcessingRequests.h"

#include <vector>

namespace QorCore::ExecutionQueueItems {

class CalculateDedupeKeys : public RecordsProcessingRequest {
 public:
  using RecordsProcessingRequest::RecordsProcessingRequest;
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::CalculateDedupeKeys); }
};

class CalculateDedupeKeysResult : public DataProcessingServiceItem {
 public:
  std::vector<QorDataStructs::QorRecordKey> RecordKeys;
  // Both vectors start empty, so the code that processes the request has to fill them.
  std::vector<QorDataStructs::QorErrorCodes> Errors;
};

}  // namespace QorCore::ExecutionQueueItems
