#pragma once
// A local file through a memory mapping of its whole length
// (boost.iostreams mapped_file). Made only by FileFactory.
//
// Reads and writes are memory copies and take no lock; callers keep concurrent
// writers to disjoint ranges. Every transfer is checked against the mapping
// (offset and length, overflow-safe) and writes against the mapping's mode:
// a request outside the mapping or a write to a read-only mapping throws
// FilesystemException and touches nothing. Flush writes the written pages
// to the disk (msync) and returns once they are there; a read-only or closed
// mapping has nothing to write. CopyTo is not supported
// (InvalidOperationException "Not supported"); Current is not a supported
// origin (InvalidOperationException "Unsupported origin"); End counts back from
// the end of the mapping.

#include "server/foundation/files/IFileMmf.h"

#include <boost/iostreams/device/mapped_file.hpp>

#include <atomic>
#include <string>

namespace QorMisc::Filesystem {

class FileMmf : public IFileMmf {
 public:
  // Takes over an open mapping (asserts that it is open).
  FileMmf(boost::iostreams::mapped_file mapping, std::string path);
  // Unmaps; a failure is logged, never thrown.
  ~FileMmf() override;
  FileMmf(const FileMmf&) = delete;
  FileMmf& operator=(const FileMmf&) = delete;

  uint64_t GetSize() override;
  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) override;
  void Write(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin) override;
  bool SupportsUnalignedIo() const override { return true; }
  uint64_t AlignSize(uint64_t size) const override { return size; }
  FileStorageType GetStorageType() const override { return FileStorageType::Local; }
  // "msync failed with <errno> for <path>" on failure.
  void Flush() override;
  void Close() override;
  // Remaps at the new size; the library's std::ios_base::failure on failure.
  void Resize(uint64_t newSize) override;
  std::time_t GetLastWriteTime() override;
  std::string GetPath() const override { return path_; }
  // The inode number of the path.
  uint64_t GetFileId() override;
  bool IsModified() const override { return modified_.load(std::memory_order_acquire); }
  void CopyTo(IFile& target) override;

  const uint8_t* GetData() const override;
  uint8_t* GetMutableData() override;

 private:
  // The absolute position of a transfer of `length` bytes, checked against
  // the mapping.
  uint64_t NormalizeOffset(uint64_t offset, uint64_t length, FileIoOrigin origin) const;

  boost::iostreams::mapped_file _nativeHandle;
  std::string path_;
  std::atomic<bool> modified_{false};
};

}  // namespace QorMisc::Filesystem
