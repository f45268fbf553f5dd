#pragma once
// The server's data writing service (see IDataWritingService). An item runs
// in passes: each pass takes a datastore from the session's holder (best fit
// for all the item's remaining bytes), writes as many records as it takes
// under the datastore's write lock (client kind 4), adds the extra references
// of records repeated in the batch, puts the records' keys into the session's
// pending dedupe keys and hands the datastore back: to a background commit
// of the write-session set when it reported full (the item goes on into a
// fresh datastore at once), else to the session's idle datastores. Ids come
// back in item order and are copied to every position of each record in the
// batch.
//
// Records are durable once the session's flush returns, not when an item
// ends: the flush waits for the session's background commits and fails when
// one of them failed. So are the references the session added to committed
// datastores (synced through the datastore factory once the commits are
// whole, before FlushThen's step).
//
// The session's flush locker is held shared for the whole item and exclusive
// for a flush (counted uses of the write-session set, which never retires a
// session in use), so a flush waits for the session's running items and new
// ones wait for the flush.
//
// No datastore stores ugly records: an item of them is refused
// (InvalidOperationException) before its session gets a holder or a
// datastore, so the session's later normal writes go on as before.
//
// Failures: a failing pass hands its datastore back (unless the pass already
// did) and fails the item; what earlier passes wrote stays written, and
// their records' ids reach the batch before the item's failure. So do the
// records of a pass that fails after its write and extra references went
// through (entering their keys among the pending ones, or handing the
// datastore on): another write may already have found them by key. Records
// the failing pass stored before its write or its extra references failed
// reach no caller and no pending keys: the reference their store gave them
// is given back (their datastore then goes to compaction once committed). A failed
// background commit does not fail the item that filled the datastore: its
// datastore goes back to the session's idle ones and the session's next
// flush reports the failure; a later pass of the same item that gets it back
// uncommitted fails the item (InvalidOperationException) instead of handing
// it on again for as long as its commit keeps failing. An item that dies
// with any exception still finishes its batch, with that error; the
// completion never throws.
//
// Works through DataWritingServices.
//
// Destruction stops the queue: later posts throw, items already posted still
// run and finish their batches, and it waits for them.

#include "server/config/ExecutionQueueSize.h"
#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/foundation/concurrency/ExecutionQueue.h"
#include "server/foundation/concurrency/ReadWriteLock.h"
#include "server/workitems/ServiceItemMarkers.h"
#include "server/pipeline/writing/DataWritingServices.h"
#include "server/pipeline/writing/IDataWritingService.h"

#include <memory>

namespace QorCore {

class WriteSessionHolder;

class DataWritingService final : public IDataWritingService {
 public:
  // The client kind of the datastore write locks the service takes.
  static constexpr uint32_t WriteLockRequester = 4;

  // `queueSize`: the configured size of queue 4 "DataWriting".
  DataWritingService(const QorMisc::ExecutionQueueSize& queueSize, const DataWritingServices& services);
  ~DataWritingService() override;
  DataWritingService(const DataWritingService&) = delete;
  DataWritingService& operator=(const DataWritingService&) = delete;

  void WriteData(std::shared_ptr<ExecutionQueueItems::WriteData<QorDataStructs::QorUglyRecordMetadata>> item,
                 WriteDataBatch* batch) override;
  void WriteData(std::shared_ptr<ExecutionQueueItems::WriteData<QorDataStructs::QorRecordMetadata>> item,
                 WriteDataBatch* batch) override;
  void Flush(const QorRemoteCommon::WriteSession& session, bool sessionEnds) override;
  // Runs `whenDurable` at the same time as the last commit's bookkeeping.
  void FlushThen(const QorRemoteCommon::WriteSession& session, bool sessionEnds,
                 const std::function<void()>& whenDurable) override;

 private:
  using Queue = QorMisc::ExecutionQueue<ExecutionQueueItems::DataWritingServiceItem,
                                        ExecutionQueueItems::DataWritingServiceItem>;

  std::shared_ptr<WriteSessionHolder> Sessions() const;
  template <typename T>
  void Post(std::shared_ptr<ExecutionQueueItems::WriteData<T>> item, WriteDataBatch* batch);
  template <typename T>
  std::shared_ptr<ExecutionQueueItems::DataWritingServiceItem> WriteDataInternal(
      const ExecutionQueueItems::DataWritingServiceItem& item, WriteDataBatch& batch);
  template <typename T>
  std::shared_ptr<IActiveDatastore> GetDatastoreForWrite(uint64_t neededBytes,
                                                         const QorRemoteCommon::WriteSession& session);
  void ReleaseDatastore(const std::shared_ptr<IActiveDatastore>& datastore,
                        const QorRemoteCommon::WriteSession& session);
  // A full datastore the item handed on came back uncommitted: fails the
  // item with the code of the commit's failure when the session keeps one.
  [[noreturn]] void ThrowCommitFailed(uint64_t datastoreId, const QorRemoteCommon::WriteSession& session);
  void OnDatastoreCommitted(const std::shared_ptr<IActiveDatastore>& datastore,
                            const std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata);

  std::unique_ptr<Queue> queue_;
  const DataWritingServices services_;
};

}  // namespace QorCore
