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
class DecrementRefCountInline;
class DecrementRefCountInlineResult;
class IncrementRefCountInlineFromLogService;
class IncrementRefCountInlineFromLogServiceResult;
}  // namespace ExecutionQueueItems

class IRefCountInlineProcessingService {
 public:
  virtual ~IRefCountInlineProcessingService() = default;
  // Releases one reference of every record of the item. One error per record
  // id comes back in the result's FailedRecords, in request order (0 only
  // where the reference was released). Datastores whose records lost their
  // last reference are compacted, or queued for compaction, before the call
  // returns. Only a failure of the whole request throws (a
  // QorMisc::QorException keeps its code); an empty request gives an empty
  // result.
  virtual std::shared_ptr<ExecutionQueueItems::DecrementRefCountInlineResult> DoDecrementRefCountInlineWork(
      std::shared_ptr<ExecutionQueueItems::DecrementRefCountInline> item) = 0;
  // Adds one reference to every record of the item (an empty id needs no
  // change and is answered QorNoRecord). With keys, a record whose stored key
  // differs is refused, and so is one marked corrupted (QorRecordCorrupted). One error per record id comes back in the result's
  // FailedRecords, in request order; only a failure of the whole request
  // throws (a QorMisc::QorException keeps its code).
  virtual std::shared_ptr<ExecutionQueueItems::IncrementRefCountInlineResult> DoIncrementRefCountInlineWork(
      std::shared_ptr<ExecutionQueueItems::IncrementRefCountInline> item) = 0;
  // Applies the deltas of ref-count log entries, datastore by datastore, on
  // the caller's thread. The outcome of each datastore (one code per entry)
  // reaches the caller only through the item's DatastoreProcessedCallback;
  // the call returns once every datastore of the item has been processed.
  // The item's ApplySteps run under each datastore's write lock, around its
  // count writes; CountsNotWritten once BeforeCountsWritten was called and
  // the datastore holds its old counts again (a failure of it is only
  // logged when nothing was written). Counts written before
  // AfterCountsWritten threw are put back, synced and cached, once
  // BeforeCountsPutBack returned, then CountsNotWritten runs; should any of
  // these fail, the datastore becomes a zombie (when BeforeCountsPutBack
  // does, with the written counts standing, and cached), marked before its
  // lock is released when that can be done: a change waiting for the lock
  // finds it a zombie.
  virtual std::shared_ptr<ExecutionQueueItems::IncrementRefCountInlineFromLogServiceResult>
  DoIncrementRefCountInlineFromLogServiceWork(
      std::shared_ptr<ExecutionQueueItems::IncrementRefCountInlineFromLogService> item) = 0;
};

}  // namespace QorCore
