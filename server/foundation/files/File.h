#pragma once
// A local file over a POSIX file descriptor. Made only by FileFactory, which
// opens the descriptor with an exclusive flock, so while this object is open
// every other open of the same file through a factory fails.
//
// Thread safety: GetSize, Read, Write, Close, Resize and GetFileId are
// serialised on the object's own mutex (seek and transfer happen under one lock
// hold); Flush and StartWriteback take it only around their system call, which
// other calls do not wait for (Close excepted). GetPath, GetLastWriteTime, IsModified and the constant
// queries take no lock. CopyTo reads this file from several pool threads at
// once.
//
// Durability: a write never flushes by itself. The next read, size query,
// resize or close flushes (fsync) first, and Flush does so on demand.
// StartWriteback only starts the write-back of a range: the file stays dirty. Close
// skips the flush when nothing needs it: no write since the last successful
// flush, and the file was not created by this open (a file the factory may
// have created is synced at its close even unwritten, so that its creation
// is durable).
//
// A failed sync is reported to a caller that trusts the file's durability:
// when the sync before a read, size query or resize fails (that call throws
// it), or one fails while a Flush runs, the next Flush or Close fails with
// it too, once: the system may have dropped the pages that sync could not
// write, and reports that to one sync only, so a later sync of its own
// would succeed without them.
//
// Errors: FilesystemException "<call> failed with <errno> for <path>". The
// object stays usable after a failure; its flags change only after a
// successful write or resize. The size is the open file's, whatever its name
// holds meanwhile. After Close every call that needs the descriptor fails,
// while the size and time queries still answer from the path.

#include "server/foundation/files/IFile.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace QorMisc::Filesystem {

class File : public IFile {
 public:
  static constexpr int InvalidHandle = -1;

  // Takes over the descriptor (asserts that it is valid). `unsynced`: the
  // open may have created the file, whose creation a close must sync.
  File(int nativeHandle, std::string path, bool unsynced = false);
  // Closes the file. A failure is logged, never thrown; the descriptor is
  // released even when the final flush fails.
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  uint64_t GetSize() override;
  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) override;
  void Write(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin) override;
  bool SupportsUnalignedIo() const override { return true; }
  uint64_t AlignSize(uint64_t size) const override { return size; }
  FileStorageType GetStorageType() const override { return FileStorageType::Local; }
  void Flush() override;
  // sync_file_range(SYNC_FILE_RANGE_WRITE): queues the dirty pages of the
  // range for write-back and returns; like Flush it runs without the mutex.
  // It leaves the file dirty: only Flush makes it durable.
  void StartWriteback(uint64_t offset, uint64_t length) override;
  // Flushes, then closes. A failing flush leaves the file open, so a later
  // Close tries again.
  void Close() override;
  void Resize(uint64_t newSize) override;
  std::time_t GetLastWriteTime() override;
  std::string GetPath() const override { return path_; }
  // The inode number.
  uint64_t GetFileId() override;
  bool IsModified() const override { return modified_.load(std::memory_order_acquire); }
  // Resizes the target to this file's size when they differ, then copies in
  // blocks of CopyBlockSize on the global thread pool. Failed blocks do not
  // stop the others; they are raised together as one AggregateException.
  void CopyTo(IFile& target) override;

  static constexpr uint64_t CopyBlockSize = 4 * 1024 * 1024;

  static int FileIoOriginToNativeOrigin(FileIoOrigin origin);

 private:
  // All of these run with mutex_ held.
  void FlushBuffers();
  uint64_t StatSize();
  // The absolute offset an (offset, origin) pair names.
  uint64_t Seek(uint64_t offset, FileIoOrigin origin);
  void WriteLocked(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin);
  void CloseLocked();
  void NoteFailedSync(int error);
  // The errno of a failed sync that no Flush or Close has reported yet, or
  // of one since `failuresBefore`; 0 for none. Counts it as reported.
  int UnreportedSyncError(uint64_t failuresBefore);

  int _nativeHandle;
  std::string path_;
  // Where the last read or write ended: what a Current origin counts from.
  uint64_t position_ = 0;
  // Written since the last successful flush.
  bool dirty_ = false;
  // Possibly created by this open and not flushed since: a close flushes.
  bool unsyncedCreation_ = false;
  // Failed syncs so far, the errno of the last one, and how many of them a
  // Flush or Close has reported.
  uint64_t failedSyncs_ = 0;
  int lastSyncError_ = 0;
  uint64_t reportedSyncs_ = 0;
  std::atomic<bool> modified_{false};
  std::mutex mutex_;
  // Flushes and write-back starts running without the mutex; Close waits for
  // them.
  uint32_t flushing_ = 0;
  std::condition_variable flushed_;
};

}  // namespace QorMisc::Filesystem
