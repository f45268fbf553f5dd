#pragma once

#include "server/coordination/handles/DatastoreLockBase.h"

namespace QorCore::QorResourceLock {

// A datastore's write lock (ref-count log processing 1, inline reference
// counting 2, data writing 4).
class DatastoreReadWriteLock : public DatastoreLockBase {
 public:
  using DatastoreLockBase::DatastoreLockBase;
  void lock() override;
  // Logs "UnlockDatastoreWrite failed" on failure.
  void unlock() override;
};

}  // namespace QorCore::QorResourceLock
