#pragma once
// The workflow execution service (IWorkflowExecutionServiceInternal): the
// facade behind the storage API object, built last in server assembly over
// the services it works through (WorkflowServices.h); the services structure
// owns it.
//
// Failure conventions (per operation, as each one documents in the .cpp):
// - logged: every failure is caught, its code written to the error slot (a
//   QorException its own code, a standard exception 122 / 123 / 10, anything
//   else 9) and logged under "WorkflowExecutionService";
// - silent: the same without a log record;
// - simple-file / file-system / log-file: the same, logged under the simple-file
//   service's, the deduped-file service's or the remote service's tag;
// Operations with per-record errors first size them to the batch (new elements
// QorNoError) and on a failure fill them: a record whose output is still all
// zero bytes gets the code, the others QorNoError.
// A null array of record ids or keys, or a null buffer for a raw read's data,
// with a non-zero count holds nothing to read (or no room for it): the call
// is refused with 8 (QorInvalidParameter) before anything is read or changed,
// every record carrying the code (IncrementRefs' keys may be null: none are
// given). So is a simple-file read or write of bytes without a buffer.
//
// A write-type operation (WriteRawRecords, MatchKeys, MatchKeysIncRefs,
// IncrementRefs, MatchKeysNoDedupe, the simple- and deduped-file creations and
// writes) first asks the storage plug-in's space accounting and, without free
// space, answers 107 (QorNoFreeSpace) on the call and on every record without
// doing any work or logging.
//
// File sizes a caller names are checked before anything is created or
// written: a simple file's initial size and the end of every write, a deduped
// file's size, block count times block size, the end of every write chunk and
// the positions of every match chunk must stay within "MaxFileSize" (else 8,
// QorInvalidParameter), and what the operation may add to the file (for a
// deduped file, 8 index bytes per position) within the free space the
// plug-in last reported for the location (else 107); a location the plug-in
// did not measure (free space 0) is not checked. A built-in dedupe cache is
// not resized beyond half of the machine's memory (8).
//
// Reference increments go to ref-count logs while `generatingRefCountLogs`
// (from "GeneratingRefCountLogsEnabled") is set, else inline; decrements are
// always inline.

#include "server/api/workflow/IWorkflowExecutionServiceInternal.h"
#include "server/api/workflow/RecordsValidator.h"
#include "server/api/workflow/WorkflowServices.h"

#include <atomic>
#include <optional>

namespace QorCore {

class WorkflowExecutionService final : public IWorkflowExecutionServiceInternal {
 public:
  // Keeps the services and reads "GeneratingRefCountLogsEnabled" from the
  // current configuration.
  explicit WorkflowExecutionService(const WorkflowServices& services);
  ~WorkflowExecutionService() override;
  WorkflowExecutionService(const WorkflowExecutionService&) = delete;
  WorkflowExecutionService& operator=(const WorkflowExecutionService&) = delete;

  void WriteRawRecords(const WriteSession& session, const uint8_t* data,
                       const QorDataStructs::QorUglyRecordMetadata* metadata, std::vector<RecordId>& recordIds,
                       uint64_t count, uint8_t dedupe, ErrorSlot error, ErrorVector& errors,
                       uint32_t writeValue) override;
  void WriteRawRecords(const WriteSession& session, const uint8_t* data,
                       const QorDataStructs::QorRecordMetadata* metadata, std::vector<RecordId>& recordIds,
                       uint64_t count, uint8_t dedupe, ErrorSlot error, ErrorVector& errors,
                       uint32_t writeValue) override;
  void Flush(const WriteSession& session, QorDataStructs::WriteSessionStats& statistics, int32_t finalize,
             ErrorSlot error) override;
  void ReadKeys(const RecordId* recordIds, std::vector<RecordKey>& keys, uint64_t count, ErrorSlot error,
                const WriteSession& session, ErrorVector& errors) override;
  void ReadMetadata(const RecordId* recordIds, std::vector<QorDataStructs::QorRecordRawMetadata>& metadata,
                    uint64_t count, ErrorSlot error, const WriteSession& session, ErrorVector& errors) override;
  void MatchKeys(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count, const WriteSession& session,
                 ErrorSlot error, ErrorVector& errors) override;
  void ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                      std::vector<QorDataStructs::QorUglyRecordMetadata>& metadata, uint64_t count,
                      uint32_t recordSize, uint64_t& dataBytes, ErrorSlot error, ErrorVector& errors) override;
  void ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                      std::vector<QorDataStructs::QorRecordMetadata>& metadata, uint64_t count, uint32_t recordSize,
                      uint64_t& dataBytes, ErrorSlot error, ErrorVector& errors) override;
  void DecrementRefs(const RecordId* recordIds, uint64_t count, ErrorSlot error, const WriteSession& session,
                     ErrorVector& errors) override;
  void MatchKeysIncRefs(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                        const WriteSession& session, ErrorSlot error, ErrorVector& errors) override;
  void MatchKeysNoDedupe(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                         uint32_t recordSize, const WriteSession& session, ErrorSlot error, ErrorVector& errors,
                         uint32_t writeValue) override;
  void IncrementRefs(const RecordId* recordIds, const RecordKey* keys, uint64_t count, const WriteSession& session,
                     ErrorSlot error, ErrorVector& errors) override;
  void ValidateRecords(const RecordId* recordIds, uint64_t count, uint32_t recordSize, const WriteSession& session,
                       const uint8_t* parameters, ErrorSlot error, ErrorVector& errors) override;

  void CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId, ErrorSlot error) override;
  void CreateSimpleFileWithBackingLocalFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId,
                                            ErrorSlot error) override;
  void OpenSimpleFile(const uint64_t& fileId, const CallerInfo& caller, ErrorSlot error) override;
  void OpenSimpleFileWithBackingLocalFile(const uint64_t& fileId, const CallerInfo& caller, ErrorSlot error) override;
  void DeleteSimpleFile(const uint64_t& fileId, ErrorSlot error) override;
  void CloseSimpleFile(const uint64_t& fileId, const CallerInfo& caller, ErrorSlot error) override;
  void FlushSimpleFile(const uint64_t& fileId, ErrorSlot error) override;
  void ReadSimpleFileChunked(const uint64_t& fileId, const std::vector<SimpleFileChunk>& chunks, uint8_t* data,
                             ErrorSlot error) override;
  void ReadSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, uint8_t* data,
                      ErrorSlot error) override;
  void WriteSimpleFileChunked(const uint64_t& fileId, const std::vector<SimpleFileChunk>& chunks,
                              const uint8_t* data, ErrorSlot error) override;
  void WriteSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, const uint8_t* data,
                       ErrorSlot error) override;
  void GetSimpleFileSize(const uint64_t& fileId, uint64_t& size, ErrorSlot error) override;

  void ForceCompaction(ErrorSlot error) override;
  void MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest& request, ErrorSlot error) override;
  void PersistDedupeCache(ErrorSlot error) override;
  void ResizeBuiltInDedupeCache(uint64_t newSize, ErrorSlot error) override;
  void GetResizeDedupeCacheProgress(QorApi::IStorageApi::ResizeProgress& progress, ErrorSlot error) override;
  void GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties& properties, ErrorSlot error) override;
  void StartIntegrityCheck(ErrorSlot error) override;
  void GetIntegrityCheckProgress(std::shared_ptr<const IntegrityCheckProgress>& progress, ErrorSlot error) override;

  void CreateDedupedFile(const char* name, const DedupedFileInfo& request, const CallerInfo& caller,
                         DedupedFileHandle& handle, ErrorSlot error) override;
  void OpenDedupedFile(const char* name, const CallerInfo& caller, DedupedFileInfo& info, int32_t openMode,
                       ErrorSlot error) override;
  void FlushDedupedFile(const DedupedFileHandle& handle, const WriteSession& session, ErrorSlot error) override;
  void CloseDedupedFile(const DedupedFileHandle& handle, const WriteSession& session, ErrorSlot error) override;
  void WriteRawDataInDedupedFile(const WriteSession& session, const uint8_t* data,
                                 const QorDataStructs::QorRecordMetadata* metadata, uint64_t count,
                                 uint64_t transactionId, const DedupedFileHandle& target, uint64_t chunkCount,
                                 const ChunkDescriptor* chunks, uint32_t dataSize, uint8_t dedupe, ErrorSlot error,
                                 ErrorVector& errors, uint32_t blockSize, const uint8_t* encryptionKey) override;
  void MatchKeysIncRefsInDedupedFile(const RecordKey* keys, uint64_t count, uint64_t transactionId, uint32_t value,
                                     const DedupedFileHandle& target, uint64_t chunkCount,
                                     const ChunkDescriptor* chunks, const WriteSession& session, ErrorSlot error,
                                     ErrorVector& errors) override;
  void ReadRawDataInDedupedFile(const WriteSession& session, uint32_t blockSize, uint64_t count,
                                std::vector<QorDataStructs::QorRecordMetadata>& metadata, uint8_t* data,
                                uint64_t& dataBytes, const DedupedFileHandle& target, uint64_t chunkCount,
                                const ChunkDescriptor* chunks, ErrorSlot error, ErrorVector& errors) override;
  void SetDedupedFileSize(const WriteSession& session, const DedupedFileHandle& handle, uint64_t size,
                          ErrorSlot error) override;
  void CreateDeduledFileChild(const CallerInfo& caller, const DedupedFileHandle& parent, const char* childName,
                              DedupedFileHandle& child, ErrorSlot error) override;
  void GetDedupedFilesInfo(const WriteSession& session, const std::vector<DedupedFileName>& names,
                           ErrorVector& errors, std::vector<DedupedFileInfo>& infos, ErrorSlot error) override;
  std::vector<DedupedFileSystemEntry> ListDedupedFiles(const WriteSession& session, const std::string& directory,
                                                       bool listFiles, bool listDirectories, bool recursive,
                                                       uint64_t maxCount, uint64_t& startIndex,
                                                       ErrorSlot error) override;
  void DeleteDedupedFiles(const WriteSession& session, const std::vector<DedupedFileName>& names, ErrorVector& errors,
                          ErrorSlot error) override;
  void CreateDirectoryA(const WriteSession& session, const DedupedFileSystemEntry& entry, ErrorSlot error) override;
  void DeleteDirectory(const WriteSession& session, const DedupedFileSystemEntry& entry, ErrorSlot error) override;
  void LockFileSystemEntry(const DedupedFileSystemEntry& entry, int32_t lockType, const CallerInfo& caller,
                           ErrorSlot error) override;
  void UnlockFileSystemEntry(const DedupedFileSystemEntry& entry, const CallerInfo& caller, ErrorSlot error) override;
  void HandleConnectionFinished(const QorDataStructs::Uuid& connectionId, ErrorSlot error) override;
  void GetCustomMetadata(const WriteSession& session, const DedupedFileSystemEntry& entry,
                         QorApi::IStorageApi::CustomMetadataBlock& metadata, ErrorSlot error) override;
  std::string GetMetadataValue(const std::string& key, const WriteSession& session,
                               const DedupedFileSystemEntry& entry, ErrorSlot error) override;
  void SetMetadataValue(const std::string& key, const std::string& value, const WriteSession& session,
                        const DedupedFileSystemEntry& entry, ErrorSlot error) override;
  void DeleteMetadataValue(const std::string& key, const WriteSession& session, const DedupedFileSystemEntry& entry,
                           ErrorSlot error) override;
  void GetDedupedFileSystemEntryInfo(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                     DedupedFileInfo& info, ErrorSlot error) override;
  void Rename(const DedupedFileSystemEntry& oldEntry, const DedupedFileSystemEntry& newEntry,
              const WriteSession& session, ErrorSlot error) override;
  void GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>& descriptions,
                                   ErrorSlot error) override;
  std::string SaveLogFileToDedupedFile(const std::string& logFileName, ErrorSlot error) override;

  void EnableGeneratingRefCountLogs(bool enable) override;
  void ProcessLeftoverRefCountLogs() override;
  void StopDeferredCompaction() override;

  // Writes 107 into the slot and returns false when the storage takes no more
  // writes.
  bool CheckFreeSpace(ErrorSlot error);
  // Writes 8 into the slot and returns false when a file would end past
  // "MaxFileSize"; `end` is nothing when it does not fit in 64 bits.
  bool CheckFileEnd(const char* operation, std::optional<uint64_t> end, ErrorSlot error);
  // Writes 107 into the slot and returns false when `growth` bytes exceed
  // the free space `free` reported for the location (0: not measured).
  bool CheckFileGrowth(const char* operation, uint64_t growth, uint64_t free, ErrorSlot error);
  bool IsGeneratingRefCountLogs() const { return generatingRefCountLogs_.load(); }
  // The reference-change mode of IncrementRefs: 1 with ref-count logs, else
  // 2 with keys and 3 without.
  int32_t IncrementRefsMode(bool withKeys) const;

 private:
  // CheckFileEnd and CheckFileGrowth of a simple-file write ending at `end`.
  bool CheckSimpleFileWrite(const char* operation, const uint64_t& fileId, std::optional<uint64_t> end,
                            ErrorSlot error);
  // Those of deduped-file chunks: a write's bytes (`byBytes`, the positions
  // they cover by `blockSize`) or a match's positions of `blockSize` bytes.
  bool CheckDedupedFileChunks(const char* operation, uint64_t chunkCount, const ChunkDescriptor* chunks,
                              uint32_t blockSize, bool byBytes, ErrorSlot error);
  template <typename Metadata>
  void WriteRecords(const WriteSession& session, const uint8_t* data, const Metadata* metadata,
                    std::vector<RecordId>& recordIds, uint64_t count, uint8_t dedupe, ErrorSlot error,
                    ErrorVector& errors, uint32_t writeValue);
  template <typename Metadata>
  void ReadRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                   std::vector<Metadata>& metadata, uint64_t count, uint32_t recordSize, uint64_t& dataBytes,
                   ErrorSlot error, ErrorVector& errors);
  void MatchKeysWithMode(const char* operation, const RecordKey* keys, std::vector<RecordId>& recordIds,
                         uint64_t count, const WriteSession& session, int32_t mode, ErrorSlot error,
                         ErrorVector& errors);

  const WorkflowServices services_;
  const RecordsValidator validator_;
  std::atomic<bool> generatingRefCountLogs_;
};

}  // namespace QorCore
