#pragma once
// The server's reader-writer lock. Many threads may hold it shared while
// nobody holds it exclusively; one thread at a time holds it exclusively.
//
// - Writer preference: once a writer waits, every new reader waits too,
//   except the thread that holds the exclusive hold.
// - The exclusive owner passes LockShared and LockExclusive at once; its
//   nested exclusive holds raise the write depth, its shared holds count as
//   readers (and keep writers out if they outlive its exclusive hold).
// - Shared holds are counted, not tied to threads, and not reentrant: a
//   thread holding one must neither ask for a second one nor call
//   LockExclusive (both can wait forever behind a waiting writer). The way
//   from shared to exclusive is UpgradeToWrite, which is not atomic: another
//   writer may get in between, so whatever the caller learned under its
//   shared hold must be checked again.
// - DowngradeToRead turns an exclusive hold into a shared one with no writer
//   in between.
//
// Holds are owned by guards: a non-empty guard releases its hold when it is
// destroyed; guards move (the source becomes empty) but do not copy. There are
// no time-outs. The lock must outlive its guards and can be neither copied
// nor moved. Every member may be called from any thread.
//
// Sync points (tests): "ReadWriteLock::ReaderWaits" and
// "ReadWriteLock::WriterWaits", each time a caller finds it must wait, under
// the lock's mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace QorCore {

class ReadWriteLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard();

    bool IsEmpty() const { return lock_ == nullptr; }

   private:
    friend class ReadWriteLock;
    explicit ReadGuard(ReadWriteLock* lock) : lock_(lock) {}
    ReadWriteLock* lock_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard();

    bool IsEmpty() const { return lock_ == nullptr; }

   private:
    friend class ReadWriteLock;
    explicit WriteGuard(ReadWriteLock* lock) : lock_(lock) {}
    ReadWriteLock* lock_ = nullptr;
  };

  ReadWriteLock() = default;
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  // Waits until the caller owns the exclusive hold, or nobody holds it and no
  // writer waits; then takes a shared hold.
  ReadGuard LockShared();
  // Announces a waiting writer, then waits until the caller owns the
  // exclusive hold, or nobody holds the lock at all; then takes an exclusive
  // hold.
  WriteGuard LockExclusive();
  // Consumes `guard` (a non-empty guard of this lock; it becomes empty), gives
  // up its shared hold and waits for an exclusive hold as LockExclusive does.
  std::unique_ptr<WriteGuard> UpgradeToWrite(ReadGuard& guard);
  // Consumes `guard` (a non-empty guard of this lock) and turns its exclusive
  // hold into a shared one at once. When the caller took the exclusive hold
  // more than once, throws QorMisc::InvalidOperationException "Write lock has
  // been taken recursively more then once" (code 7) and leaves `guard` as it
  // was, still holding the exclusive hold.
  std::unique_ptr<ReadGuard> DowngradeToRead(WriteGuard& guard);

  // True while some thread holds the exclusive hold. Read without the mutex.
  bool IsWriteLocked() const { return ownerThreadId_.load() != 0; }

  // Counters for diagnostics and tests; a snapshot that may change at once.
  uint32_t GetWaitingWriters() const { return waitingWriters_.load(); }
  uint32_t GetReaders() const { return readers_.load(); }
  uint32_t GetWriteDepth() const { return writeDepth_.load(); }

 private:
  static int32_t CurrentThreadId();
  // Waits, with `lock` held, until the calling thread may take an exclusive
  // hold, then takes it and withdraws its waiting-writer mark.
  void AcquireExclusive(std::unique_lock<std::mutex>& lock, int32_t self);
  void ReleaseShared();
  void ReleaseExclusive();

  std::atomic<uint32_t> writeDepth_{0};
  // The operating system's thread id; 0 while nobody holds the exclusive hold.
  std::atomic<int32_t> ownerThreadId_{0};
  std::atomic<uint32_t> waitingWriters_{0};
  std::atomic<uint32_t> readers_{0};
  std::mutex mutex_;
  // Readers and writers wait on this one; every wake-up wakes all.
  std::condition_variable changed_;
};

}  // namespace QorCore
