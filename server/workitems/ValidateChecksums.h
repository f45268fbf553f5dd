/*
 * Pairs a request that adds only its item type to ProcessedRecordsRequest, whose constructor it
 * inherits, with a result of error codes. The packed data stays borrowed, so it must outlive the
 * item's run.
 */
#pragma once
// Checks stored records against their metadata (type 18).

#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/RecordProcessingRequests.h"

#include <vector>

namespace QorCore::ExecutionQueueItems {

class ValidateChecksums : public ProcessedRecordsRequest {
 public:
  using ProcessedRecordsRequest::ProcessedRecordsRequest;
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::ValidateChecksums); }
};

class ValidateChecksumsResult : public DataProcessingServiceItem {
 public:
  std::vector<QorDataStructs::QorErrorCodes> Errors;
};

}  // namespace QorCore::ExecutionQueueItems
