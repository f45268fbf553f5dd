#pragma once
// The file object of an open simple file (or of a backed file's working
// copy): wraps the factory's file so that every failed sync of it is seen and
// marked in the service's SimpleFileSyncFailures, and every later Flush of
// the file, through this object or any other, fails with that first failure
// (see SimpleFileSyncFailures). Reads, size queries and resizes go on.
//
// The local file syncs by itself before a read, a size query, a resize and a
// close when it holds writes not yet synced, and reports a failure of that
// sync as the call's failure. So that such a failure is known as one, this
// object syncs first itself when writes came since its last sync (the sync
// the file would have made), and a call that still fails after a write came
// in meanwhile counts as a failed sync. A failure of the close counts as one
// too (the close of a file with unsynced writes or creation syncs it).
//
// Thread safety: as the wrapped file. Syncs (flushes, the syncs before a
// read, size query, resize or copy, and the close) run one at a time, with
// the read, size query, resize or copy they precede, so that a failure is
// marked before a sync that began after it can report success; writes go on
// meanwhile, as the local file lets them.

#include "server/foundation/files/IFile.h"
#include "server/simplefiles/service/SimpleFileSyncFailures.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace QorCore {

class SyncCheckedFile final : public QorMisc::Filesystem::IFile {
 public:
  // `name`: the simple file's path as callers name it, for the failure's
  // text. `failures`: the service's marks, shared with every file object.
  SyncCheckedFile(std::unique_ptr<QorMisc::Filesystem::IFile> inner, std::string name,
                  SimpleFileSyncFailures::Store store, std::shared_ptr<SimpleFileSyncFailures> failures);
  // Closes; a failure is logged (and marked), never thrown.
  ~SyncCheckedFile() override;
  SyncCheckedFile(const SyncCheckedFile&) = delete;
  SyncCheckedFile& operator=(const SyncCheckedFile&) = delete;

  uint64_t GetSize() override;
  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, QorMisc::Filesystem::FileIoOrigin origin) override;
  void Write(uint64_t offset, uint64_t length, const void* source, QorMisc::Filesystem::FileIoOrigin origin) override;
  bool SupportsUnalignedIo() const override { return inner_->SupportsUnalignedIo(); }
  uint64_t AlignSize(uint64_t size) const override { return inner_->AlignSize(size); }
  QorMisc::Filesystem::FileStorageType GetStorageType() const override { return inner_->GetStorageType(); }
  // Fails without syncing once a sync of the file failed; a failure of its
  // own sync is thrown as the file reported it, and marks the file.
  void Flush() override;
  void StartWriteback(uint64_t offset, uint64_t length) override { inner_->StartWriteback(offset, length); }
  // Closes the file all the same, then fails as Flush would once a sync of
  // the file failed.
  void Close() override;
  void Resize(uint64_t newSize) override;
  std::time_t GetLastWriteTime() override { return inner_->GetLastWriteTime(); }
  std::string GetPath() const override { return inner_->GetPath(); }
  uint64_t GetFileId() override { return inner_->GetFileId(); }
  bool IsModified() const override { return inner_->IsModified(); }
  void CopyTo(QorMisc::Filesystem::IFile& target) override;

 private:
  // All of these run with syncMutex_ held.
  bool UnsyncedLocked() const { return writes_.load() != synced_; }
  // Syncs the inner file; a failure marks the file and is rethrown.
  void SyncLocked();
  void MarkLocked(const std::exception_ptr& failure);
  std::exception_ptr FailureLocked();
  // Syncs first when writes came, then runs `call`; a failure of `call`
  // after a write came in meanwhile marks the file.
  template <typename Call>
  auto SyncedCall(Call&& call);

  const std::unique_ptr<QorMisc::Filesystem::IFile> inner_;
  const std::string name_;
  const SimpleFileSyncFailures::Store store_;
  const std::shared_ptr<SimpleFileSyncFailures> failures_;
  std::mutex syncMutex_;
  // Writes ended (failed ones too: they may have landed a part).
  std::atomic<uint64_t> writes_{0};
  // The writes ended before the last successful sync began.
  uint64_t synced_ = 0;
  // This file's first failed sync, once there was one.
  std::exception_ptr failed_;
  // The file's key in failures_, once asked.
  std::string key_;
  bool closed_ = false;
};

}  // namespace QorCore
