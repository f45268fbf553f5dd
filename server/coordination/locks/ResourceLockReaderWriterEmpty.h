#pragma once

#include "server/coordination/locks/IResourceLockReaderWriter.h"

namespace QorResourceLock {

// Mirrors nothing: the reader/writer of every lock table of this system.
class ResourceLockReaderWriterEmpty final : public IResourceLockReaderWriter {
 public:
  void Touch() override {}
  void SetLockContext(const ResourceKey&, const std::shared_ptr<LockContext>&) override {}
  void RemoveLockContext(const ResourceKey&, const std::shared_ptr<LockContext>&) override {}
  void Reserved() override {}
  void SetAllLocks(const LocksSnapshot&) override {}
};

}  // namespace QorResourceLock
