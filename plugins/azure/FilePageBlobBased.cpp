#include "plugins/azure/FilePageBlobBased.h"

#include "plugins/azure/FileFactoryPageBlobBased.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IWriteSessionStatService.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace QorAzure::Filesystem {

using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::FileIoOrigin;

namespace {

uint64_t AlignUp(uint64_t value) {
  return (value + FilePageBlobBased::PageSize - 1) / FilePageBlobBased::PageSize * FilePageBlobBased::PageSize;
}

const char* ExistsText(IPageBlobReference& blob) {
  try {
    return blob.Exists() ? "does" : "does not";
  } catch (...) {
    return "may or may not";
  }
}

}  // namespace

FilePageBlobBased::FilePageBlobBased(std::vector<std::shared_ptr<IPageBlobReference>> references,
                                     const QorMisc::Filesystem::WriteSessionId& sessionId,
                                     QorMisc::IStatService* statService, QorAzureStorage::Sleeper sleeper)
    : sessionId_(sessionId), statService_(statService), sleeper_(std::move(sleeper)) {
  QOR_ASSERT(!references.empty());
  for (auto& reference : references) pool_.Add(reference);
  uint64_t storedSize = 0;
  ExecuteWithCloudPageBlob([&](IPageBlobReference& blob) {
    const QorAzureStorage::BlobProperties properties = blob.DownloadAttributes();
    std::lock_guard lock(sizeMutex_);
    name_ = blob.GetContainerName() + "/" + blob.GetName();
    blobSize_ = properties.Size;
    metadata_ = properties.Metadata;
    metadata_.erase(CreatorMetadataName);
    storedSize = ReadLogicalSize(metadata_);
    logicalSize_ = LogicalSize(properties);
    savedSize_ = logicalSize_;
    stalePages_ = logicalSize_ == 0 && blobSize_ != 0;
  });
  if (blobSize_ != AlignUp(storedSize)) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "File %s size %llu does not match blob size %llu", name_,
            storedSize, blobSize_);
  }
  AddStats([](QorDataStructs::WriteSessionStats& stats) { stats.PluginCounter30 += 1; });
}

FilePageBlobBased::~FilePageBlobBased() = default;

uint64_t FilePageBlobBased::ReadLogicalSize(const std::map<std::string, std::string>& metadata) {
  const auto found = metadata.find("size");
  if (found == metadata.end()) return 0;
  return std::strtoull(found->second.c_str(), nullptr, 0);
}

uint64_t FilePageBlobBased::LogicalSize(const QorAzureStorage::BlobProperties& properties) {
  // Bytes past the blob cannot be read: a larger entry (a shrink cut short
  // between the blob's cut and the save of its length, or a damaged entry)
  // would have readers size their buffers for bytes that are not there.
  return std::min(ReadLogicalSize(properties.Metadata), properties.Size);
}

void FilePageBlobBased::ExecuteWithCloudPageBlob(const std::function<void(IPageBlobReference&)>& action) {
  std::shared_ptr<IPageBlobReference> blob;
  pool_.Take(blob);
  try {
    action(*blob);
  } catch (...) {
    pool_.Add(blob);
    throw;
  }
  pool_.Add(blob);
}

void FilePageBlobBased::Convert(const std::function<void()>& action, const char* function) {
  FileFactoryPageBlobBased::ExecuteWithAzureErrorConversion(action, name_, function, sleeper_);
}

void FilePageBlobBased::AddStats(const std::function<void(QorDataStructs::WriteSessionStats&)>& update) {
  if (statService_ == nullptr || statService_->GetWriteSessionStatService() == nullptr) return;
  statService_->GetWriteSessionStatService()->UpdateWriteSessionStats(sessionId_, update);
}

uint64_t FilePageBlobBased::GetSize() {
  std::lock_guard lock(sizeMutex_);
  return logicalSize_;
}

uint64_t FilePageBlobBased::BlobSize() {
  std::lock_guard lock(sizeMutex_);
  return blobSize_;
}

uint64_t FilePageBlobBased::GetFileId() { throw QorMisc::InvalidOperationException("Not supported"); }

void FilePageBlobBased::DownloadPage(IPageBlobReference& blob, uint64_t offset, uint8_t* target) {
  try {
    blob.DownloadRange(offset, std::span<uint8_t>(target, PageSize));
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e,
                      "_cloudPageBlob->download_range_to_stream failed. Offset %llu, length %llu, blob size %llu. "
                      "Name %s. Blob %s exist",
                      offset, PageSize, BlobSize(), name_, ExistsText(blob));
    throw;
  }
}

uint64_t FilePageBlobBased::Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) {
  QOR_ASSERT(origin == QorMisc::Filesystem::FileIoOrigin::Start &&
             "Only FileIoOrigin::Start is supported by page blob based files");
  if (length == 0) return 0;
  PageRangeLock pages(pageLocks_, PageRangeLockTable::PagesOf(offset, length), PageRangeLockTable::Mode::Shared);
  Convert(
      [&] {
        ExecuteWithCloudPageBlob([&](IPageBlobReference& blob) {
          try {
            blob.DownloadRange(offset, std::span<uint8_t>(static_cast<uint8_t*>(buffer), length));
          } catch (const std::exception& e) {
            QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e,
                              "_cloudPageBlob->download_range_to_stream failed. Offset %llu, length %llu, blob size "
                              "%llu. Name %s. Blob %s exist",
                              offset, length, BlobSize(), name_, ExistsText(blob));
            throw;
          }
        });
      },
      "download_range_to_stream");
  AddStats([length](QorDataStructs::WriteSessionStats& stats) {
    stats.PluginCounter31 += 1;
    stats.PluginCounter15 += length;
  });
  return length;
}

void FilePageBlobBased::Write(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin) {
  QOR_ASSERT(origin == QorMisc::Filesystem::FileIoOrigin::Start &&
             "Only FileIoOrigin::Start is supported by page blob based files");
  if (length == 0) return;
  PageRangeLock pages(pageLocks_, PageRangeLockTable::PagesOf(offset, length), PageRangeLockTable::Mode::Exclusive);
  const auto* bytes = static_cast<const uint8_t*>(source);
  Convert(
      [&] {
        ExecuteWithCloudPageBlob([&](IPageBlobReference& blob) {
          if (offset % PageSize == 0 && length % PageSize == 0) {
            WriteAlignedInternal(offset, length, bytes, offset + length, blob);
          } else {
            const uint64_t first = offset / PageSize;
            const uint64_t count = PageRangeLockTable::PagesOf(offset, length).PageCount;
            uint64_t stored = 0;
            {
              std::lock_guard lock(sizeMutex_);
              // Stale pages are no part of the file: they read as zeros.
              if (!stalePages_) stored = AlignUp(blobSize_);
            }
            std::vector<uint8_t> buffer(count * PageSize, 0);
            bool headRead = false;
            if (offset % PageSize != 0 && first * PageSize < stored) {
              DownloadPage(blob, first * PageSize, buffer.data());
              headRead = true;
            }
            const uint64_t last = first + count - 1;
            if ((offset + length) % PageSize != 0 && !(count == 1 && headRead) && last * PageSize < stored) {
              DownloadPage(blob, last * PageSize, buffer.data() + (count - 1) * PageSize);
            }
            std::memcpy(buffer.data() + offset % PageSize, bytes, length);
            WriteAlignedInternal(first * PageSize, buffer.size(), buffer.data(), offset + length, blob);
            AddStats([size = buffer.size()](QorDataStructs::WriteSessionStats& stats) {
              stats.PluginCounter31 += 1;
              stats.PluginCounter15 += size;
            });
          }
        });
        modified_ = true;
      },
      "download_range_to_stream,upload_pages");
}

void FilePageBlobBased::SaveLogicalSizeLocked(IPageBlobReference& blob) {
  if (logicalSize_ <= savedSize_) return;
  auto metadata = metadata_;
  metadata["size"] = std::to_string(logicalSize_);
  blob.UploadMetadata(metadata);
  metadata_ = std::move(metadata);
  savedSize_ = logicalSize_;
}

void FilePageBlobBased::DropStalePagesLocked(IPageBlobReference& blob) {
  if (!stalePages_) return;
  blob.Resize(0);
  blobSize_ = 0;
  stalePages_ = false;
}

void FilePageBlobBased::WriteAlignedInternal(uint64_t offset, uint64_t length, const uint8_t* buffer,
                                             uint64_t logicalEnd, IPageBlobReference& blob) {
  constexpr uint64_t sPageBlobPageSize = PageSize;
  QOR_ASSERT((offset % sPageBlobPageSize) == 0 && "offset % sPageBlobPageSize == 0");
  QOR_ASSERT((length % sPageBlobPageSize) == 0 && "offset % sPageBlobPageSize == 0");
  bool fillsEmptyFile = false;
  {
    std::lock_guard lock(sizeMutex_);
    DropStalePagesLocked(blob);
    if (offset + length > AlignUp(blobSize_)) {
      try {
        blob.Resize(offset + length);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e,
                          "blob.resize failed. Blob size %llu, new size %llu. Name %s. Blob %s exist", blobSize_,
                          offset + length, name_, ExistsText(blob));
        throw;
      }
      blobSize_ = offset + length;
    }
    // The new length is stored before the pages. A reader goes as far as
    // "size" says, and a file rewritten from its start (a ref-count log)
    // keeps the count of what follows in its first page: pages that landed
    // beyond a length that did not would make that count point past the
    // end, and the whole file unreadable. The other way round, a write cut
    // short leaves only zeros, fresh from the resize, past the old end.
    // An empty file has no count yet: there, a length stored first would
    // make a write cut short leave a file of zeros, whose first page is no
    // header at all, so its length follows its pages, and a write cut short
    // leaves it empty.
    fillsEmptyFile = logicalSize_ == 0;
    if (!fillsEmptyFile) {
      logicalSize_ = std::max(logicalSize_, logicalEnd);
      SaveLogicalSizeLocked(blob);
    }
  }
  // Last piece first, for the same reason: the first page, with such a
  // count, lands only once every page after it is there.
  const uint64_t pieces = (length + MaxUpload - 1) / MaxUpload;
  for (uint64_t index = pieces; index-- > 0;) {
    const uint64_t position = index * MaxUpload;
    const uint64_t piece = std::min(MaxUpload, length - position);
    try {
      blob.UploadPages(offset + position, std::span<const uint8_t>(buffer + position, piece));
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e,
                        "_cloudPageBlob->upload_pages failed. Offset %llu, length %llu, blob size %llu. Name %s. "
                        "Blob %s exist",
                        offset + position, piece, BlobSize(), name_, ExistsText(blob));
      throw;
    }
  }
  if (fillsEmptyFile) {
    std::lock_guard lock(sizeMutex_);
    logicalSize_ = std::max(logicalSize_, logicalEnd);
    SaveLogicalSizeLocked(blob);
  }
  AddStats([pieces](QorDataStructs::WriteSessionStats& stats) { stats.PluginCounter33 += pieces; });
}

void FilePageBlobBased::Resize(uint64_t newSize) {
  const uint64_t aligned = AlignUp(newSize);
  Convert(
      [&] {
        ExecuteWithCloudPageBlob([&](IPageBlobReference& blob) {
          std::lock_guard lock(sizeMutex_);
          try {
            DropStalePagesLocked(blob);
            blob.Resize(aligned);
          } catch (const std::exception& e) {
            QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e,
                              "_cloudPageBlob->resize failed. Blob size %llu, new size %llu. Name %s. Blob %s exist",
                              blobSize_, aligned, name_, ExistsText(blob));
            throw;
          }
          blobSize_ = aligned;
          // The cut part of the last page is zeroed, so that a later growth
          // brings back zeros and not the old bytes.
          if (newSize < logicalSize_ && newSize % PageSize != 0) {
            std::vector<uint8_t> page(PageSize, 0);
            const uint64_t pageOffset = aligned - PageSize;
            blob.DownloadRange(pageOffset, page);
            std::fill(page.begin() + static_cast<std::ptrdiff_t>(newSize % PageSize), page.end(), 0);
            blob.UploadPages(pageOffset, page);
          }
          logicalSize_ = newSize;
          auto metadata = metadata_;
          metadata["size"] = std::to_string(logicalSize_);
          blob.UploadMetadata(metadata);
          metadata_ = std::move(metadata);
          savedSize_ = logicalSize_;
        });
        modified_ = true;
      },
      "resize");
  AddStats([](QorDataStructs::WriteSessionStats& stats) { stats.PluginCounter32 += 1; });
}

std::time_t FilePageBlobBased::GetLastWriteTime() {
  std::time_t time = 0;
  Convert([&] { ExecuteWithCloudPageBlob([&](IPageBlobReference& blob) { time = blob.DownloadAttributes().LastModified; }); },
          "");
  return time;
}

void FilePageBlobBased::Delete() {
  Convert([&] { ExecuteWithCloudPageBlob([](IPageBlobReference& blob) { blob.DeleteIfExists(); }); },
          "delete_blob_if_exists");
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Blob %s has been deleted", name_);
  AddStats([](QorDataStructs::WriteSessionStats& stats) { stats.PluginCounter29 += 1; });
}

void FilePageBlobBased::CopyTo(QorMisc::Filesystem::IFile& target) {
  const uint64_t size = GetSize();
  // Only the written pages are copied below; pages never written read as
  // zeros here, and must not keep what the target held there before.
  if (target.GetSize() != 0) target.Resize(0);
  target.Resize(size);
  std::vector<QorAzureStorage::PageRange> ranges;
  Convert([&] { ExecuteWithCloudPageBlob([&](IPageBlobReference& blob) { ranges = blob.DownloadPageRanges(); }); },
          "CopyTo");
  std::vector<uint8_t> buffer;
  for (const auto& range : ranges) {
    // Pages past the logical length would make the target longer than this file.
    const uint64_t end = std::min(range.Last + 1, size);
    for (uint64_t position = range.First; position < end;) {
      const uint64_t piece = std::min(MaxUpload, end - position);
      buffer.assign(piece, 0);
      Read(position, piece, buffer.data(), FileIoOrigin::Start);
      target.Write(position, piece, buffer.data(), FileIoOrigin::Start);
      position += piece;
    }
  }
}

}  // namespace QorAzure::Filesystem
