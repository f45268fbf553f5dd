#pragma once

#include "server/coordination/locks/LocksCollection.h"

namespace QorResourceLock {

// A table whose entries can be copied out and replaced as a whole.
class IResourceLockCollection {
 public:
  virtual ~IResourceLockCollection() = default;
  virtual void SetAllLocks(const LocksSnapshot& snapshot) = 0;
  virtual void GetAllLocks(LocksSnapshot& snapshot) = 0;
};

}  // namespace QorResourceLock
