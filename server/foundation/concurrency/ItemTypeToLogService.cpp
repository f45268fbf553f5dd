/*
 * Finds a log service by using the item type id directly as an index into a constant table built
 * at compile time. The order of the rows is therefore the mapping: row n must belong to id n of
 * ItemTypeId, and the number in a row's trailing comment has no effect. No state changes, so
 * concurrent calls need no lock.
 */
#include "server/foundation/concurrency/ItemTypeToLogService.h"

#include <array>

namespace QorMisc {

QorLogger::LogService ItemTypeToLogService(uint32_t itemType) {
  using QorLogger::LogService;
  // The size is written out, so a 28th row fails to compile, but a dropped row does not: the rows
  // after it move down one id and the last slot gets LogService value 0. A new id 27 needs both a
  // larger size and its own row.
  static constexpr std::array<LogService, 27> Owners{
      LogService::DedupeCacheService,               // 0 AskRecordIds
      LogService::DedupeCacheService,               // 1 DedupeRecords
      LogService::DataWritingService,               // 2 WriteData
      LogService::DataReadingService,               // 3 ReadRecordsData
      LogService::DataReadingService,               // 4 ReadRecordsMetadata
      LogService::DataReadingService,               // 5 ReadRecordsDataInternal
      LogService::DataReadingService,               // 6 ReadRecordsMetadataInternal
      LogService::DataProcessingService,            // 7 CalculateDedupeKeys
      LogService::DataProcessingService,            // 8 CompressEncryptData
      LogService::DataProcessingService,            // 9 DecompressDecryptData
      LogService::InlineRefCountProcessingService,  // 10 IncrementRefCountInline (and from the log service)
      LogService::InlineRefCountProcessingService,  // 11 DecrementRefCountInline
      LogService::InlineRefCountProcessingService,  // 12 IncrementRefCountInDatastore (and from the log service)
      LogService::InlineRefCountProcessingService,  // 13 DecrementRefCountInDatastore
      LogService::InlineRefCountProcessingService,  // 14 CompactDatastore
      LogService::DedupeCacheService,               // 15 DeleteKeys
      LogService::RefCountLogService,               // 16 MakeRefCountLogs
      LogService::RefCountLogService,               // 17 WriteDatastoreRefCountLogs
      LogService::ServicesCount,                    // 18 ValidateChecksums
      LogService::DedupeCacheMigrationService,      // 19 MigrateRedisCache
      LogService::SimpleFileService,                // 20 SimpleFileRead
      LogService::SimpleFileService,                // 21 SimpleFileWrite
      LogService::DedupedFileService,               // 22 DedupedFileRead
      LogService::DedupedFileService,               // 23 DedupedFileWrite
      LogService::DedupedFileService,               // 24 DedupedFileAskKeysIncrementRefs
      LogService::ServicesCount,                    // 25 DedupedFileGetFilesInfo
      LogService::ServicesCount,                    // 26 DedupedFileDeleteFiles
  };
  // Ids are unsigned, so one comparison covers the range: 26 reads the last row, while 27, or a
  // negative number converted to uint32_t, never reaches the table.
  return itemType < Owners.size() ? Owners[itemType] : LogService::ServicesCount;
}

}  // namespace QorMisc
