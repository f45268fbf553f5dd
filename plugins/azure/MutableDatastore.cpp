#include "plugins/azure/MutableDatastore.h"

#include "platform/crash/CrashPoints.h"
#include "plugins/azure/AzureDatastoreException.h"
#include "plugins/azure/BlockId.h"
#include "plugins/azure/CloudCrashPoints.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

namespace QorAzure {

using QorAzureStorage::BlockInfo;
using QorAzureStorage::BlockListItem;
using QorAzureStorage::BlockMode;
using QorDataStructs::DatastoreFooter;
using QorDataStructs::DatastoreHeader;
using QorDataStructs::DatastoreMetadata;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

constexpr uint64_t MaxDataRegionSize = std::numeric_limits<uint32_t>::max();

void LogMutable(LogSeverity severity, const char* function, const std::string& text) {
  if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr && logger->IsEnabled(severity)) {
    logger->Write(LogService::Unspecified, function, severity, text);
  }
}

// Erased bytes of one data block, as merged [begin, end) ranges inside it.
// Deleting the blob and asking its size run once, without the retry
// wrapper (a retried delete would find the blob gone); a failure of the
// storage still reaches the caller as one (58), never as a standard-library
// error.
template <typename Call>
auto MutableDatastoreOnce(uint64_t datastoreId, const char* actionText, Call&& call) {
  try {
    return call();
  } catch (const QorAzureStorage::StorageException& e) {
    const std::string message =
        QorMisc::FormatString("Azure storage error occurred. HTTP status code: %d, Extended error message %s, code %s",
                              e.HttpStatus(), e.ErrorMessage(), e.ErrorCode());
    LogMutable(LogSeverity::Error, "QorAzure::MutableDatastore", message);
    throw AzureDatastoreException(message, e, datastoreId, actionText);
  }
}

struct BlockCuts {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t Bytes() const {
    uint64_t sum = 0;
    for (const auto& [begin, end] : ranges) sum += end - begin;
    return sum;
  }
  void Merge() {
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& range : ranges) {
      if (!merged.empty() && range.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, range.second);
      } else {
        merged.push_back(range);
      }
    }
    ranges = std::move(merged);
  }
};

// The bytes of `block` no cut covers, in order.
std::vector<uint8_t> BuildCompactedBlock(const std::vector<uint8_t>& block, const BlockCuts& cuts) {
  std::vector<uint8_t> kept;
  kept.reserve(block.size() - cuts.Bytes());
  uint64_t at = 0;
  for (const auto& [begin, end] : cuts.ranges) {
    kept.insert(kept.end(), block.begin() + static_cast<std::ptrdiff_t>(at),
                block.begin() + static_cast<std::ptrdiff_t>(begin));
    at = end;
  }
  kept.insert(kept.end(), block.begin() + static_cast<std::ptrdiff_t>(at), block.end());
  return kept;
}

}  // namespace

template <typename Raw>
std::vector<BlockInfo> MutableDatastore<Raw>::GetBlobBlocks() {
  this->CountSession([](QorDataStructs::WriteSessionStats& stats) { stats.PluginCounter19 += 1; });
  std::vector<BlockInfo> blocks;
  this->ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { blocks = blob.DownloadBlockList(); },
                                        this->GetDatastoreId().ToUInt64(),
                                        "MutableDatastore:GetBlobBlocks:download_block_list");
  // The service lists committed blocks only; a list that says otherwise is
  // not one a rewrite may build on.
  if (!std::all_of(blocks.begin(), blocks.end(), [](const BlockInfo& block) { return block.Committed; })) {
    QorMisc::FailAssertion(
        "QorAzure::MutableDatastore::GetBlobBlocks",
        "std::all_of(blocks.begin(), blocks.end(), [](const azure::storage::block_list_item& block) { return "
        "block.mode() == azure::storage::block_list_item::committed; })");
  }
  return blocks;
}

template <typename Raw>
size_t MutableDatastore<Raw>::FindFirstDataBlock(const std::vector<BlockInfo>& blocks, uint64_t metadataSize) {
  uint64_t blocksSize = 0;
  size_t firstDataBlockNumber = 0;
  while (firstDataBlockNumber < blocks.size() && blocksSize < metadataSize) {
    blocksSize += blocks[firstDataBlockNumber++].Size;
  }
  QOR_ASSERT(metadataSize == blocksSize);
  QOR_ASSERT(firstDataBlockNumber >= 1);
  return firstDataBlockNumber;
}

template <typename Raw>
uint64_t MutableDatastore<Raw>::FindNextBlockNumber(const std::vector<BlockInfo>& blocks) {
  uint64_t largest = 0;
  for (const BlockInfo& block : blocks) {
    const std::optional<uint64_t> number = BlockNumberFromId(block.Id);
    if (!number.has_value()) {
      QorMisc::FailAssertion("QorAzure::MutableDatastore::FindNextBlockId", "blockChars.size() == sizeof(uint64_t)");
    }
    largest = std::max<uint64_t>(largest, *number & 0xFFFFFFFFull);
  }
  return largest + 1;
}

template <typename Raw>
std::vector<std::string> MutableDatastore<Raw>::UploadMetadata(DatastoreMetadata& metadata, uint64_t& nextNumber) {
  std::vector<std::string> ids;
  uint64_t size = 0;
  std::vector<uint8_t> packed;
  std::array<uint8_t, DatastoreHeader::Size> header{};
  std::array<uint8_t, DatastoreFooter::Size> footer{};
  this->UploadMetadataBlock(ids, size, packed, header, footer, [&nextNumber] { return nextNumber++; }, &metadata);
  metadata.Header = DatastoreHeader::ReadFrom(header.data());
  metadata.Footer = DatastoreFooter::ReadFrom(footer.data());
  return ids;
}

template <typename Raw>
void MutableDatastore<Raw>::CommitBlockList(const std::vector<BlockListItem>& list, const char* action) {
  this->ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { blob.UploadBlockList(list); },
                                        this->GetDatastoreId().ToUInt64(), action);
}

template <typename Raw>
void MutableDatastore<Raw>::UpdateMetadata(const DatastoreMetadata& metadata) {
  const std::vector<BlockInfo> blocks = GetBlobBlocks();
  const uint64_t metadataSize = this->GetMetadataSize();
  const size_t firstData = FindFirstDataBlock(blocks, metadataSize);
  uint64_t nextNumber = FindNextBlockNumber(blocks);
  QOR_CRASH_POINT(CrashPoints::UpdateBeforeMetadataUpload);
  DatastoreMetadata rewritten = metadata;
  rewritten.DatastoreId = this->GetDatastoreId();
  const std::vector<std::string> ids = UploadMetadata(rewritten, nextNumber);
  std::vector<BlockListItem> list;
  for (const std::string& id : ids) list.push_back({id, BlockMode::Latest});
  for (size_t i = firstData; i < blocks.size(); ++i) list.push_back({blocks[i].Id, BlockMode::Committed});
  this->CountSession([](QorDataStructs::WriteSessionStats& stats) { stats.PluginCounter17 += 1; });
  QOR_CRASH_POINT(CrashPoints::UpdateBeforeBlockListCommit);
  CommitBlockList(list, "MutableDatastore:UpdateMetadata:upload_block_list");
  QOR_CRASH_POINT(CrashPoints::UpdateAfterBlockListCommit);
  this->ReplaceHeaderFooter(rewritten.Header, rewritten.Footer);
  QOR_CRASH_POINT(CrashPoints::UpdateAfterHeaderReplaced);
}

template <typename Raw>
std::shared_ptr<DatastoreMetadata> MutableDatastore<Raw>::EraseRecords(const std::vector<QorRecordId>& recordIds) {
  std::shared_ptr<DatastoreMetadata> metadata = this->ReadFullMetadata();
  const uint64_t datastoreId = this->GetDatastoreId().ToUInt64();
  if constexpr (!Base::IsNormal) {
    // An ugly datastore holds no record (ReadFullMetadata refuses one).
    LogMutable(LogSeverity::Warning, "QorAzure::MutableDatastore::EraseRecords",
               QorMisc::FormatString("No records to erase have been found in datastore %llu",
                                     static_cast<unsigned long long>(datastoreId)));
    return metadata;
  } else {
    // An id listed twice names one record: it is erased once.
    std::set<uint16_t> erased;
    for (const QorRecordId& id : recordIds) {
      const uint16_t index = id.GetRecordIndex();
      if (index == 0 || !metadata->RecordsStored.IsPresent(index)) continue;
      if (metadata->RecordsStored.At(index).template Get<Raw>().RefCount < 1) erased.insert(index);
    }
    if (erased.empty()) {
      LogMutable(LogSeverity::Warning, "QorAzure::MutableDatastore::EraseRecords",
                 QorMisc::FormatString("No records to erase have been found in datastore %llu",
                                       static_cast<unsigned long long>(datastoreId)));
      return metadata;
    }

    const std::vector<BlockInfo> blocks = GetBlobBlocks();
    const uint64_t metadataSize = this->GetMetadataSize();
    const size_t firstData = FindFirstDataBlock(blocks, metadataSize);
    // Data-region offsets of the data blocks' starts.
    std::vector<uint64_t> starts;
    uint64_t regionSize = 0;
    for (size_t i = firstData; i < blocks.size(); ++i) {
      // A cut block is downloaded into a buffer of its listed size. No
      // datastore holds more data than 32 bits count (the configured maximum
      // and the records' offsets are 32-bit): a listing beyond that is not
      // one of ours, and no size to allocate.
      if (blocks[i].Size > MaxDataRegionSize - regionSize) {
        throw QorCore::DatastoreException(
            QorDataStructs::QorDatastoreCorrupted,
            QorMisc::FormatString("The data blocks of datastore %llu are listed larger than any datastore",
                                  static_cast<unsigned long long>(datastoreId)),
            datastoreId, "MutableDatastore:EraseRecords");
      }
      starts.push_back(regionSize);
      regionSize += blocks[i].Size;
    }
    std::vector<BlockCuts> cuts(starts.size());
    // Erased ranges of the data region, for the new offsets.
    BlockCuts regionCuts;
    for (const uint16_t index : erased) {
      const Raw entry = metadata->RecordsStored.At(index).template Get<Raw>();
      const uint64_t begin = entry.DataOffset;
      const uint64_t end = begin + entry.DataSize;
      if (end > regionSize) {
        throw QorCore::DatastoreException(
            QorDataStructs::QorDatastoreCorrupted,
            QorMisc::FormatString("Record %d reaches past the last data block of datastore %llu",
                                  static_cast<int>(index), static_cast<unsigned long long>(datastoreId)),
            datastoreId, "MutableDatastore:EraseRecords");
      }
      if (begin == end) continue;
      regionCuts.ranges.push_back({begin, end});
      size_t block = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
      for (uint64_t at = begin; at < end; ++block) {
        const uint64_t blockEnd = starts[block] + blocks[firstData + block].Size;
        const uint64_t cutEnd = std::min(end, blockEnd);
        if (cutEnd > at) cuts[block].ranges.push_back({at - starts[block], cutEnd - starts[block]});
        at = cutEnd;
      }
    }
    for (BlockCuts& blockCuts : cuts) blockCuts.Merge();
    regionCuts.Merge();

    for (const uint16_t index : erased) metadata->RecordsStored.Remove(index);
    // Each remaining record moves down by the erased bytes before it; the
    // positions follow the index order.
    uint16_t position = 0;
    for (const auto& [index, holder] : metadata->RecordsStored) {
      Raw& entry = metadata->RecordsStored.At(index).template Get<Raw>();
      uint64_t before = 0;
      for (const auto& [begin, end] : regionCuts.ranges) {
        if (end <= entry.DataOffset) before += end - begin;
      }
      entry.DataOffset = static_cast<uint32_t>(entry.DataOffset - before);
      entry.ZeroBasedIndex = position++;
    }

    uint64_t nextNumber = FindNextBlockNumber(blocks);
    QOR_CRASH_POINT(CrashPoints::EraseNextBlockIdFound);
    std::vector<std::string> ids = UploadMetadata(*metadata, nextNumber);
    QOR_CRASH_POINT(CrashPoints::EraseMetadataUploaded);

    std::vector<BlockListItem> list;
    for (const std::string& id : ids) list.push_back({id, BlockMode::Latest});
    std::vector<uint8_t> block;
    for (size_t b = 0; b < cuts.size(); ++b) {
      const BlockInfo& info = blocks[firstData + b];
      const uint64_t cutBytes = cuts[b].Bytes();
      if (cutBytes >= info.Size) continue;
      if (cutBytes == 0) {
        list.push_back({info.Id, BlockMode::Latest});
        continue;
      }
      this->CountSession([size = info.Size](QorDataStructs::WriteSessionStats& stats) {
        stats.PluginCounter20 += 1;
        stats.PluginCounter18 += 1;
        stats.ReadBytes += size;
      });
      block.resize(info.Size);
      const uint64_t blobOffset = metadataSize + starts[b];
      this->ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { blob.DownloadRange(blobOffset, block); },
                                            datastoreId, "MutableDatastore:EraseRecords:download_range_to_stream");
      const std::vector<uint8_t> kept = BuildCompactedBlock(block, cuts[b]);
      const std::string id = BlockIdFromNumber(nextNumber++);
      this->ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { blob.UploadBlock(id, kept, ""); },
                                            datastoreId, "MutableDatastore:EraseRecords:upload_block");
      QOR_CRASH_POINT(CrashPoints::EraseDataBlockRewritten);
      list.push_back({id, BlockMode::Latest});
    }

    this->CountSession([](QorDataStructs::WriteSessionStats& stats) { stats.PluginCounter17 += 1; });
    QOR_CRASH_POINT(CrashPoints::EraseBeforeBlockListCommit);
    CommitBlockList(list, "MutableDatastore:EraseRecords:upload_block_list");
    QOR_CRASH_POINT(CrashPoints::EraseAfterBlockListCommit);
    this->ReplaceHeaderFooter(metadata->Header, metadata->Footer);
    return metadata;
  }
}

template <typename Raw>
void MutableDatastore<Raw>::Delete() {
  QOR_CRASH_POINT(CrashPoints::BeforeBlobDelete);
  const uint64_t id = this->GetDatastoreId().ToUInt64();
  std::shared_ptr<IBlobReference> blob = this->Blob();
  const uint64_t size =
      MutableDatastoreOnce(id, "MutableDatastore:Delete:get_properties", [&] { return blob->GetSize(); });
  MutableDatastoreOnce(id, "MutableDatastore:Delete:delete_blob", [&] {
    blob->Delete();
    return 0;
  });
  this->CountSession([size](QorDataStructs::WriteSessionStats& stats) {
    stats.PluginCounter21 += 1;
    stats.BytesFreed += size;
  });
  LogMutable(LogSeverity::Debug, "QorAzure::MutableDatastore::Delete",
             QorMisc::FormatString("Datastore ID %llu number %d has been deleted", static_cast<unsigned long long>(id),
                                   static_cast<int>(this->GetDatastoreId().DatastoreNumber)));
  QOR_CRASH_POINT(CrashPoints::AfterBlobDelete);
}

template <typename Raw>
void MutableDatastore<Raw>::MarkCorruptedRecords(const std::vector<QorRecordId>& recordIds) {
  std::shared_ptr<DatastoreMetadata> metadata = this->ReadFullMetadata();
  for (const QorRecordId& id : recordIds) {
    const uint16_t index = id.GetRecordIndex();
    if constexpr (Base::IsNormal) {
      if (index != 0 && metadata->RecordsStored.IsPresent(index)) {
        metadata->RecordsStored.At(index).template Get<Raw>().Flags |= Raw::CorruptedFlag;
        continue;
      }
    }
    LogMutable(LogSeverity::Warning, "QorAzure::MutableDatastore::MarkCorruptedRecords",
               QorMisc::FormatString("Record %llu does not exist in DS %s", static_cast<unsigned long long>(id.Record),
                                     std::to_string(this->GetDatastoreId().ToUInt64())));
  }
  UpdateMetadata(*metadata);
}

template <typename Raw>
uint64_t MutableDatastore<Raw>::GetSize() {
  std::shared_ptr<IBlobReference> blob = this->Blob();
  return MutableDatastoreOnce(this->GetDatastoreId().ToUInt64(), "MutableDatastore:GetSize:get_properties",
                              [&] { return blob->GetSize(); });
}

template <typename Raw>
void MutableDatastore<Raw>::UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                                                  const DatastoreMetadata& source) {
  std::shared_ptr<DatastoreMetadata> metadata = this->ReadFullMetadata();
  if constexpr (Base::IsNormal) {
    // Every entry is taken from the source before any is replaced.
    std::vector<Raw> entries;
    entries.reserve(recordIndexes.size());
    for (const uint16_t index : recordIndexes) entries.push_back(source.RecordsStored.At(index).template Get<Raw>());
    for (const Raw& entry : entries) metadata->RecordsStored.Put(entry);
  } else {
    if (!recordIndexes.empty()) throw std::logic_error("QorUglyRecordRawMetadata is not supported");
  }
  UpdateMetadata(*metadata);
}

template <typename Raw>
void MutableDatastore<Raw>::MakeZombie(uint64_t errorCode) {
  QOR_CRASH_POINT(CrashPoints::BeforeZombie);
  std::shared_ptr<DatastoreMetadata> metadata = this->ReadFullMetadata();
  metadata->Header.ZombieFlag = 1;
  metadata->Header.ZombieErrorCode = errorCode;
  UpdateMetadata(*metadata);
  QOR_CRASH_POINT(CrashPoints::AfterZombie);
}

template class MutableDatastore<QorDataStructs::QorRecordRawMetadata>;
template class MutableDatastore<QorDataStructs::QorUglyRecordRawMetadata>;

}  // namespace QorAzure
