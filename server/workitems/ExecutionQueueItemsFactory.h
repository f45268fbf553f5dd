/*
 * Declares the concrete factory behind the work-item interface. Callers can work through the
 * interface alone, and a call then reaches these overrides by virtual dispatch and returns a newly
 * made item. Arguments come in three kinds that matter for lifetime: values and containers copied
 * during the call, rvalue references whose contents are moved into the item, and plain pointers
 * that are mostly passed on as they are.
 */
#pragma once
// The server's work-item factory (see IExecutionQueueItemsFactory). Created
// once at start-up and kept in the services structure. No state.

#include "server/workitems/IExecutionQueueItemsFactory.h"

namespace QorCore {

// A new kind of item needs a pure virtual method in the interface, an override here and a
// definition in the source file. The override keyword turns a signature that drifts from the
// interface into a compile error instead of a silent new overload.
class ExecutionQueueItemsFactory final : public IExecutionQueueItemsFactory {
 public:
  // A null key is accepted and gives the item an all-zero key. A non-null key is needed only
  // during the call, whereas records must stay in place for the item.
  std::shared_ptr<ExecutionQueueItems::CalculateDedupeKeys> CreateCalculateDedupeKeys(
      const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t processingFlags, const void* key) override;
  std::shared_ptr<ExecutionQueueItems::CompressEncryptData> CreateCompressEncryptData(
      const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t processingFlags, const void* key) override;
  // Pass metadata with std::move or as a temporary, since an lvalue does not bind to the
  // parameter. The caller must keep count in step with the number of entries.
  std::shared_ptr<ExecutionQueueItems::DecompressDecryptData> CreateDecompressDecryptData(
      const uint8_t* processedData, std::vector<QorDataStructs::QorRecordMetadata>&& metadata, uint64_t count,
      uint32_t recordSize, const void* key) override;
  std::shared_ptr<ExecutionQueueItems::ValidateChecksums> CreateValidateChecksums(
      const uint8_t* processedData, std::vector<QorDataStructs::QorRecordMetadata>&& metadata, uint64_t count,
      uint32_t recordSize, const void* key) override;
  // The record keys are read during the call only, because the item receives vectors made from
  // them.
  std::shared_ptr<ExecutionQueueItems::AskRecordIds> CreateAskRecordIds(
      const QorDataStructs::QorRecordKey* recordKeys, uint64_t count,
      const QorRemoteCommon::WriteSession& session) override;
  // The two lists have different lifetimes: recordIds is kept as a pointer and must outlive the
  // item's work, while recordKeys is read during the call and may go afterwards.
  std::shared_ptr<ExecutionQueueItems::DedupeRecords> CreateDedupeRecords(
      const std::vector<QorDataStructs::QorRecordId>* recordIds,
      const std::vector<QorDataStructs::QorRecordKey>& recordKeys) override;
  // Overloaded on the chunk's metadata type; the result type differs too, so code handling the
  // item must know which of the two it asked for.
  std::shared_ptr<ExecutionQueueItems::WriteData<QorDataStructs::QorUglyRecordMetadata>> CreateWriteData(
      const DedupedDataChunk<QorDataStructs::QorUglyRecordMetadata>& chunk,
      const QorRemoteCommon::WriteSession& session) override;
  std::shared_ptr<ExecutionQueueItems::WriteData<QorDataStructs::QorRecordMetadata>> CreateWriteData(
      const DedupedDataChunk<QorDataStructs::QorRecordMetadata>& chunk,
      const QorRemoteCommon::WriteSession& session) override;
  std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadata> CreateReadRecordsMetadata(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count,
      const QorRemoteCommon::WriteSession& session) override;
  std::shared_ptr<ExecutionQueueItems::ReadRecordsData> CreateReadRecordsData(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count, uint8_t* dataBuffer, uint32_t recordSize,
      const QorRemoteCommon::WriteSession& session) override;
  // The session comes as a pointer to raw id bytes, not as a WriteSession, and must not be null.
  // The log entries are passed on by pointer.
  std::shared_ptr<ExecutionQueueItems::IncrementRefCountInlineFromLogService>
  CreateIncrementRefCountInlineFromLogService(const RefCountLogEntriesByDatastore* entriesByDatastore,
                                              const void* sessionId, DatastoreProcessedCallback&& callback) override;
  // The noKeys flag is passed on beside recordKeys without comparing the two, so the caller must
  // keep them consistent.
  std::shared_ptr<ExecutionQueueItems::IncrementRefCountInline> CreateIncrementRefCountInline(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count, const QorDataStructs::QorRecordKey* recordKeys,
      const QorRemoteCommon::WriteSession& session, bool noKeys) override;
  std::shared_ptr<ExecutionQueueItems::DecrementRefCountInline> CreateDecrementRefCountInline(
      const QorDataStructs::QorRecordId* recordIds, uint64_t count,
      const QorRemoteCommon::WriteSession& session) override;
  // Takes keys and ids together in one record, which lets the factory guarantee the equal lengths
  // that DeleteKeys relies on.
  std::shared_ptr<ExecutionQueueItems::DeleteKeys> CreateDeleteKeys(
      const std::vector<ErasedRecord>& records) override;
  std::shared_ptr<ExecutionQueueItems::MakeRefCountLogs> CreateMakeRefCountLogs(
      const std::vector<QorDataStructs::QorRecordId>& recordIds, const std::vector<int32_t>& refDeltas,
      const std::vector<QorDataStructs::QorRecordKey>& recordKeys,
      const QorRemoteCommon::WriteSession& session) override;
  std::shared_ptr<ExecutionQueueItems::MigrateRedisCache> CreateMigrateRedisCache(
      const DedupeCacheMigrationWorkDescriptor& descriptor) override;
  // The read overloads differ in their argument count: three arguments select the chunk list, five
  // a single range. The write overloads below follow the same pattern.
  std::shared_ptr<ExecutionQueueItems::SimpleFileRead> CreateSimpleFileRead(
      void* buffer, const SimpleFilePath& path, const std::vector<SimpleFileChunk>& chunks) override;
  std::shared_ptr<ExecutionQueueItems::SimpleFileRead> CreateSimpleFileRead(
      void* buffer, const SimpleFilePath& path, uint64_t offset, uint32_t byteCount, uint32_t seekOrigin) override;
  std::shared_ptr<ExecutionQueueItems::SimpleFileWrite> CreateSimpleFileWrite(
      const void* buffer, const SimpleFilePath& path, const std::vector<SimpleFileChunk>& chunks) override;
  std::shared_ptr<ExecutionQueueItems::SimpleFileWrite> CreateSimpleFileWrite(
      const void* buffer, const SimpleFilePath& path, uint64_t offset, uint32_t byteCount,
      uint32_t seekOrigin) override;
  // The metadata array is read during the call to add up the data sizes, so it must be complete by
  // then. The encryption key is a fixed array taken by reference and copied, so unlike the raw key
  // pointers above it cannot be null.
  std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> CreateDedupedFileWrite(
      const QorRemoteCommon::WriteSession& session, const uint8_t* data,
      const QorDataStructs::QorRecordMetadata* metadata, int32_t refCountMode, uint64_t count, uint64_t writeId,
      const QorDataStructs::DedupedFileHandle& file, uint64_t chunksCount,
      const QorDataStructs::ChunkDescriptor* chunks, bool dedupe, uint32_t recordSizeBeforeProcessing, uint64_t dataLength,
      const std::array<uint8_t, 32>& encryptionKey) override;
  // Takes record keys where the write above takes data and metadata, so there are no sizes to add
  // up here.
  std::shared_ptr<ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> CreateDedupedFileAskKeysIncrementRefs(
      const QorRemoteCommon::WriteSession& session, const QorDataStructs::QorRecordKey* recordKeys,
      int32_t refCountMode, uint64_t keysCount, uint64_t writeId, const QorDataStructs::DedupedFileHandle& file,
      uint64_t chunksCount, const QorDataStructs::ChunkDescriptor* chunks) override;
  std::shared_ptr<ExecutionQueueItems::DedupedFileRead> CreateDedupedFileRead(
      const QorRemoteCommon::WriteSession& session, uint32_t recordSize, uint64_t recordCount, uint8_t* buffer,
      const QorDataStructs::DedupedFileHandle& file, uint64_t chunksCount,
      const QorDataStructs::ChunkDescriptor* chunks) override;
};

}  // namespace QorCore
