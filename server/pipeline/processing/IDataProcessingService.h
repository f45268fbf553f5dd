#pragma once
// Record processing (dedupe keys, compress-and-encrypt, restore, checksum
// validation) confined to the "DataProcessing" execution queue. Synchronous
// to its callers: each operation posts the work item (made by the work-item
// factory) and blocks until a queue thread has run it.
//
// Failures the caller sees:
//  - the library refused the batch: QorMisc::QorException 17
//    (CalculateDedupeKeys) or 18 (the other three), logged first;
//  - a record failed in CalculateDedupeKeys / CompressEncryptData: 17 / 18,
//    no result at all;
//  - records failed in DecompressDecryptData / ValidateChecksums: a normal
//    result whose per-record errors hold the codes;
//  - a failed assertion: 76; an item of the wrong class or any other standard
//    exception: a plain std::exception with its text;
//  - the service is shutting down: QorMisc::InvalidOperationException (7).
// The service stays usable after a failure.
//
// Thread safety: any number of threads may call at once; the queue runs at
// most its configured number of items at a time. Never call from one of the
// queue's own threads.

#include "server/workitems/CalculateDedupeKeys.h"
#include "server/workitems/CompressEncryptData.h"
#include "server/workitems/DecompressDecryptData.h"
#include "server/workitems/ValidateChecksums.h"

#include <memory>

namespace QorCore {

class IDataProcessingService {
 public:
  virtual ~IDataProcessingService() = default;

  virtual std::shared_ptr<ExecutionQueueItems::CalculateDedupeKeysResult> CalculateDedupeKeys(
      std::shared_ptr<ExecutionQueueItems::CalculateDedupeKeys> item) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::CompressEncryptDataResult> CompressEncryptData(
      std::shared_ptr<ExecutionQueueItems::CompressEncryptData> item) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::DecompressDecryptDataResult> DecompressDecryptData(
      std::shared_ptr<ExecutionQueueItems::DecompressDecryptData> item) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::ValidateChecksumsResult> ValidateChecksums(
      std::shared_ptr<ExecutionQueueItems::ValidateChecksums> item) = 0;
};

}  // namespace QorCore
