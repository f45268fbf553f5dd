#pragma once
// The ref-count log service: reference-count changes written to logs per
// session and datastore and applied to the datastores in the background.
//
// Thread safety: implementations accept calls from any thread.

#include "server/coordination/messages/ClientId.h"

#include <cstdint>

namespace QorCore {

class IRefCountLogService {
 public:
  virtual ~IRefCountLogService() = default;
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
