#pragma once

#include "server/coordination/handles/DatastoreLockBase.h"

namespace QorCore::QorResourceLock {

// Serialises the compaction notices of all instances for one datastore
// (requester 8). In single-instance mode it takes nothing.
class DatastoreNotifyCompactionLock : public DatastoreLockBase {
 public:
  using DatastoreLockBase::DatastoreLockBase;
  void lock() override;
  // Logs "UnlockDatastoreWrite failed" on failure (the write lock's text).
  void unlock() override;
};

}  // namespace QorCore::QorResourceLock
