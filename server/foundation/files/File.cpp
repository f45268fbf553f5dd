#include "server/foundation/files/File.h"

#include "platform/crash/CrashPoints.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <memory>

namespace QorMisc::Filesystem {

namespace {

constexpr uint32_t ReadCrashPoint = 37;
constexpr uint32_t WriteCrashPoint = 38;

[[noreturn]] void ThrowFailure(const char* call, int error, const std::string& path) {
  throw FilesystemException::FromSystemError(call, error, path);
}

}  // namespace

File::File(int nativeHandle, std::string path, bool unsynced)
    : _nativeHandle(nativeHandle), path_(std::move(path)), unsyncedCreation_(unsynced) {
  QOR_ASSERT(_nativeHandle != InvalidHandle && "_nativeHandle != InvalidHandle");
}

File::~File() {
  try {
    Close();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, e, "");
  }
  // A flush that failed above left the descriptor open; keeping it would leak
  // it and the exclusive lock for the rest of the process.
  if (_nativeHandle != InvalidHandle) {
    ::close(_nativeHandle);
    _nativeHandle = InvalidHandle;
  }
}

int File::FileIoOriginToNativeOrigin(FileIoOrigin origin) {
  switch (origin) {
    case FileIoOrigin::Start:
      return SEEK_SET;
    case FileIoOrigin::Current:
      return SEEK_CUR;
    case FileIoOrigin::End:
      return SEEK_END;
  }
  QOR_ASSERT(false && "Invalid value");
  return SEEK_SET;
}

void File::FlushBuffers() {
  if (::fsync(_nativeHandle) != 0) {
    const int error = errno;
    NoteFailedSync(error);
    ThrowFailure("FlushFileBuffers", error, path_);
  }
  dirty_ = false;
  unsyncedCreation_ = false;
}

void File::NoteFailedSync(int error) {
  ++failedSyncs_;
  lastSyncError_ = error;
}

int File::UnreportedSyncError(uint64_t failuresBefore) {
  // Linux reports a failed write-back to one sync only, and may have dropped
  // the pages it could not write: a sync that failed elsewhere (before a
  // read, a size query or a resize, or a flush running at the same time)
  // leaves this one without bytes it would have covered.
  if (failedSyncs_ == failuresBefore && failedSyncs_ == reportedSyncs_) return 0;
  reportedSyncs_ = failedSyncs_;
  return lastSyncError_;
}

uint64_t File::StatSize() {
  if (dirty_) FlushBuffers();
  // The descriptor while open: the name may have been moved since, or hold
  // another file (a resize would take that one's size for its own).
  struct stat status {};
  const int result = _nativeHandle != InvalidHandle ? ::fstat(_nativeHandle, &status) : ::stat(path_.c_str(), &status);
  if (result != 0) ThrowFailure("stat", errno, path_);
  return static_cast<uint64_t>(status.st_size);
}

uint64_t File::Seek(uint64_t offset, FileIoOrigin origin) {
  // Reads and writes go to an absolute offset (one system call each, no
  // seek); the position a Current origin counts from is kept here.
  switch (origin) {
    case FileIoOrigin::Start:
    case FileIoOrigin::Current: {
      const uint64_t position = origin == FileIoOrigin::Start ? offset : position_ + offset;
      // What the system's seek refuses: a position past the largest offset.
      if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        ThrowFailure("SetFilePointerEx", EINVAL, path_);
      }
      return position;
    }
    default: {
      const off_t position = ::lseek(_nativeHandle, static_cast<off_t>(offset), FileIoOriginToNativeOrigin(origin));
      if (position < 0) ThrowFailure("SetFilePointerEx", errno, path_);
      return static_cast<uint64_t>(position);
    }
  }
}

uint64_t File::GetSize() {
  std::lock_guard lock(mutex_);
  return StatSize();
}

uint64_t File::Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) {
  std::lock_guard lock(mutex_);
  QOR_CRASH_POINT(ReadCrashPoint);
  if (dirty_) FlushBuffers();
  const uint64_t start = Seek(offset, origin);
  auto* target = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t count = ::pread(_nativeHandle, target + done, length - done, static_cast<off_t>(start + done));
    if (count < 0 && errno == EINTR) continue;
    // A read that meets the end of the file is a failure like any other: the
    // caller asked for bytes that are not there. It has no errno: 0.
    if (count <= 0) {
      position_ = start + done;
      ThrowFailure("ReadFile", count < 0 ? errno : 0, path_);
    }
    done += static_cast<uint64_t>(count);
  }
  position_ = start + length;
  return length;
}

void File::WriteLocked(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin) {
  QOR_CRASH_POINT(WriteCrashPoint);
  const uint64_t start = Seek(offset, origin);
  const auto* bytes = static_cast<const uint8_t*>(source);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t count = ::pwrite(_nativeHandle, bytes + done, length - done, static_cast<off_t>(start + done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      position_ = start + done;
      // Some bytes may have reached the file; they are unsynced like any write.
      if (done > 0) dirty_ = true;
      ThrowFailure("WriteFile", count < 0 ? errno : 0, path_);
    }
    done += static_cast<uint64_t>(count);
  }
  position_ = start + length;
  dirty_ = true;
  modified_.store(true, std::memory_order_release);
}

void File::Write(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin) {
  std::lock_guard lock(mutex_);
  WriteLocked(offset, length, source, origin);
}

void File::Flush() {
  // The sync runs without the mutex: reads and writes go on meanwhile (a
  // write during it leaves the file dirty for the next flush), and only a
  // close waits for it.
  int handle = InvalidHandle;
  bool wasCreation = false;
  uint64_t failuresBefore = 0;
  {
    std::lock_guard lock(mutex_);
    handle = _nativeHandle;
    wasCreation = unsyncedCreation_;
    dirty_ = false;
    unsyncedCreation_ = false;
    failuresBefore = failedSyncs_;
    ++flushing_;
  }
  const int result = ::fsync(handle);
  int error = errno;
  {
    std::lock_guard lock(mutex_);
    if (result != 0) {
      dirty_ = true;
      unsyncedCreation_ = unsyncedCreation_ || wasCreation;
      NoteFailedSync(error);
      reportedSyncs_ = failedSyncs_;
    } else {
      error = UnreportedSyncError(failuresBefore);
    }
    if (--flushing_ == 0) flushed_.notify_all();
  }
  if (result != 0 || error != 0) ThrowFailure("FlushFileBuffers", error, path_);
}

void File::StartWriteback(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  int handle = InvalidHandle;
  {
    std::lock_guard lock(mutex_);
    if (_nativeHandle == InvalidHandle) return;
    handle = _nativeHandle;
    ++flushing_;
  }
  // Without a wait flag the call neither waits for the write-back nor
  // collects its errors: a failed write-back stays for the next fsync to
  // report. Its own failures (an odd range) change nothing durable.
  static_cast<void>(
      ::sync_file_range(handle, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE));
  {
    std::lock_guard lock(mutex_);
    if (--flushing_ == 0) flushed_.notify_all();
  }
}

void File::CloseLocked() {
  if (_nativeHandle == InvalidHandle) return;
  if (dirty_ || unsyncedCreation_) {
    try {
      FlushBuffers();
    } catch (...) {
      reportedSyncs_ = failedSyncs_;
      throw;
    }
  }
  // As a failed flush: the file stays open, and a later close goes on.
  if (const int error = UnreportedSyncError(failedSyncs_); error != 0) ThrowFailure("FlushFileBuffers", error, path_);
  const int result = ::close(_nativeHandle);
  const int error = errno;
  _nativeHandle = InvalidHandle;
  if (result != 0) ThrowFailure("CloseHandle", error, path_);
}

void File::Close() {
  std::unique_lock lock(mutex_);
  flushed_.wait(lock, [this] { return flushing_ == 0; });
  CloseLocked();
}

void File::Resize(uint64_t newSize) {
  std::lock_guard lock(mutex_);
  if (dirty_) FlushBuffers();
  const uint64_t oldSize = StatSize();
  if (::ftruncate(_nativeHandle, static_cast<off_t>(newSize)) != 0) ThrowFailure("SetEndOfFile", errno, path_);
  if (newSize > oldSize) {
    // Writing the last byte makes the file system allocate the new end now
    // rather than at the first real write.
    const uint8_t zero = 0;
    WriteLocked(newSize - 1, 1, &zero, FileIoOrigin::Start);
  }
  modified_.store(true, std::memory_order_release);
  FlushBuffers();
}

std::time_t File::GetLastWriteTime() {
  boost::system::error_code error;
  const std::time_t time = boost::filesystem::last_write_time(path_, error);
  if (error) ThrowFailure("last_write_time", error.value(), path_);
  return time;
}

uint64_t File::GetFileId() {
  std::lock_guard lock(mutex_);
  struct stat status {};
  if (::fstat(_nativeHandle, &status) != 0) ThrowFailure("GetFileInformationByHandle", errno, path_);
  return static_cast<uint64_t>(status.st_ino);
}

void File::CopyTo(IFile& target) {
  const uint64_t size = GetSize();
  const uint64_t targetSize = target.GetSize();
  if (size < targetSize) {
    // Copying only our bytes would leave the target's old tail behind it, a
    // file that is neither the old nor the new content.
    QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
            "Source file %s size %llu has smaller size than target file %s size %llu. This is not normal for "
            "Kemra. Will cut target file to size of source file",
            path_, size, target.GetPath(), targetSize);
  }
  if (size != targetSize) target.Resize(size);

  // At least one block, so an empty file still makes one (empty) task.
  const uint64_t blocks = size / CopyBlockSize + ((size < CopyBlockSize || size % CopyBlockSize != 0) ? 1 : 0);
  Concurrency::ParallelFor(0, blocks, [&](uint64_t block) {
    const uint64_t offset = block * CopyBlockSize;
    const uint64_t length = std::min(CopyBlockSize, size - offset);
    if (length == 0) return;
    auto buffer = std::make_unique<uint8_t[]>(length);
    Read(offset, length, buffer.get(), FileIoOrigin::Start);
    target.Write(offset, length, buffer.get(), FileIoOrigin::Start);
  });
}

}  // namespace QorMisc::Filesystem
