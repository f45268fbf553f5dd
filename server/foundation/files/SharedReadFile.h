#pragma once
// An existing local file opened for reading only and without the exclusive
// lock of File: any number of these, and one exclusive holder, may have the
// same file open at once. Made by FileFactory::OpenSharedForReading.
//
// Reads are positional (pread) and take no lock, so several threads may read
// one object at once; Read fills exactly `length` bytes or throws
// "ReadFile failed with <errno> for <path>" (errno 0 at the end of the file).
// Write, Resize and CopyTo throw InvalidOperationException; Flush does
// nothing (nothing is ever written). Close must not run beside a read; a
// second Close does nothing, and every call that needs the descriptor fails
// afterwards.

#include "server/foundation/files/IFile.h"

#include <string>

namespace QorMisc::Filesystem {

class SharedReadFile : public IFile {
 public:
  // Takes over the descriptor (asserts that it is valid).
  SharedReadFile(int nativeHandle, std::string path);
  ~SharedReadFile() override;
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;

  uint64_t GetSize() override;
  // Start and End origins only (there is no position to count from).
  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) override;
  void Write(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin) override;
  bool SupportsUnalignedIo() const override { return true; }
  uint64_t AlignSize(uint64_t size) const override { return size; }
  FileStorageType GetStorageType() const override { return FileStorageType::Local; }
  void Flush() override {}
  void Close() override;
  void Resize(uint64_t newSize) override;
  std::time_t GetLastWriteTime() override;
  std::string GetPath() const override { return path_; }
  uint64_t GetFileId() override;
  bool IsModified() const override { return false; }
  void CopyTo(IFile& target) override;

 private:
  int nativeHandle_;
  std::string path_;
};

}  // namespace QorMisc::Filesystem
