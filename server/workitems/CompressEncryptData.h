#pragma once
// Compresses, encrypts and keys plain records for storing (type 8).

#include "qor/QorRecordMetadata.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/RecordProcessingRequests.h"

#include <cstdint>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class CompressEncryptData : public RecordsProcessingRequest {
 public:
  using RecordsProcessingRequest::RecordsProcessingRequest;
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::CompressEncryptData); }
};

// The stored records packed back to back (exactly the sum of the metadata's
// DataSize bytes), one metadata entry and one error per record.
class CompressEncryptDataResult : public DataProcessingServiceItem {
 public:
  std::vector<uint8_t> ProcessedData;
  std::vector<QorDataStructs::QorRecordMetadata> Metadata;
  std::vector<QorDataStructs::QorErrorCodes> Errors;
};

}  // namespace QorCore::ExecutionQueueItems
