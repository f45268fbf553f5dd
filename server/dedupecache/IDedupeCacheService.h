#pragma once
// The dedupe cache service as the other services see it (through the services
// structure): it maps the 16-byte dedupe key of a record to the id of the
// stored record that carries it.
//
// Record operations, each run as a work item on the service's own execution
// queue while the calling thread waits for it:
// - DoAskExistingRecordsWork: which keys of a batch are stored. Per key the
//   result holds the record id and a code: 0 found in the dedupe cache (the
//   caller raises the reference itself), 5 found among the write session's
//   uncommitted records (one reference already added), 1 found nowhere.
// - DoDedupeRecordsWork: puts the keys and ids of a committed datastore.
// - DoDeleteKeysWork: forgets the keys of removed or corrupted records.
// A back-end that is unavailable at the moment does not fail these: the
// failure is logged and the call answers as if no key had been found or the
// change had been made. Any other failure reaches the caller as a
// QorMisc::QorException (code and message kept), except that an ask which
// added a reference (code 5) answers rather than throws: its caller could
// never give that reference back. After the service's queue has stopped
// they throw InvalidOperationException (code 7).
//
// Cache-level operations back the storage API: PersistDedupeCache raises its
// failure; Stop ends the back-end (called once, at shutdown, after which no
// other operation may be called).
//
// Thread safety: every operation may be called from any thread at any time
// (Stop excepted).

#include "qor/DedupeCacheProperties.h"
#include "qor/ResizeBuiltInDedupeCacheProgressResponse.h"

#include <cstdint>
#include <memory>

namespace QorCore {

namespace ExecutionQueueItems {
class AskRecordIds;
class AskRecordIdsResult;
class DedupeRecords;
class DedupeRecordsResult;
class DeleteKeys;
class DeleteKeysResult;
}  // namespace ExecutionQueueItems

class IDedupeCacheService {
 public:
  virtual ~IDedupeCacheService() = default;

  virtual std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> DoAskExistingRecordsWork(
      std::shared_ptr<ExecutionQueueItems::AskRecordIds> item) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::DedupeRecordsResult> DoDedupeRecordsWork(
      std::shared_ptr<ExecutionQueueItems::DedupeRecords> item) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::DeleteKeysResult> DoDeleteKeysWork(
      std::shared_ptr<ExecutionQueueItems::DeleteKeys> item) = 0;

  virtual void PersistDedupeCache() = 0;
  virtual void Stop() = 0;
  virtual QorDataStructs::DedupeCacheProperties GetDedupeCacheProperties() = 0;
  // Returns at once; the resize runs in the background (a back-end without
  // resize ignores it).
  virtual void StartResizingDedupeCache(uint64_t newSizeInBytes) = 0;
  virtual QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse
  GetResizeDedupeCacheProgress() = 0;
};

}  // namespace QorCore
