#pragma once

#include "server/coordination/handles/DatastoreLockBase.h"

namespace QorCore::QorResourceLock {

// A datastore's read lock (data reading and the integrity check use requester 5).
class DatastoreReadOnlyLock : public DatastoreLockBase {
 public:
  using DatastoreLockBase::DatastoreLockBase;
  void lock() override;
  // Logs "UnlockDatastoreRead failed" on failure.
  void unlock() override;
};

}  // namespace QorCore::QorResourceLock
