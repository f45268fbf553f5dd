#pragma once
// A datastore's read lock (client kind 5) as the two steps of a datastore
// read hand it on: taken by the metadata step, moved into the data step's
// item and released there, or released at once when no data step follows.
// Unlike the bare lock handle it releases a lock still held when it is
// destroyed, so a data step that never runs (its push failed, the request
// was dropped) cannot leave the datastore locked.
//
// Move-only; one thread at a time.

#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/coordination/handles/DatastoreReadOnlyLock.h"

#include <cstdint>
#include <memory>

namespace QorCore {

class DatastoreReadLockHold {
 public:
  static constexpr uint32_t ReadLockRequester = 5;

  DatastoreReadLockHold() = default;
  DatastoreReadLockHold(QorResourceLock::IQorResourceLockServiceClient& client, uint64_t datastoreId)
      : lock_(std::make_unique<QorResourceLock::DatastoreReadOnlyLock>(client, datastoreId, ReadLockRequester)) {}
  DatastoreReadLockHold(DatastoreReadLockHold&& other) noexcept
      : lock_(std::move(other.lock_)), held_(other.held_) {
    other.held_ = false;
  }
  DatastoreReadLockHold& operator=(DatastoreReadLockHold&& other) noexcept {
    if (this != &other) {
      Release();
      lock_ = std::move(other.lock_);
      held_ = other.held_;
      other.held_ = false;
    }
    return *this;
  }
  DatastoreReadLockHold(const DatastoreReadLockHold&) = delete;
  DatastoreReadLockHold& operator=(const DatastoreReadLockHold&) = delete;
  ~DatastoreReadLockHold() { Release(); }

  // Blocks until the lock is granted; throws the lock client's failure.
  void Acquire() {
    lock_->lock();
    held_ = true;
  }
  // Releases a held lock; a failure is logged by the handle, never thrown.
  void Release() noexcept {
    if (!held_) return;
    held_ = false;
    try {
      lock_->unlock();
    } catch (...) {
    }
  }
  bool IsHeld() const { return held_; }

 private:
  std::unique_ptr<QorResourceLock::DatastoreReadOnlyLock> lock_;
  bool held_ = false;
};

}  // namespace QorCore
