#pragma once
// An open file as the services see it. Files are created only by a file
// factory (IFileFactory), which hands them out as uniquely owned pointers;
// destroying the object closes the file.
//
// Promises every implementation keeps:
// - Read fills exactly `length` bytes or throws; a partial read is never
//   reported as success. Write writes all bytes or throws.
// - SupportsUnalignedIo and AlignSize tell the caller how to shape writes:
//   local files accept any size (AlignSize returns its argument).
// - IsModified answers whether this object has changed the file since it was
//   opened (writes and resizes); it never goes back to false.
// Failures are QorMisc::FilesystemException (code 14) unless a method says
// otherwise.

#include <cstdint>
#include <ctime>
#include <string>

namespace QorMisc::Filesystem {

// Where a read or write offset counts from.
enum class FileIoOrigin : int32_t {
  Start = 0,
  Current = 1,
  End = 2,
};

enum class FileStorageType : int32_t {
  Local = 1,
  PageBlob = 2,
};

class IFile {
 public:
  virtual ~IFile() = default;

  virtual uint64_t GetSize() = 0;
  // Returns `length` (always all of it).
  virtual uint64_t Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) = 0;
  virtual void Write(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin) = 0;
  virtual bool SupportsUnalignedIo() const = 0;
  // The size raised to the next multiple of the storage's granularity.
  virtual uint64_t AlignSize(uint64_t size) const = 0;
  virtual FileStorageType GetStorageType() const = 0;
  // Makes everything written so far durable.
  virtual void Flush() = 0;
  // A hint, never a promise: starts writing [offset, offset + length) to
  // storage without waiting for it, so that a later Flush has less left to
  // do. Nothing is durable until Flush returns. Reports no failure (a failed
  // write-back is reported by the next Flush); a file may ignore the hint, as
  // this default does.
  virtual void StartWriteback(uint64_t offset, uint64_t length) {
    static_cast<void>(offset);
    static_cast<void>(length);
  }
  // A second Close does nothing.
  virtual void Close() = 0;
  // Cuts or extends the file; new bytes read as zeros.
  virtual void Resize(uint64_t newSize) = 0;
  // Seconds since 1970-01-01 00:00 UTC.
  virtual std::time_t GetLastWriteTime() = 0;
  virtual std::string GetPath() const = 0;
  virtual uint64_t GetFileId() = 0;
  virtual bool IsModified() const = 0;
  // Copies this file's whole content into `target`, which ends up with this
  // file's size.
  virtual void CopyTo(IFile& target) = 0;
};

}  // namespace QorMisc::Filesystem
