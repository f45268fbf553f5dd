#pragma once
// The inline reference-count service as the record paths see it: reference
// changes applied directly to the records' stored metadata in their
// datastores, without ref-count logs.
//
// Thread safety: implementations accept calls from any thread; each call
// blocks its caller until the request is done.

#include <memory>

namespace QorCore {

namespace ExecutionQueueItems {
class IncrementRefCountInline;
class IncrementRefCountInlineResult;
}  // namespace ExecutionQueueItems

class IRefCountInlineProcessingService {
 public:
  virtual ~IRefCountInlineProcessingService() = default;
  // Adds one reference to every record of the item (an empty id needs no
  // change and is answered QorNoRecord). With keys, a record whose stored key
  // differs is refused. One error per record id comes back in the result's
  // FailedRecords, in request order; only a failure of the whole request
  // throws (a QorMisc::QorException keeps its code).
  virtual std::shared_ptr<ExecutionQueueItems::IncrementRefCountInlineResult> DoIncrementRefCountInlineWork(
      std::shared_ptr<ExecutionQueueItems::IncrementRefCountInline> item) = 0;
};

}  // namespace QorCore
