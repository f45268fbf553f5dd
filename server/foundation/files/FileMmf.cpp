/*
 * Serves reads and writes of one local file as copies out of and into its memory mapping. Both
 * turn the caller's offset into a checked position through NormalizeOffset before any byte moves.
 * Write and GetMutableData raise the modified flag, which nothing here lowers. Flush syncs the
 * whole mapping, while the time and inode queries go by the stored path.
 */
#include "server/foundation/files/FileMmf.h"

#include "platform/crash/CrashPoints.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstring>

namespace QorMisc::Filesystem {

FileMmf::FileMmf(boost::iostreams::mapped_file mapping, std::string path)
    : _nativeHandle(std::move(mapping)), path_(std::move(path)) {
  QOR_ASSERT(_nativeHandle.is_open() && "_nativeHandle.is_open()");
}

// An exception leaving a destructor would end the process; callers who must learn of a failed
// unmap call Close first.
FileMmf::~FileMmf() {
  try {
    Close();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, e, "");
  }
}

uint64_t FileMmf::NormalizeOffset(uint64_t offset, uint64_t length, FileIoOrigin origin) const {
  // A closed mapping counts as 0 bytes, so only an empty transfer at offset 0 passes the checks.
  const uint64_t size = _nativeHandle.is_open() ? _nativeHandle.size() : 0;
  uint64_t position = 0;
  switch (origin) {
    case FileIoOrigin::Start:
      position = offset;
      break;
    case FileIoOrigin::Current:
      throw InvalidOperationException("Unsupported origin");
    case FileIoOrigin::End:
      if (offset > size) {
        throw FilesystemException(
            FormatString("Offset %llu from the end lies before the mapping of %s (%llu bytes)", offset, path_, size));
      }
      // With 100 mapped bytes, offset 30 gives position 70: a length of 30 then fits exactly and
      // 31 is refused below.
      position = size - offset;
      break;
    default:
      QOR_ASSERT(false);
  }
  // Written so that no sum can wrap around.
  if (position > size || length > size - position) {
    // At position 90 of 100, a length of 2^64 - 1 would make a sum wrap to 89; compared with the
    // 10 bytes left, it is refused.
    throw FilesystemException(FormatString("Range of %llu bytes at offset %llu lies outside the mapping of %s (%llu bytes)",
                                           length, position, path_, size));
  }
  return position;
}

uint64_t FileMmf::GetSize() { return _nativeHandle.is_open() ? _nativeHandle.size() : 0; }

uint64_t FileMmf::Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) {
  QOR_CRASH_POINT(37);
  const uint64_t position = NormalizeOffset(offset, length, origin);
  // memcpy needs valid pointers even for 0 bytes, so an empty read skips it.
  if (length > 0) std::memcpy(buffer, _nativeHandle.const_data() + position, length);
  return length;
}

void FileMmf::Write(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin) {
  QOR_CRASH_POINT(38);
  const uint64_t position = NormalizeOffset(offset, length, origin);
  char* data = _nativeHandle.data();
  if (data == nullptr) throw FilesystemException(FormatString("Cannot write to %s: it is mapped read-only", path_));
  if (length > 0) std::memcpy(data + position, source, length);
  modified_.store(true, std::memory_order_release);
}

void FileMmf::Flush() {
  // Bytes written to a mapping are in the file's pages at once, but reach the
  // disk only when the kernel writes the pages back, unless synced here.
  if (!_nativeHandle.is_open()) return;
  char* data = _nativeHandle.data();
  if (data == nullptr) return;  // read-only: nothing written
  if (::msync(data, _nativeHandle.size(), MS_SYNC) != 0) {
    throw FilesystemException::FromSystemError("msync", errno, path_);
  }
}

void FileMmf::Close() { _nativeHandle.close(); }

// Remapping may move the bytes: pointers from GetData or GetMutableData must be fetched again, and
// no transfer may run meanwhile.
void FileMmf::Resize(uint64_t newSize) { _nativeHandle.resize(static_cast<boost::iostreams::stream_offset>(newSize)); }

std::time_t FileMmf::GetLastWriteTime() {
  boost::system::error_code error;
  const std::time_t time = boost::filesystem::last_write_time(path_, error);
  if (error) throw FilesystemException::FromSystemError("last_write_time", error.value(), path_);
  return time;
}

// Looks the path up at each call, so after a rename the answer belongs to whichever file then
// bears the name.
uint64_t FileMmf::GetFileId() {
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) {
    throw FilesystemException::FromSystemError("stat", errno, path_);
  }
  return static_cast<uint64_t>(status.st_ino);
}

void FileMmf::CopyTo(IFile&) { throw InvalidOperationException("Not supported"); }

const uint8_t* FileMmf::GetData() const { return reinterpret_cast<const uint8_t*>(_nativeHandle.const_data()); }

uint8_t* FileMmf::GetMutableData() {
  // Writes through the raw pointer cannot be seen here, so handing it out already counts as a
  // change.
  modified_.store(true, std::memory_order_release);
  return reinterpret_cast<uint8_t*>(_nativeHandle.data());
}

}  // namespace QorMisc::Filesystem
