#pragma once
// One page blob as the page-blob files reach it. A reference holds nothing
// that must outlive a call, converts nothing (every StorageException and
// StorageArgumentException passes to the caller, which runs the call inside
// FileFactoryPageBlobBased::ExecuteWithAzureErrorConversion), and allows
// independent calls from several threads at once.

#include "plugins/azure/storage/BlobClient.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace QorAzure::Filesystem {

class IPageBlobReference {
 public:
  virtual ~IPageBlobReference() = default;
  virtual const std::string& GetContainerName() const = 0;
  // The blob's full name inside its container ("a1/17-5").
  virtual const std::string& GetName() const = 0;
  virtual bool Exists() = 0;
  // Size, metadata, last-modified time and copy state; a missing blob throws
  // (404).
  virtual QorAzureStorage::BlobProperties DownloadAttributes() = 0;
  // Makes an empty page blob with `metadata` unless one exists; true when
  // it made one.
  virtual bool CreateIfNotExists(const std::map<std::string, std::string>& metadata) = 0;
  // Fills all of `target` from `offset`.
  virtual void DownloadRange(uint64_t offset, std::span<uint8_t> target) = 0;
  // Whole pages at a page-aligned offset, inside the blob's length.
  virtual void UploadPages(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // A multiple of the page size.
  virtual void Resize(uint64_t size) = 0;
  // Replaces the blob's whole metadata.
  virtual void UploadMetadata(const std::map<std::string, std::string>& metadata) = 0;
  // False when there was nothing to delete.
  virtual bool DeleteIfExists() = 0;
  // The ranges that hold written pages, in order.
  virtual std::vector<QorAzureStorage::PageRange> DownloadPageRanges() = 0;
};

}  // namespace QorAzure::Filesystem
