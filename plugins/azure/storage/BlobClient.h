#pragma once
// Containers, block blobs and page blobs of one storage account, over the
// REST interface. Names are any text: they are percent-encoded per path
// segment, and an empty, "." or ".." segment is refused before anything is
// sent (StorageArgumentException).
//
// Every operation is one request (listings follow their continuation
// markers) and waits for its answer. An answer the operation does not accept
// throws StorageException carrying the HTTP status, the service's error code
// and the first line of its message; a request without an answer throws it
// with the transport failure. Callers decide on HttpStatus, never on texts.
//
// Thread-safe: an object holds only shared, read-only state, so one object
// serves any number of threads.

#include "plugins/azure/storage/HttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/StorageRequestSender.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace QorAzureStorage {

enum class BlockListFilter { Committed, Uncommitted, All };

// Where a block of a new block list is looked for.
enum class BlockMode { Committed, Uncommitted, Latest };

struct BlockListItem {
  std::string Id;  // Base64 text, as given to PutBlock
  BlockMode Mode = BlockMode::Latest;
};

struct BlockInfo {
  std::string Id;
  uint64_t Size = 0;
  bool Committed = false;
};

struct BlobProperties {
  uint64_t Size = 0;
  std::time_t LastModified = 0;  // seconds since 1970-01-01 UTC
  std::string BlobType;          // "BlockBlob", "PageBlob", ...
  // The blob's metadata: names lower-cased, values as stored.
  std::map<std::string, std::string> Metadata;
  // State of the last copy onto this blob ("pending", "success", "aborted",
  // "failed"); empty when the blob was never a copy target.
  std::string CopyStatus;
};

// Inclusive byte range of a page blob that holds written pages.
struct PageRange {
  uint64_t First = 0;
  uint64_t Last = 0;
  bool operator==(const PageRange&) const = default;
};

// One blob of a container listing.
struct BlobItem {
  std::string Name;
  uint64_t Size = 0;
};

class BlobClient {
 public:
  static constexpr uint64_t PageSize = 512;

  BlobClient(std::shared_ptr<const StorageAccount> account, std::shared_ptr<IHttpTransport> transport);

  // True when made, false when it existed already (409 ContainerAlreadyExists,
  // or a 409 without an error code); a 409 of another code (a container being
  // deleted) throws StorageException like any other failure.
  bool CreateContainer(const std::string& container) const;
  // True when deleted, false when it did not exist (404).
  bool DeleteContainer(const std::string& container) const;
  // Names of the container's blobs that start with `prefix`, in name order.
  // A listing that names a blob outside the prefix, or whose next page is
  // the one just read, throws StorageException (TransportFailure::Other), as
  // does any answer whose document is not the kind asked for.
  std::vector<std::string> ListBlobs(const std::string& container, const std::string& prefix = {}) const;
  // Every blob of the container with the length the listing reports, so
  // sizes need no request per blob. A listing without a readable length
  // throws StorageException.
  std::vector<BlobItem> ListBlobItems(const std::string& container) const;

  // Stores an uncommitted block. `contentMd5` (Base64) is sent when not empty.
  void PutBlock(const std::string& container, const std::string& blob, const std::string& blockId,
                std::span<const uint8_t> bytes, const std::string& contentMd5 = {}) const;
  // Commits the list as the blob's content (creating the blob). An id not
  // found as the mode says is refused by the service (400).
  void PutBlockList(const std::string& container, const std::string& blob,
                    const std::vector<BlockListItem>& blocks) const;
  // Committed blocks first, in list order, then uncommitted ones, as asked.
  std::vector<BlockInfo> GetBlockList(const std::string& container, const std::string& blob,
                                      BlockListFilter filter) const;

  // HEAD of the blob; 404 throws like any other status.
  BlobProperties GetProperties(const std::string& container, const std::string& blob) const;
  // False on 404 (blob or container missing); other failures throw.
  bool Exists(const std::string& container, const std::string& blob) const;
  // Reads target.size() bytes from `offset` straight into `target`. A 206
  // must name that range in its Content-Range, a 200 (the whole blob) answers
  // only a read from offset 0, and an answer of another length is a failure
  // too (StorageException of TransportFailure::Other). Returns the bytes read
  // (always target.size()).
  uint64_t DownloadRange(const std::string& container, const std::string& blob, uint64_t offset,
                         std::span<uint8_t> target) const;
  // The whole blob.
  std::vector<uint8_t> Download(const std::string& container, const std::string& blob) const;
  // Deletes the blob with its snapshots. False when it did not exist (404).
  bool DeleteBlob(const std::string& container, const std::string& blob) const;

  // A page blob of `size` bytes (a multiple of PageSize), all zero; an
  // existing blob of that name is replaced.
  void CreatePageBlob(const std::string& container, const std::string& blob, uint64_t size) const;
  // Writes whole pages at `offset`; offset and length must be multiples of
  // PageSize (else StorageArgumentException, nothing sent). Pages past the
  // blob's end are refused by the service (416).
  void PutPages(const std::string& container, const std::string& blob, uint64_t offset,
                std::span<const uint8_t> bytes) const;
  // Like CreatePageBlob, but only when no blob of that name exists (a
  // conditional request, so two creators never wipe each other's data).
  // True when made, false when one existed (409 BlobAlreadyExists, or a 409
  // without an error code); a 409 of another code throws, as CreateContainer.
  // `metadata` (checked as SetMetadata's) is the made blob's first metadata.
  bool CreatePageBlobIfNotExists(const std::string& container, const std::string& blob, uint64_t size,
                                 const std::map<std::string, std::string>& metadata = {}) const;
  void ResizePageBlob(const std::string& container, const std::string& blob, uint64_t size) const;
  std::vector<PageRange> GetPageRanges(const std::string& container, const std::string& blob) const;

  // Replaces the blob's whole metadata. Names must be identifiers (a letter
  // or "_", then letters, digits or "_") and values printable ASCII, else
  // StorageArgumentException and nothing is sent.
  void SetMetadata(const std::string& container, const std::string& blob,
                   const std::map<std::string, std::string>& metadata) const;
  // Starts a copy of a blob of the same account onto `targetBlob` (replacing
  // it) and returns the copy's state as the service answered it ("success"
  // or "pending"); GetProperties(...).CopyStatus follows it afterwards.
  std::string StartCopy(const std::string& container, const std::string& sourceBlob,
                        const std::string& targetBlob) const;

 private:
  std::string Path(const std::string& container, const std::string& blob) const;

  StorageRequestSender sender_;
};

}  // namespace QorAzureStorage
