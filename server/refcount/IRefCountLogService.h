#pragma once
// The ref-count log service: reference-count changes written to logs per
// session and datastore and applied to the datastores in the background.
//
// Thread safety: implementations accept calls from any thread.

#include "server/coordination/messages/ClientId.h"

#include <cstdint>
#include <memory>

namespace QorCore {

namespace ExecutionQueueItems {
class MakeRefCountLogs;
class MakeRefCountLogsResult;
}  // namespace ExecutionQueueItems

class IRefCountLogService {
 public:
  virtual ~IRefCountLogService() = default;
  // Appends the item's reference changes to its session's ref-count logs and
  // returns once they are written. Per-record failures (QorNoRecord for an
  // empty id) come back in the result's FailedRecords, one per record id in
  // request order; only a failure of the whole request throws.
  virtual std::shared_ptr<ExecutionQueueItems::MakeRefCountLogsResult> DoMakeRefCountLogsWorkAsync(
      std::shared_ptr<ExecutionQueueItems::MakeRefCountLogs> item) = 0;
  // Waits until no ref-count-log work is in progress for the datastore, at
  // most waitMs milliseconds (0: without limit); false when the time passed
  // first. Otherwise marks the datastore as stopped for the client (by its
  // service id), applies the datastore's pending logs to it and returns true;
  // while the mark stands, log work on the datastore is held back.
  virtual bool StopRefCountLogs(const uint64_t& datastoreId,
                                const QorRemoteCommon::OverNetworkStructures::ClientId& clientId,
                                uint32_t waitMs) = 0;
  // Removes the mark when the same service id set it and wakes the held-back
  // work; otherwise logs "Ref-count logs have not been stopped for DS %s by
  // client %d" (warning) and changes nothing.
  virtual void ResumeRefCountLogs(const uint64_t& datastoreId,
                                  const QorRemoteCommon::OverNetworkStructures::ClientId& clientId) = 0;
};

}  // namespace QorCore
