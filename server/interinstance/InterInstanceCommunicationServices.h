#pragma once
// The services of the inter-instance service: the lock container of
// compaction notices, the metadata cache (a peer's compaction drops a
// datastore's cached metadata), the inter-instance client (announcements
// reach it) and, late-bound, the ref-count log service (its work on a
// datastore is held back during a compaction). None is owned; all outlive
// the service.

#include "server/foundation/util/LateBound.h"

namespace QorResourceLock {
class ResourceLockContainer;
}  // namespace QorResourceLock

namespace QorCore {
class IDatastoreMetadataCache;
class IRefCountLogService;
}  // namespace QorCore

namespace QorCore::InterInstanceCommunication {
class IInterInstanceCommunicationClient;

struct InterInstanceCommunicationServices {
  ::QorResourceLock::ResourceLockContainer& CompactionLocks;
  IDatastoreMetadataCache& MetadataCache;
  IInterInstanceCommunicationClient& Peers;
  // Built after the service: bound once it exists and unbound before it
  // ends. While unbound there is no log work to hold back or resume.
  const QorMisc::LateBound<IRefCountLogService>& RefCountLogs;
};

}  // namespace QorCore::InterInstanceCommunication
