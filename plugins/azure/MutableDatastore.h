#pragma once
// A committed cloud datastore opened for change (compaction, reference
// counting, validation). Every change uploads the blocks it needs under new
// ids and commits a whole new block list in one request, so readers see the
// old datastore or the new one, never a mix; blocks of a change that failed
// before its commit stay uncommitted and are discarded by the service.
//
//   - UpdateMetadata uploads the packed metadata as new blocks and lists them
//     before the unchanged data blocks.
//   - EraseRecords drops the listed records whose reference count is below 1
//     (an id listed twice counts once): a data block they cover wholly is
//     dropped without a download, one they cover in part is downloaded, cut
//     and uploaded anew; the other blocks are listed unchanged. The remaining
//     records are packed from offset 0 in index order.
//   - MarkCorruptedRecords sets the corrupted flag of the listed records
//     (unknown ids: warning "Record <id> does not exist in DS <ds>") and
//     rewrites the metadata even when none was found.
//   - MakeZombie stores the zombie flag and code in the header.
//   - Delete removes the blob, counting BlobDeletes (21) and the freed bytes
//     (BytesFreed); it is not retried (nor is GetSize), and a storage failure
//     of either is AzureDatastoreException 58, also for a blob that is gone.
// New block ids continue after the largest block number of the list.
//
// Failures: an uncommitted block in the committed list, metadata blocks
// that do not add up to the metadata size, or a block id that is not 8
// bytes of Base64 are assertion failures; a record that reaches past the
// last data block is DatastoreException 57; header and footer checks and
// cloud errors as ProtectedDatastore. Nothing is changed by a failure before
// the block-list commit.
//
// Thread safety: one changing call at a time (callers hold the datastore's
// write lock); reads as ProtectedDatastore.

#include "plugins/azure/ProtectedDatastore.h"
#include "plugins/azure/storage/BlobClient.h"
#include "server/datastores/interfaces/IMutableDatastore.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorAzure {

template <typename Raw>
class MutableDatastore final : public ProtectedDatastore<Raw, QorCore::IMutableDatastore> {
  using Base = ProtectedDatastore<Raw, QorCore::IMutableDatastore>;

 public:
  using Base::Base;

  // IMutableDatastore
  void UpdateMetadata(const QorDataStructs::DatastoreMetadata& metadata) override;
  std::shared_ptr<QorDataStructs::DatastoreMetadata> EraseRecords(
      const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  void Delete() override;
  void MarkCorruptedRecords(const std::vector<QorDataStructs::QorRecordId>& recordIds) override;
  // The blob's size; the storage error is not converted.
  uint64_t GetSize() override;

  // IMutableDatastoreBase: the listed entries of `source` replace the stored
  // ones and the metadata is rewritten.
  void UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                             const QorDataStructs::DatastoreMetadata& source) override;
  std::shared_ptr<QorDataStructs::DatastoreMetadata> GetMetadata() override { return this->ReadFullMetadata(); }
  void MakeZombie(uint64_t errorCode) override;

 private:
  // The committed block list (BlockListDownloads, counter 19).
  std::vector<QorAzureStorage::BlockInfo> GetBlobBlocks();
  // Index of the first data block: the metadata blocks add up to exactly
  // `metadataSize`.
  static size_t FindFirstDataBlock(const std::vector<QorAzureStorage::BlockInfo>& blocks, uint64_t metadataSize);
  static uint64_t FindNextBlockNumber(const std::vector<QorAzureStorage::BlockInfo>& blocks);
  // Uploads `metadata` as new blocks numbered from `nextNumber` (advanced)
  // and returns their ids; `metadata` gets the packed header and footer.
  std::vector<std::string> UploadMetadata(QorDataStructs::DatastoreMetadata& metadata, uint64_t& nextNumber);
  void CommitBlockList(const std::vector<QorAzureStorage::BlockListItem>& list, const char* action);
};

extern template class MutableDatastore<QorDataStructs::QorRecordRawMetadata>;
extern template class MutableDatastore<QorDataStructs::QorUglyRecordRawMetadata>;

}  // namespace QorAzure
