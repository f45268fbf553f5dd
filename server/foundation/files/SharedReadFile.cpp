/*
 * Reads a file through a descriptor that the object owns from construction until Close or
 * destruction. Read works out an absolute position first and then loops over pread, which leaves
 * no shared file position to protect. Size and inode come from the descriptor, but the last write
 * time comes from the path, so it can be asked even after Close.
 */
#include "server/foundation/files/SharedReadFile.h"

#include "platform/crash/CrashPoints.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>

namespace QorMisc::Filesystem {

namespace {

constexpr uint32_t SharedReadCrashPoint = 37;
constexpr int SharedReadInvalidHandle = -1;

// The call name is only a label for the message: a failed fstat in GetSize, for example, is
// reported as GetFileSizeEx.
[[noreturn]] void SharedReadThrow(const char* call, int error, const std::string& path) {
  throw FilesystemException::FromSystemError(call, error, path);
}

}  // namespace

SharedReadFile::SharedReadFile(int nativeHandle, std::string path)
    : nativeHandle_(nativeHandle), path_(std::move(path)) {
  QOR_ASSERT(nativeHandle_ != SharedReadInvalidHandle && "nativeHandle_ != InvalidHandle");
}

SharedReadFile::~SharedReadFile() {
  if (nativeHandle_ != SharedReadInvalidHandle) ::close(nativeHandle_);
}

uint64_t SharedReadFile::GetSize() {
  struct stat status {};
  if (::fstat(nativeHandle_, &status) != 0) SharedReadThrow("GetFileSizeEx", errno, path_);
  return static_cast<uint64_t>(status.st_size);
}

uint64_t SharedReadFile::Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) {
  QOR_CRASH_POINT(SharedReadCrashPoint);
  uint64_t position = offset;
  if (origin == FileIoOrigin::End) {
    const uint64_t size = GetSize();
    if (offset > size) SharedReadThrow("SetFilePointerEx", EINVAL, path_);
    // The size is taken once per call: at 100 bytes, offset 30 starts at 70 even if the file grows
    // during the read.
    position = size - offset;
  } else if (origin != FileIoOrigin::Start) {
    throw InvalidOperationException("Unsupported origin");
  }
  auto* target = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    // pread may deliver less than asked: for 100 bytes at position 70, a first count of 60 makes
    // the next call ask for 40 at 130. A signal before any data only repeats the call.
    const ssize_t count =
        ::pread(nativeHandle_, target + done, length - done, static_cast<off_t>(position + done));
    if (count < 0 && errno == EINTR) continue;
    // As File: bytes asked for beyond the end are a failure (no errno: 0).
    if (count <= 0) SharedReadThrow("ReadFile", count < 0 ? errno : 0, path_);
    done += static_cast<uint64_t>(count);
  }
  return length;
}

void SharedReadFile::Write(uint64_t, uint64_t, const void*, FileIoOrigin) {
  throw InvalidOperationException(FormatString("%s is open for reading only", path_));
}

void SharedReadFile::Close() {
  if (nativeHandle_ == SharedReadInvalidHandle) return;
  const int result = ::close(nativeHandle_);
  const int error = errno;
  // Cleared before the throw, so that neither a second Close nor the destructor closes a number
  // the system may have given to another file by then.
  nativeHandle_ = SharedReadInvalidHandle;
  if (result != 0) SharedReadThrow("CloseHandle", error, path_);
}

void SharedReadFile::Resize(uint64_t) {
  throw InvalidOperationException(FormatString("%s is open for reading only", path_));
}

std::time_t SharedReadFile::GetLastWriteTime() {
  boost::system::error_code error;
  const std::time_t time = boost::filesystem::last_write_time(path_, error);
  if (error) SharedReadThrow("last_write_time", error.value(), path_);
  return time;
}

uint64_t SharedReadFile::GetFileId() {
  struct stat status {};
  if (::fstat(nativeHandle_, &status) != 0) SharedReadThrow("GetFileInformationByHandle", errno, path_);
  return static_cast<uint64_t>(status.st_ino);
}

void SharedReadFile::CopyTo(IFile&) { throw InvalidOperationException("Not supported"); }

}  // namespace QorMisc::Filesystem
