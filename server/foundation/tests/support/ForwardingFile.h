#pragma once
// A file that hands every call to the file it wraps: tests derive from it to
// gate, count or fail the few calls they are about and leave the rest alone.
// Owns the wrapped file; thread safety is the wrapped file's.

#include "server/foundation/files/IFile.h"

#include <memory>
#include <utility>

namespace QorTest {

class ForwardingFile : public QorMisc::Filesystem::IFile {
 public:
  explicit ForwardingFile(std::unique_ptr<IFile> inner) : inner_(std::move(inner)) {}

  uint64_t GetSize() override { return inner_->GetSize(); }
  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, QorMisc::Filesystem::FileIoOrigin origin) override {
    return inner_->Read(offset, length, buffer, origin);
  }
  void Write(uint64_t offset, uint64_t length, const void* source, QorMisc::Filesystem::FileIoOrigin origin) override {
    inner_->Write(offset, length, source, origin);
  }
  bool SupportsUnalignedIo() const override { return inner_->SupportsUnalignedIo(); }
  uint64_t AlignSize(uint64_t size) const override { return inner_->AlignSize(size); }
  QorMisc::Filesystem::FileStorageType GetStorageType() const override { return inner_->GetStorageType(); }
  void Flush() override { inner_->Flush(); }
  void StartWriteback(uint64_t offset, uint64_t length) override { inner_->StartWriteback(offset, length); }
  void Close() override { inner_->Close(); }
  void Resize(uint64_t newSize) override { inner_->Resize(newSize); }
  std::time_t GetLastWriteTime() override { return inner_->GetLastWriteTime(); }
  std::string GetPath() const override { return inner_->GetPath(); }
  uint64_t GetFileId() override { return inner_->GetFileId(); }
  bool IsModified() const override { return inner_->IsModified(); }
  void CopyTo(IFile& target) override { inner_->CopyTo(target); }

 private:
  std::unique_ptr<IFile> inner_;
};

}  // namespace QorTest
