#pragma once
// One block blob as the blob datastores reach it. A reference can be thrown
// away and made again after a transient failure (DatastoreBase does so on
// every retry), so it holds nothing that must outlive it.
//
// A reference converts nothing: every failure of the storage client
// (StorageException, StorageArgumentException) passes to the caller, which
// runs the call inside DatastoreBase::ExecuteWithAzureErrorConversion.
// Implementations allow independent calls from several threads at once
// (parallel block uploads); replacing a reference in use is its owner's
// business.

#include "plugins/azure/storage/BlobClient.h"

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

namespace QorAzure {

class IBlobReference {
 public:
  virtual ~IBlobReference() = default;

  virtual const std::string& GetName() const = 0;
  virtual bool Exists() = 0;
  virtual std::vector<QorAzureStorage::BlockInfo> DownloadBlockList(QorAzureStorage::BlockListFilter filter) = 0;
  // Committed blocks only.
  virtual std::vector<QorAzureStorage::BlockInfo> DownloadBlockList() = 0;
  virtual void UploadBlockList(const std::vector<QorAzureStorage::BlockListItem>& blocks) = 0;
  // Returns once the block is stored. An empty `contentMd5` sends no checksum.
  virtual void UploadBlock(const std::string& blockId, std::span<const uint8_t> bytes,
                           const std::string& contentMd5) = 0;
  // Fills all of `target` from `offset`.
  virtual void DownloadRange(uint64_t offset, std::span<uint8_t> target) = 0;
  // Deletes the blob (snapshots too). A missing blob fails (404).
  virtual void Delete() = 0;
  virtual uint64_t GetSize() = 0;
  // Seconds since 1970-01-01 UTC.
  virtual std::time_t GetLastModified() = 0;
};

}  // namespace QorAzure
