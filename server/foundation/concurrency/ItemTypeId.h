#pragma once
// The type ids that work items answer from ItemType. They double as the
// statistics indices of the items' processing times (0 to 26) and pick the
// log service of a queue's messages about an item, so they never change.
// Ids 2, 10, 12 and 23 are shared by two classes each. The ids sit here,
// beside the queue's item base, because the items of every area answer them:
// those of server/workitems and the simple-file items of server/simplefiles.

#include <cstdint>

namespace QorCore::ExecutionQueueItems {

enum class ItemTypeId : uint32_t {
  AskRecordIds = 0,
  DedupeRecords = 1,
  WriteData = 2,
  ReadRecordsData = 3,
  ReadRecordsMetadata = 4,
  ReadRecordsDataInternal = 5,
  ReadRecordsMetadataInternal = 6,
  CalculateDedupeKeys = 7,
  CompressEncryptData = 8,
  DecompressDecryptData = 9,
  IncrementRefCountInline = 10,
  DecrementRefCountInline = 11,
  IncrementRefCountInDatastore = 12,
  DecrementRefCountInDatastore = 13,
  CompactDatastore = 14,
  DeleteKeys = 15,
  MakeRefCountLogs = 16,
  WriteDatastoreRefCountLogs = 17,
  ValidateChecksums = 18,
  MigrateRedisCache = 19,
  SimpleFileRead = 20,
  SimpleFileWrite = 21,
  DedupedFileRead = 22,
  DedupedFileWrite = 23,
  DedupedFileAskKeysIncrementRefs = 24,
  DedupedFileGetFilesInfo = 25,
  DedupedFileDeleteFiles = 26,
};

constexpr uint32_t ToUInt32(ItemTypeId id) { return static_cast<uint32_t>(id); }

}  // namespace QorCore::ExecutionQueueItems
