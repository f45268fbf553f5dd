#pragma once
// The record operations of the dedupe cache service, once for both back-ends
// (built-in table, Redis). A back-end supplies Get, InsertOrReplace and Delete
// on its key-to-id store, says which failures mean "unavailable at the
// moment", and implements the cache-level operations.
//
// Each record operation first triggers its crash point (39 ask, 40 dedupe,
// 41 delete), then runs as one work item on the service's own execution queue
// (queue type 3 "DedupeCache") while the caller waits.
//
// An ask first looks the keys up in the write session's pending dedupe cache,
// then asks the back-end for the keys the pending cache did not know (one
// Get: 0 when found, 1 QorNoRecord when not). Only then are the keys found
// pending grouped by datastore; each group's records get one reference more
// in their still-active datastore and are answered 5
// (QorRecordInPendingCache). A group whose datastore is no longer active, or
// refuses the references (committed meanwhile), is asked of the back-end in
// a second Get; a datastore seen committed keeps its ids (0) when the
// back-end does not know them.
//
// Unavailable back-end (IsCacheUnavailableError): logged under
// DedupeCacheService at severity error (not for 31, an outage whose start the
// back-end logged once), and the operation carries on as if no
// key had been found or the change had been made. An ask keeps the answers of
// its pending hits then, whose references are already added; only the keys it
// had to ask the back-end are answered 1. Every other failure reaches the
// caller as a QorException with its code and message (another std::exception
// keeps its text), except in an ask once a pending hit holds its reference:
// the answer is the only way its caller learns of that reference, so the
// ask answers, and a failure after the first reference (the second Get, a
// datastore that fails to take references, the statistics) is logged under
// DedupeCacheService at severity error and leaves only the keys it concerns
// answered 1 (or with their committed id). Work done before a failure stays
// done.
//
// Thread safety: the record operations may be called from any number of
// threads. The base keeps no state between operations.

#include "server/datastores/interfaces/IActiveDatastoreFinder.h"
#include "server/dedupecache/DedupeCacheServices.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/datastores/records/Md5Key.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "server/config/ExecutionQueueSize.h"
#include "server/foundation/concurrency/ExecutionQueue.h"
#include "server/foundation/errors/QorException.h"
#include "server/workitems/AskRecordIds.h"
#include "server/workitems/DedupeRecords.h"
#include "server/workitems/DeleteKeys.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace QorCore {

class DedupeCacheServiceBase : public IDedupeCacheService {
 public:
  // One key of an ask while it is answered.
  struct DedupeKeyContext {
    QorDataStructs::QorRecordKey RecordKey;
    QorDataStructs::Md5Key Key;
    QorDataStructs::QorRecordId CorrespondingRecordId = QorDataStructs::gEmptyRecordId;
    uint64_t Position = UINT64_MAX;
    bool InPendingCache = false;
  };

  // The queue gets `queueSize.Size` threads.
  DedupeCacheServiceBase(const QorMisc::ExecutionQueueSize& queueSize, const DedupeCacheServices& services);
  // Stops the queue: waits for the items that run, then joins its threads.
  ~DedupeCacheServiceBase() override;

  std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> DoAskExistingRecordsWork(
      std::shared_ptr<ExecutionQueueItems::AskRecordIds> item) override;
  std::shared_ptr<ExecutionQueueItems::DedupeRecordsResult> DoDedupeRecordsWork(
      std::shared_ptr<ExecutionQueueItems::DedupeRecords> item) override;
  std::shared_ptr<ExecutionQueueItems::DeleteKeysResult> DoDeleteKeysWork(
      std::shared_ptr<ExecutionQueueItems::DeleteKeys> item) override;

 protected:
  // results get exactly one id per key (the empty id when none is stored),
  // also for no keys. Failures are QorExceptions.
  virtual void Get(const std::vector<QorDataStructs::Md5Key>& keys,
                   std::vector<QorDataStructs::QorRecordId>& results) = 0;
  // Stores recordIds[i] under keys[i], replacing what is stored.
  virtual void InsertOrReplace(const std::vector<QorDataStructs::Md5Key>& keys,
                               const std::vector<QorDataStructs::QorRecordId>& recordIds) = 0;
  // Forgets keys[i] only while it names recordIds[i] (the lists are equally
  // long): by then the key may name another, live copy of the data. A key
  // that is not stored is no error.
  virtual void Delete(const std::vector<QorDataStructs::Md5Key>& keys,
                      const std::vector<QorDataStructs::QorRecordId>& recordIds) = 0;
  // True when the failure means the cache cannot be used at the moment. A
  // null pointer stands for a failure that was no QorException.
  virtual bool IsCacheUnavailableError(const std::shared_ptr<QorMisc::QorException>& error) = 0;

  // Refuses new items and waits for those accepted. A back-end calls it first
  // in its destructor: items still running call the back-end's operations,
  // which must not outlive it.
  void StopQueue() { queue_.Stop(); }

 private:
  using Queue = QorMisc::ExecutionQueue<ExecutionQueueItems::DedupeCacheServiceItem,
                                        ExecutionQueueItems::DedupeCacheServiceItem>;
  using Work = std::function<std::shared_ptr<ExecutionQueueItems::DedupeCacheServiceItem>(
      const ExecutionQueueItems::DedupeCacheServiceItem&)>;

  // Pushes `item` with `work` and waits for it. On a failure that the
  // back-end calls unavailable, logs it under `functionName` with `message`
  // and returns null; rethrows any other failure.
  std::shared_ptr<ExecutionQueueItems::DedupeCacheServiceItem> RunAndWait(
      std::shared_ptr<ExecutionQueueItems::DedupeCacheServiceItem> item, Work work, const char* functionName,
      const char* message);

  std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> AskExistingRecordsInternal(
      const ExecutionQueueItems::AskRecordIds& item);
  std::shared_ptr<ExecutionQueueItems::DedupeRecordsResult> DedupeRecordsInternal(
      const ExecutionQueueItems::DedupeRecords& item);
  std::shared_ptr<ExecutionQueueItems::DeleteKeysResult> DeleteKeysInternal(
      const ExecutionQueueItems::DeleteKeys& item);

  const DedupeCacheServices services_;
  Queue queue_;
};

}  // namespace QorCore
