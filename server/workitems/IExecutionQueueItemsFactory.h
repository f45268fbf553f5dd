#pragma once
// The one place where execution-queue work items are made: every service and
// the storage API facade ask the factory instead of constructing item classes
// (only the services' own per-datastore items and the deduped-file list items
// are made elsewhere). Creating an item does not post it anywhere.
//
// Each operation returns a std::shared_ptr that owns the new item. Arguments
// are not checked: counts and pointers are used as given, and borrowed
// pointers must stay valid until the item's result has arrived. A session is
// copied into the item; a key is a 32-byte encryption key read through the
// pointer and copied. The only failure is std::bad_alloc.
//
// Thread safety: stateless; any number of threads may call at once.

#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "qor/WriteSession.h"
#include "server/workitems/AskRecordIds.h"
#include "server/workitems/CalculateDedupeKeys.h"
#include "server/workitems/CompressEncryptData.h"
#include "server/workitems/DecompressDecryptData.h"
#include "server/workitems/DedupeCacheMigrationWorkDescriptor.h"
#include "server/workitems/DedupeRecords.h"
#include "server/workitems/DedupedFileAskKeysIncrementRefs.h"
#include "server/workitems/DedupedFileRead.h"
#include "server/workitems/DedupedFileWrite.h"
#include "server/workitems/DeleteKeys.h"
#include "server/workitems/ErasedRecord.h"
#include "server/workitems/IncrementRefCountInline.h"
#include "server/workitems/MakeRefCountLogs.h"
#include "server/workitems/MigrateRedisCache.h"
#include "server/workitems/ReadRecordsData.h"
#include "server/workitems/ReadRecordsMetadata.h"
#include "server/simplefiles/service/SimpleFileIo.h"
#include "server/workitems/ValidateChecksums.h"
#include "server/workitems/WriteData.h"
#include "server/workitems/records/DedupedDataChunk.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

class IExecutionQueueItemsFactory {
 public:
  virtual ~IExecutionQueueItemsFactory() = default;

  // `records`: count plain records of recordSize bytes, borrowed.
  virtual std::shared_ptr<ExecutionQueueItems::CalculateDedupeKeys> CreateCalculateDedupeKeys(
      const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t processingFlags, const void* key) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::CompressEncryptData> CreateCompressEncryptData(
      const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t processingFlags, const void* key) = 0;
  // `metadata` is moved into the item; the caller's vector is left empty.
  virtual std::shared_ptr<ExecutionQueueItems::DecompressDecryptData> CreateDecompressDecryptData(
      const uint8_t* processedData, std::vector<QorDataStructs::QorRecordMetadata>&& metadata, uint64_t count,
      uint32_t recordSize, const void* key) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::ValidateChecksums> CreateValidateChecksums(
      const uint8_t* processedData, std::vector<QorDataStructs::QorRecordMetadata>&& metadata, uint64_t count,
      uint32_t recordSize, const void* key) = 0;
  // Copies the count keys and takes each one's Md5Key (bytes 32 to 47).
  virtual std::shared_ptr<ExecutionQueueItems::AskRecordIds> CreateAskRecordIds(
      const QorDataStructs::QorRecordKey* recordKeys, uint64_t count, const QorRemoteCommon::WriteSession& session) = 0;
  // Keeps the pointer to `recordIds`; takes the Md5Key of each record key.
  virtual std::shared_ptr<ExecutionQueueItems::DedupeRecords> CreateDedupeRecords(
      const std::vector<QorDataStructs::QorRecordId>* recordIds,
      const std::vector<QorDataStructs::QorRecordKey>& recordKeys) = 0;
  // Copies the chunk's values and adds one reference to its DedupedData.
  virtual std::shared_ptr<ExecutionQueueItems::WriteData<QorDataStructs::QorUglyRecordMetadata>> CreateWriteData(
      const DedupedDataChunk<QorDataStructs::QorUglyRecordMetadata>& chunk,
      const QorRemoteCommon::WriteSession& session) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::WriteData<QorDataStructs::QorRecordMetadata>> CreateWriteData(
      const DedupedDataChunk<QorDataStructs::QorRecordMetadata>& chunk,
      const QorRemoteCommon::WriteSession& session) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadata> CreateReadRecordsMetadata(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count, const QorRemoteCommon::WriteSession& session) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::ReadRecordsData> CreateReadRecordsData(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count, uint8_t* dataBuffer, uint32_t recordSize,
      const QorRemoteCommon::WriteSession& session) = 0;
  // Reads the 16-byte session id at `sessionId`; moves the callback in,
  // leaving the caller's empty.
  virtual std::shared_ptr<ExecutionQueueItems::IncrementRefCountInlineFromLogService>
  CreateIncrementRefCountInlineFromLogService(const RefCountLogEntriesByDatastore* entriesByDatastore,
                                              const void* sessionId, DatastoreProcessedCallback&& callback) = 0;
  // Copies the count ids; keeps only the session's id.
  virtual std::shared_ptr<ExecutionQueueItems::IncrementRefCountInline> CreateIncrementRefCountInline(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count, const QorDataStructs::QorRecordKey* recordKeys,
      const QorRemoteCommon::WriteSession& session, bool noKeys) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::DecrementRefCountInline> CreateDecrementRefCountInline(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count, const QorRemoteCommon::WriteSession& session) = 0;
  // The records' keys, each to go only while it names the record's id.
  virtual std::shared_ptr<ExecutionQueueItems::DeleteKeys> CreateDeleteKeys(
      const std::vector<ErasedRecord>& records) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::MakeRefCountLogs> CreateMakeRefCountLogs(
      const std::vector<QorDataStructs::QorRecordId>& recordIds, const std::vector<int32_t>& refDeltas,
      const std::vector<QorDataStructs::QorRecordKey>& recordKeys, const QorRemoteCommon::WriteSession& session) = 0;
  // Copies the two instance lists only; members of a derived descriptor are
  // not carried over.
  virtual std::shared_ptr<ExecutionQueueItems::MigrateRedisCache> CreateMigrateRedisCache(
      const DedupeCacheMigrationWorkDescriptor& descriptor) = 0;
  // Chunked forms: copy the chunk list; offset, byte count and origin are 0.
  virtual std::shared_ptr<ExecutionQueueItems::SimpleFileRead> CreateSimpleFileRead(
      void* buffer, const SimpleFilePath& path, const std::vector<SimpleFileChunk>& chunks) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::SimpleFileRead> CreateSimpleFileRead(
      void* buffer, const SimpleFilePath& path, uint64_t offset, uint32_t byteCount, uint32_t seekOrigin) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::SimpleFileWrite> CreateSimpleFileWrite(
      const void* buffer, const SimpleFilePath& path, const std::vector<SimpleFileChunk>& chunks) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::SimpleFileWrite> CreateSimpleFileWrite(
      const void* buffer, const SimpleFilePath& path, uint64_t offset, uint32_t byteCount, uint32_t seekOrigin) = 0;
  // Adds up the count metadata entries' DataSize as the item's data bytes;
  // `dataLength` is the byte length of `data` (DedupedFileWrite).
  virtual std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> CreateDedupedFileWrite(
      const QorRemoteCommon::WriteSession& session, const uint8_t* data,
      const QorDataStructs::QorRecordMetadata* metadata, int32_t refCountMode, uint64_t count, uint64_t writeId,
      const QorDataStructs::DedupedFileHandle& file, uint64_t chunksCount,
      const QorDataStructs::ChunkDescriptor* chunks, bool dedupe, uint32_t recordSizeBeforeProcessing, uint64_t dataLength,
      const std::array<uint8_t, 32>& encryptionKey) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> CreateDedupedFileAskKeysIncrementRefs(
      const QorRemoteCommon::WriteSession& session, const QorDataStructs::QorRecordKey* recordKeys,
      int32_t refCountMode, uint64_t keysCount, uint64_t writeId, const QorDataStructs::DedupedFileHandle& file,
      uint64_t chunksCount, const QorDataStructs::ChunkDescriptor* chunks) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::DedupedFileRead> CreateDedupedFileRead(
      const QorRemoteCommon::WriteSession& session, uint32_t recordSize, uint64_t recordCount, uint8_t* buffer,
      const QorDataStructs::DedupedFileHandle& file, uint64_t chunksCount,
      const QorDataStructs::ChunkDescriptor* chunks) = 0;
};

}  // namespace QorCore
