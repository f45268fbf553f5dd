#pragma once
// The services a RefCountTarget works through: the lock client (datastore
// write locks; the ref-count log service also asks it for the lease of the
// instance's locks), the
// write sessions (a session's uncommitted active datastore takes the change
// itself), the metadata cache (read with `readCache`, handed the changed
// copy) and the datastore factory (opens a committed datastore for change).
// None is owned; all outlive every target, which lives for one change.

namespace QorCore {
class IDatastoreFactory;
class IDatastoreMetadataCache;
class WriteSessionHolder;
namespace QorResourceLock {
class IQorResourceLockServiceClient;
}  // namespace QorResourceLock

struct RefCountTargetServices {
  QorResourceLock::IQorResourceLockServiceClient& Locks;
  WriteSessionHolder& Sessions;
  IDatastoreMetadataCache& MetadataCache;
  IDatastoreFactory& Datastores;
};

}  // namespace QorCore
