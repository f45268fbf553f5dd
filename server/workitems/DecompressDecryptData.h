#pragma once
// Restores stored records to their plain form (type 9).

#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/RecordProcessingRequests.h"

#include <cstdint>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class DecompressDecryptData : public ProcessedRecordsRequest {
 public:
  using ProcessedRecordsRequest::ProcessedRecordsRequest;
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::DecompressDecryptData); }
};

// Count x RecordSize restored bytes, one error per record.
class DecompressDecryptDataResult : public DataProcessingServiceItem {
 public:
  std::vector<uint8_t> RestoredData;
  std::vector<QorDataStructs::QorErrorCodes> Errors;
};

}  // namespace QorCore::ExecutionQueueItems
