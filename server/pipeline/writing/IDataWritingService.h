#pragma once
// The data writing service: stores the chunks of deduplicated batches in the
// active datastores of the batches' write sessions, on its own execution
// queue ("DataWriting"), and flushes sessions.
//
// WriteData returns once the item is queued; the item's outcome reaches its
// batch (WriteDataBatch::FinishItem) from a worker of the queue, exactly once
// for every item the call accepted. A refused item (the queue has stopped)
// throws QorMisc::InvalidOperationException and never reaches the batch.
//
// Thread safety: every operation may be called from any thread.

#include "qor/QorRecordMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "qor/WriteSession.h"
#include "server/workitems/WriteData.h"

#include <functional>
#include <memory>

namespace QorCore {

class WriteDataBatch;

class IDataWritingService {
 public:
  virtual ~IDataWritingService() = default;
  // `batch` must stay alive until the item has finished it.
  virtual void WriteData(std::shared_ptr<ExecutionQueueItems::WriteData<QorDataStructs::QorUglyRecordMetadata>> item,
                         WriteDataBatch* batch) = 0;
  virtual void WriteData(std::shared_ptr<ExecutionQueueItems::WriteData<QorDataStructs::QorRecordMetadata>> item,
                         WriteDataBatch* batch) = 0;
  // Commits every idle datastore of the session while none of its writes
  // runs, and makes the reference changes the session made in committed
  // datastores (keys it matched) durable; `sessionEnds` also forgets the
  // session once the flush has succeeded (a failed one keeps it, for the
  // next flush to try again). Failures propagate.
  virtual void Flush(const QorRemoteCommon::WriteSession& session, bool sessionEnds) = 0;
  // Flush, and `whenDurable` once every record the session wrote before and
  // every reference it added to a committed datastore is durable, before
  // the call returns; its failure fails the call, after any
  // failure of the flush itself. It runs only when the flush has found no
  // failure by then, so it never follows a record that is not durable; a
  // service may run it at the same time as the bookkeeping of the last
  // commit (registry, dedupe cache). This one runs it after Flush.
  virtual void FlushThen(const QorRemoteCommon::WriteSession& session, bool sessionEnds,
                         const std::function<void()>& whenDurable) {
    Flush(session, sessionEnds);
    if (whenDurable) whenDurable();
  }
};

}  // namespace QorCore
