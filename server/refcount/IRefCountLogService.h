#pragma once
// The ref-count log service: reference increments of the write path written
// to log files per session and datastore, and applied to the datastores later
// (in the background, when a session finishes, before a datastore is
// compacted) through inline reference counting. Logs that outlive a crash
// are replayed at start-up and shutdown; another instance's logs can be
// replayed too.
//
// Thread safety: implementations accept calls from any thread.

#include "server/coordination/messages/ClientId.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <memory>

namespace QorCore {

struct RefCountLogServiceConfig;

namespace ExecutionQueueItems {
class MakeRefCountLogs;
class MakeRefCountLogsResult;
}  // namespace ExecutionQueueItems

class IRefCountLogService {
 public:
  virtual ~IRefCountLogService() = default;
  // Applies every log file left below the logs path and removes the files it
  // applied. Writers wait meanwhile; the processing thread must not run.
  // Files whose entries cannot be applied now stay, registered for a later
  // pass; those of a datastore that failed for good are set aside (".failed")
  // once it is a zombie. An entry whose type the listing cannot tell may be
  // a log: it leaves the leftovers not applied (see StopRefCountLogs) until
  // a later call lists every entry.
  virtual void ProcessLeftoverRefCountLogs() = 0;
  // Removes everything below the logs path without applying it; for a start
  // without datastores.
  virtual void ClearRefCountLogs() = 0;
  // Appends the item's reference changes to its session's ref-count logs and
  // returns once they are written. Per-record outcomes come back in the
  // result's FailedRecords, one per record id in request order; only a
  // failure of the whole request throws. Records whose append lasted only
  // after the lock client's lease ended (IsLeaseValid) fail with 74.
  virtual std::shared_ptr<ExecutionQueueItems::MakeRefCountLogsResult> DoMakeRefCountLogsWorkAsync(
      std::shared_ptr<ExecutionQueueItems::MakeRefCountLogs> item) = 0;
  // Returns once the session's logs written so far are applied; with
  // `finalize` also removes the session's directory (when empty) and lock.
  // Failures reach the caller; logs that stay pending (kept for a later
  // pass) throw with their failure's code.
  virtual void FlushRefCountLogs(const boost::uuids::uuid& sessionId, bool finalize) = 0;
  // Applies the logs below another instance's logs path (page blobs only).
  // Throws when logs stay on the peer's storage for a later take-over.
  virtual void ProcessForeignRefCountLogsSync(const RefCountLogServiceConfig& config) = 0;
  // Waits while another client's stop of the datastore stands, at most waitMs
  // milliseconds (0: without limit); false when the time passed first.
  // Otherwise marks the datastore as stopped for the client, waits for its
  // running writers, applies its pending logs and returns true; while the
  // mark stands, log writes of the datastore are held back. Throws (and
  // drops the mark) when logs of the datastore stay pending, or when the logs
  // a crash left behind are not applied yet (ProcessLeftoverRefCountLogs has
  // not ended, or failed): it must not be compacted then.
  virtual bool StopRefCountLogs(const uint64_t& datastoreId,
                                const QorRemoteCommon::OverNetworkStructures::ClientId& clientId,
                                uint32_t waitMs) = 0;
  // Removes the mark when the same service id set it and wakes the held-back
  // writes; otherwise logs and changes nothing. Never throws.
  virtual void ResumeRefCountLogs(const uint64_t& datastoreId,
                                  const QorRemoteCommon::OverNetworkStructures::ClientId& clientId) = 0;
  // Starts the background processing thread (once).
  virtual void StartRefCountLogsProcessing() = 0;
  // Stops and joins it; afterwards nothing is processed in the background.
  virtual void StopRefCountLogsProcessing() = 0;
};

}  // namespace QorCore
