#pragma once
// Receives every grant, release and removal of a lock table, so that the
// table's state can be mirrored elsewhere. The calls other than Touch are made
// while the table holds a collection's or a context's mutex (or its gate
// exclusively): implementations must not call back into the table.

#include "server/coordination/locks/LocksCollection.h"
#include "server/foundation/errors/QorException.h"

#include <memory>

namespace QorResourceLock {

// Thrown by SetLockContext or RemoveLockContext when the mirror lost track:
// the table then carries on and hands its whole state to SetAllLocks before
// the current call returns.
class NeedFullResyncException : public QorMisc::QorException {
 public:
  NeedFullResyncException() : QorMisc::QorException(QorDataStructs::QorResourceLockSynchronizationFailed) {}
};

class IResourceLockReaderWriter {
 public:
  virtual ~IResourceLockReaderWriter() = default;
  // At the start of every release.
  virtual void Touch() = 0;
  // After every grant and after a release that leaves the resource locked.
  virtual void SetLockContext(const ResourceKey& key, const std::shared_ptr<LockContext>& context) = 0;
  // After a release that leaves the resource unlocked and for every context a
  // client removal takes out of the table.
  virtual void RemoveLockContext(const ResourceKey& key, const std::shared_ptr<LockContext>& context) = 0;
  virtual void Reserved() = 0;
  // The whole table, from a full resynchronisation.
  virtual void SetAllLocks(const LocksSnapshot& snapshot) = 0;
};

}  // namespace QorResourceLock
