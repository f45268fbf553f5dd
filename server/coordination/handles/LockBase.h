#pragma once
// The base of the lock handles: small objects that hold one lock taken through
// the resource lock client, locked for a scope through std::unique_lock. A
// handle does not release its lock when destroyed; its scope guard does.
// Releasing never fails towards the caller: unlock logs and drops errors.
//
// Thread safety: a handle belongs to the thread that locks and unlocks it.

namespace QorCore::QorResourceLock {

class LockBase {
 public:
  virtual ~LockBase() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

}  // namespace QorCore::QorResourceLock
