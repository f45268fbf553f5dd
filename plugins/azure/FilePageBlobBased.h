#pragma once
// A file of the server's file interface kept in one cloud page blob. A page
// blob holds whole 512-byte pages, so the file keeps its logical length in
// the blob's metadata entry "size" (decimal text; read back with automatic
// base detection, so "0x10" is 16; missing means 0; a value past the blob's
// length is cut to it), turns writes of any
// offset and length into page-aligned uploads, and serialises access to
// overlapping pages itself (PageRangeLockTable).
//
// Data and "size" are stored before Write and Resize return, so Flush and
// Close do nothing. A write that grows the file stores the new "size" before
// its pages, and uploads its pages last 4 MiB piece first, so a write cut
// short (a crash, a refused request) leaves zeros past the old end and never
// a first page that speaks of bytes which are not there: files rewritten
// from their start with a count in their first page (ref-count logs) stay
// readable. A write to an empty file stores its pages first and "size"
// after them, so one cut short leaves the file empty, never a length of
// zeros where such a count belongs; its pages stay in the blob, and a file
// opened empty on such a blob cuts the blob before it first grows, so that
// growth brings back zeros and not the bytes of a write that failed. "size"
// is saved whenever the logical length exceeds the last length saved, so a
// write repeated after a failed save still saves it; the save uses the pooled
// reference the write already holds, so any number of concurrent growing
// writes finish. Every cloud call runs inside
// FileFactoryPageBlobBased::ExecuteWithAzureErrorConversion: transient
// failures are retried, the rest end in FilesystemException (14).
//
// Only FileIoOrigin::Start is accepted (assertion otherwise); memory mapping
// and file ids are not offered. Made by FileFactoryPageBlobBased.
//
// Thread safety: any thread may call any operation; at most ten cloud calls
// of one file run at once (the reference pool). Resize, CopyTo and Delete take
// no page lock: callers do not run them together with writes of the same
// file. Two objects opened on one blob share nothing.

#include "plugins/azure/IPageBlobReference.h"
#include "plugins/azure/PageRangeLockTable.h"
#include "plugins/azure/storage/RetryPolicy.h"
#include "server/datastores/collections/BlockingCollection.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/stats/IStatService.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorAzure::Filesystem {

class FilePageBlobBased : public QorMisc::Filesystem::IFile {
 public:
  static constexpr uint64_t PageSize = 512;
  static constexpr size_t PoolSize = 10;
  static constexpr uint64_t MaxUpload = 4 * 1024 * 1024;
  // The metadata entry the factory's create marks a new blob with, to know
  // it for its own when the create's answer is lost. A file keeps it out of
  // the metadata it saves, so it lasts only until the first "size".
  static constexpr const char* CreatorMetadataName = "creator";

  // `references`: the pool, PoolSize references to one blob. Fetches the
  // blob's attributes (run it inside the conversion); a blob whose length is
  // not the logical length rounded up to a page is logged
  // ("File %s size %llu does not match blob size %llu") and opens all the same.
  // `sleeper` waits between tries (null: the calling thread sleeps).
  FilePageBlobBased(std::vector<std::shared_ptr<IPageBlobReference>> references,
                    const QorMisc::Filesystem::WriteSessionId& sessionId, QorMisc::IStatService* statService,
                    QorAzureStorage::Sleeper sleeper = nullptr);
  ~FilePageBlobBased() override;

  uint64_t GetSize() override;
  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, QorMisc::Filesystem::FileIoOrigin origin) override;
  void Write(uint64_t offset, uint64_t length, const void* source, QorMisc::Filesystem::FileIoOrigin origin) override;
  bool SupportsUnalignedIo() const override { return false; }
  uint64_t AlignSize(uint64_t size) const override { return (size + PageSize - 1) / PageSize * PageSize; }
  QorMisc::Filesystem::FileStorageType GetStorageType() const override {
    return QorMisc::Filesystem::FileStorageType::PageBlob;
  }
  void Flush() override {}
  void Close() override {}
  // Shrinking zeroes the cut part of the last page, so bytes a later growth
  // brings back read as zeros.
  void Resize(uint64_t newSize) override;
  std::time_t GetLastWriteTime() override;
  // "<container>/<blob name>".
  std::string GetPath() const override { return name_; }
  // InvalidOperationException (7) "Not supported".
  uint64_t GetFileId() override;
  bool IsModified() const override { return modified_; }
  // Empties a target that holds bytes, resizes it to this file's length,
  // then copies the written pages (cut at that length) through the target's
  // Write, so pages never written read as zeros there too.
  void CopyTo(QorMisc::Filesystem::IFile& target) override;

  // Deletes the blob (used by the factory's rename).
  void Delete();
  uint64_t BlobSize();

  // The "size" entry's value; 0 when absent or not a number.
  static uint64_t ReadLogicalSize(const std::map<std::string, std::string>& metadata);
  // The file's length: the "size" entry, cut to the blob's length.
  static uint64_t LogicalSize(const QorAzureStorage::BlobProperties& properties);

 private:
  void ExecuteWithCloudPageBlob(const std::function<void(IPageBlobReference&)>& action);
  void Convert(const std::function<void()>& action, const char* function);
  // Uploads whole pages; a file that grows past `logicalEnd` (the end of the
  // caller's bytes) stores that length first.
  void WriteAlignedInternal(uint64_t offset, uint64_t length, const uint8_t* buffer, uint64_t logicalEnd,
                            IPageBlobReference& blob);
  // Under sizeMutex_: stores the logical length when it exceeds the saved one.
  void SaveLogicalSizeLocked(IPageBlobReference& blob);
  // Under sizeMutex_: cuts a blob whose pages are stale to nothing, before
  // the file first grows over them.
  void DropStalePagesLocked(IPageBlobReference& blob);
  void DownloadPage(IPageBlobReference& blob, uint64_t offset, uint8_t* target);
  void AddStats(const std::function<void(QorDataStructs::WriteSessionStats&)>& update);

  QorMisc::BlockingCollection<std::shared_ptr<IPageBlobReference>> pool_{PoolSize};
  QorMisc::Filesystem::WriteSessionId sessionId_;
  QorMisc::IStatService* statService_;
  QorAzureStorage::Sleeper sleeper_;
  std::string name_;
  std::map<std::string, std::string> metadata_;  // guarded by sizeMutex_
  PageRangeLockTable pageLocks_;
  std::mutex sizeMutex_;
  uint64_t logicalSize_ = 0;  // guarded by sizeMutex_
  uint64_t savedSize_ = 0;    // guarded by sizeMutex_
  uint64_t blobSize_ = 0;     // guarded by sizeMutex_
  // Opened empty on a blob that holds pages: a first write cut short between
  // its pages and its length left them. Guarded by sizeMutex_.
  bool stalePages_ = false;
  std::atomic<bool> modified_{false};
};

}  // namespace QorAzure::Filesystem
