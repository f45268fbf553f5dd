#include "server/foundation/concurrency/ReadWriteLock.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/util/SyncPoint.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace QorCore {

ReadWriteLock::ReadGuard& ReadWriteLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    if (lock_ != nullptr) lock_->ReleaseShared();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

ReadWriteLock::ReadGuard::~ReadGuard() {
  if (lock_ != nullptr) lock_->ReleaseShared();
}

ReadWriteLock::WriteGuard& ReadWriteLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    if (lock_ != nullptr) lock_->ReleaseExclusive();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

ReadWriteLock::WriteGuard::~WriteGuard() {
  if (lock_ != nullptr) lock_->ReleaseExclusive();
}

int32_t ReadWriteLock::CurrentThreadId() {
  // Linux never gives a thread the id 0, so 0 can mean "no owner".
  thread_local const int32_t id = static_cast<int32_t>(::syscall(SYS_gettid));
  return id;
}

ReadWriteLock::ReadGuard ReadWriteLock::LockShared() {
  const int32_t self = CurrentThreadId();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] {
    if (ownerThreadId_.load() == self) return true;
    if (writeDepth_.load() == 0 && waitingWriters_.load() == 0) return true;
    QOR_SYNC_POINT("ReadWriteLock::ReaderWaits");
    return false;
  });
  readers_.fetch_add(1);
  return ReadGuard(this);
}

void ReadWriteLock::AcquireExclusive(std::unique_lock<std::mutex>& lock, int32_t self) {
  changed_.wait(lock, [&] {
    if (ownerThreadId_.load() == self) return true;
    if (readers_.load() == 0 && writeDepth_.load() == 0) return true;
    QOR_SYNC_POINT("ReadWriteLock::WriterWaits");
    return false;
  });
  writeDepth_.fetch_add(1);
  ownerThreadId_.store(self);
  waitingWriters_.fetch_sub(1);
}

ReadWriteLock::WriteGuard ReadWriteLock::LockExclusive() {
  const int32_t self = CurrentThreadId();
  // Announced before the mutex is taken: from here on new readers wait.
  waitingWriters_.fetch_add(1);
  std::unique_lock<std::mutex> lock(mutex_);
  AcquireExclusive(lock, self);
  return WriteGuard(this);
}

std::unique_ptr<ReadWriteLock::WriteGuard> ReadWriteLock::UpgradeToWrite(ReadGuard& guard) {
  QOR_ASSERT(guard.lock_ == this && "the guard must hold a shared hold of this lock");
  const int32_t self = CurrentThreadId();
  guard.lock_ = nullptr;
  waitingWriters_.fetch_add(1);
  std::unique_lock<std::mutex> lock(mutex_);
  // The shared hold ends here; nobody is woken, since the only one that could
  // use the wake-up is this caller.
  readers_.fetch_sub(1);
  auto upgraded = std::unique_ptr<WriteGuard>(new WriteGuard());
  AcquireExclusive(lock, self);
  upgraded->lock_ = this;
  return upgraded;
}

std::unique_ptr<ReadWriteLock::ReadGuard> ReadWriteLock::DowngradeToRead(WriteGuard& guard) {
  QOR_ASSERT(guard.lock_ == this && "the guard must hold an exclusive hold of this lock");
  auto downgraded = std::unique_ptr<ReadGuard>(new ReadGuard());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writeDepth_.load() > 1) {
      // The guard keeps its exclusive hold, so its destruction still releases
      // it and the lock cannot be left held by nobody.
      throw QorMisc::InvalidOperationException("Write lock has been taken recursively more then once");
    }
    guard.lock_ = nullptr;
    writeDepth_.exchange(0);
    ownerThreadId_.store(0);
    readers_.fetch_add(1);
    downgraded->lock_ = this;
    changed_.notify_all();
  }
  return downgraded;
}

// Wake-ups happen with the mutex held: once it is released a woken thread may
// finish its work and destroy the lock, which must not be touched after that.
void ReadWriteLock::ReleaseShared() {
  std::lock_guard<std::mutex> lock(mutex_);
  readers_.fetch_sub(1);
  changed_.notify_all();
}

void ReadWriteLock::ReleaseExclusive() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Releasing an inner hold of a nested exclusive hold wakes nobody.
  if (writeDepth_.fetch_sub(1) == 1) {
    ownerThreadId_.store(0);
    changed_.notify_all();
  }
}

}  // namespace QorCore
