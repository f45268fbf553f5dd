#pragma once
// The storage API: the one interface through which every client reaches a
// storage server. The in-process server object implements it; the remoting
// listener, the flat exported API and the client libraries call it. The slot
// order below is part of the interface and shared by every implementation.
//
// Every operation but the destructor returns a 64-bit QorDataStructs::
// QorErrorCodes value (0 = QorNoError) and reports its results through its
// out-parameters. Per-record error vectors belong to the caller and are
// resized by the operation to the batch's record count. No exception leaves an
// operation: the object is called across library boundaries.
//
// Thread safety: operations may be called from any number of threads at once;
// the destructor (the orderly shutdown) only once no call is in progress.

#include "qor/CallerInfo.h"
#include "qor/CustomMetadataBlock.h"
#include "qor/DedupeCacheMigrationRequest.h"
#include "qor/DedupeCacheProperties.h"
#include "qor/DedupedFileInfo.h"
#include "qor/DedupedFileSystemEntry.h"
#include "qor/DedupedFileTypes.h"
#include "qor/EventRecord.h"
#include "qor/LogFileDescription.h"
#include "qor/QorErrorCodes.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorRecordRawMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "qor/RecordDataDescriptor.h"
#include "qor/ResizeBuiltInDedupeCacheProgressResponse.h"
#include "qor/ServiceVersion.h"
#include "qor/SimpleFileChunk.h"
#include "qor/SpaceInfo.h"
#include "qor/StatisticsSnapshot.h"
#include "qor/Uuid.h"
#include "qor/WriteSession.h"
#include "qor/WriteSessionStats.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QorApi {

class IStorageApi {
 public:
  using WriteSession = QorRemoteCommon::WriteSession;
  using CallerInfo = QorDataStructs::CallerInfo;
  using RecordId = QorDataStructs::QorRecordId;
  using RecordKey = QorDataStructs::QorRecordKey;
  using RecordMetadata = QorDataStructs::QorRecordMetadata;
  using UglyRecordMetadata = QorDataStructs::QorUglyRecordMetadata;
  using RecordRawMetadata = QorDataStructs::QorRecordRawMetadata;
  // Where each record's data lies in a scattered write buffer.
  using RecordDataLayout = QorDataStructs::RecordDataDescriptor;
  using ErrorVector = std::vector<QorDataStructs::QorErrorCodes>;
  using DedupedFileHandle = QorDataStructs::DedupedFileHandle;
  using DedupedFileInfo = QorDataStructs::DedupedFileInfo;
  using DedupedFileName = QorDataStructs::DedupedFileName;
  using DedupedFileSystemEntry = QorDataStructs::DedupedFileSystemEntry;
  using ChunkDescriptor = QorDataStructs::ChunkDescriptor;
  using ResizeProgress = QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse;
  using CustomMetadataBlock = QorCore::DedupedFileIo::CustomMetadataBlock;

  // 0. The orderly shutdown of the server.
  virtual ~IStorageApi() = default;

  // 1-2.
  virtual uint64_t GetServiceVersion(QorDataStructs::ServiceVersion& version) = 0;
  virtual uint64_t GetServiceInfo(QorDataStructs::ServiceInfo& info) = 0;

  // 3-4. Writes `count` records whose data lies in `data` (`dataSize` bytes,
  // scattered as `layout` says when it is given); with `dedupe` set, records
  // whose key is stored already get a reference instead. One id and one code
  // per record; `recordSize` is handed to the datastore write.
  virtual uint64_t WriteUglyRawRecords(const WriteSession& session, const uint8_t* data,
                                       const UglyRecordMetadata* metadata, const RecordDataLayout* layout,
                                       std::vector<RecordId>& recordIds, uint64_t count, uint32_t dataSize,
                                       uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) = 0;
  virtual uint64_t WriteRawRecords(const WriteSession& session, const uint8_t* data, const RecordMetadata* metadata,
                                   const RecordDataLayout* layout, std::vector<RecordId>& recordIds, uint64_t count,
                                   uint32_t dataSize, uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) = 0;
  // 5-6. Reads the records' stored data into `data` (packed in id order) and
  // their metadata; `recordSize` is the caller's room per record.
  virtual uint64_t ReadUglyRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                      std::vector<UglyRecordMetadata>& metadata, uint64_t& dataBytes,
                                      uint64_t count, uint32_t recordSize, ErrorVector& errors) = 0;
  virtual uint64_t ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                  std::vector<RecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count,
                                  uint32_t recordSize, ErrorVector& errors) = 0;
  // 7. Drops one reference of each record.
  virtual uint64_t DeleteRecords(const RecordId* recordIds, uint64_t count, const WriteSession& session,
                                 ErrorVector& errors) = 0;
  // 8-9.
  virtual uint64_t ReadKeys(const RecordId* recordIds, std::vector<RecordKey>& keys, uint64_t count,
                            const WriteSession& session, ErrorVector& errors) = 0;
  virtual uint64_t ReadMetadata(const RecordId* recordIds, std::vector<RecordRawMetadata>& metadata, uint64_t count,
                                const WriteSession& session, ErrorVector& errors) = 0;
  // 10-12. The ids of the stored records with these keys (the empty id when
  // none); the second also adds a reference to each record found; the third
  // copies each record found into a new record without dedupe.
  virtual uint64_t MatchKeys(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                             const WriteSession& session, ErrorVector& errors) = 0;
  virtual uint64_t MatchKeysIncrementRefs(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                          const WriteSession& session, ErrorVector& errors) = 0;
  virtual uint64_t MatchKeysNoDedupe(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                     uint32_t recordSize, const WriteSession& session, ErrorVector& errors,
                                     uint32_t writeValue) = 0;
  // 13. Adds one reference to each record; `keys` may be null.
  virtual uint64_t IncrementRefs(const RecordId* recordIds, const RecordKey* keys, uint64_t count,
                                 const WriteSession& session, ErrorVector& errors) = 0;
  // 14.
  virtual uint64_t GetStatistics(QorMisc::StatisticsSnapshot& statistics, QorMisc::SpaceInfo& spaceInfo) = 0;
  // 15. Only the low byte of `finalize` counts.
  virtual uint64_t Flush(const WriteSession& session, QorDataStructs::WriteSessionStats& statistics,
                         int32_t finalize) = 0;
  // 16. `parameters` points to a 32-byte block.
  virtual uint64_t ValidateRecords(const RecordId* recordIds, uint64_t count, uint32_t recordSize,
                                   const WriteSession& session, const uint8_t* parameters, ErrorVector& errors) = 0;
  // 17-22. Compaction and the dedupe cache.
  virtual uint64_t ForceCompaction() = 0;
  virtual uint64_t MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest& request) = 0;
  virtual uint64_t PersistDedupeCache() = 0;
  virtual uint64_t StartResizingBuiltInDedupeCache(uint64_t newSize) = 0;
  virtual uint64_t GetResizeDedupeCacheProgress(ResizeProgress& progress) = 0;
  virtual uint64_t GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties& properties) = 0;
  // 23-34. Simple files, named by the ids their creation returns. A create
  // or an open adds one opener (the caller) to the file; each must be
  // closed by a caller with the same caller id before the file can be
  // deleted. Reads, writes, sizes and flushes need the file open. In-process
  // callers pass an all-zero session id in `caller`.
  virtual uint64_t CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId) = 0;
  virtual uint64_t CreateSimpleFileWithBackingLocalFile(uint64_t initialSize, const CallerInfo& caller,
                                                        uint64_t& fileId) = 0;
  virtual uint64_t OpenSimpleFile(const uint64_t& fileId, const CallerInfo& caller) = 0;
  virtual uint64_t OpenSimpleFileWithBackingLocalFile(const uint64_t& fileId, const CallerInfo& caller) = 0;
  virtual uint64_t DeleteSimpleFile(const uint64_t& fileId) = 0;
  virtual uint64_t CloseSimpleFile(const uint64_t& fileId, const CallerInfo& caller) = 0;
  virtual uint64_t FlushSimpleFile(const uint64_t& fileId) = 0;
  virtual uint64_t ReadSimpleFileChunked(const uint64_t& fileId, const std::vector<QorCore::SimpleFileChunk>& chunks,
                                         uint8_t* data) = 0;
  virtual uint64_t ReadSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, uint8_t* data) = 0;
  virtual uint64_t WriteSimpleFileChunked(const uint64_t& fileId,
                                          const std::vector<QorCore::SimpleFileChunk>& chunks,
                                          const uint8_t* data) = 0;
  virtual uint64_t WriteSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length,
                                   const uint8_t* data) = 0;
  virtual uint64_t GetSimpleFileSize(const uint64_t& fileId, uint64_t& size) = 0;
  // 35-36. The integrity check; `result` is the OR of the per-datastore results.
  virtual uint64_t StartIntegrityCheck() = 0;
  virtual uint64_t GetIntegrityCheckProgress(uint64_t& total, uint64_t& done, uint8_t& finished,
                                             int32_t& result) = 0;
  // 37-61. Deduped files, directories, entry locks and custom metadata.
  virtual uint64_t CreateDedupedFile(const char* name, const DedupedFileInfo& request, const CallerInfo& caller,
                                     DedupedFileHandle& handle) = 0;
  virtual uint64_t OpenDedupedFile(const char* name, const CallerInfo& caller, DedupedFileInfo& info,
                                   int32_t openMode) = 0;
  virtual uint64_t FlushDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) = 0;
  virtual uint64_t CloseDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) = 0;
  virtual uint64_t WriteRawDataInDedupedFile(const WriteSession& session, const uint8_t* data,
                                             const RecordDataLayout* layout, const RecordMetadata* metadata,
                                             uint64_t count, uint64_t transactionId, const DedupedFileHandle& target,
                                             uint64_t chunkCount, const ChunkDescriptor* chunks, uint32_t dataSize,
                                             uint8_t dedupe, ErrorVector& errors, uint32_t blockSize,
                                             const uint8_t* encryptionKey) = 0;
  virtual uint64_t MatchKeysIncRefsInDedupedFile(const RecordKey* keys, uint64_t count, uint64_t transactionId,
                                                 uint32_t value, const DedupedFileHandle& target, uint64_t chunkCount,
                                                 const ChunkDescriptor* chunks, const WriteSession& session,
                                                 ErrorVector& errors) = 0;
  virtual uint64_t ReadRawDataInDedupedFile(const WriteSession& session, uint32_t blockSize, uint64_t count,
                                            std::vector<RecordMetadata>& metadata, uint8_t* data, uint64_t& dataBytes,
                                            const DedupedFileHandle& target, uint64_t chunkCount,
                                            const ChunkDescriptor* chunks, ErrorVector& errors) = 0;
  virtual uint64_t SetDedupedFileSize(const WriteSession& session, const DedupedFileHandle& handle,
                                      uint64_t size) = 0;
  virtual uint64_t CreateDedupedFileChild(const CallerInfo& caller, const DedupedFileHandle& parent,
                                          const char* childName, DedupedFileHandle& child) = 0;
  virtual uint64_t GetDedupedFilesInfo(const WriteSession& session, const std::vector<DedupedFileName>& names,
                                       ErrorVector& errors, std::vector<DedupedFileInfo>& infos) = 0;
  // `maxCount` all bits set: no limit (a remote server lists at most 4096 a call). `startIndex` moves past every name
  // looked at, left-out store files included: fewer entries, or none, is not the end; a call leaving it unmoved is.
  virtual uint64_t ListDedupeFiles(const WriteSession& session, const std::string& directory, int32_t listFiles,
                                   int32_t listDirectories, uint8_t recursive, uint64_t maxCount,
                                   uint64_t& startIndex, std::vector<DedupedFileSystemEntry>& entries) = 0;
  virtual uint64_t DeleteDedupedFiles(const WriteSession& session, const std::vector<DedupedFileName>& names,
                                      ErrorVector& errors) = 0;
  virtual uint64_t CreateDirectoryA(const WriteSession& session, const char* name) = 0;
  virtual uint64_t DeleteDirectory(const WriteSession& session, const char* name) = 0;
  virtual uint64_t LockFileSystemEntry(const DedupedFileSystemEntry& entry, int32_t lockType,
                                       const CallerInfo& caller) = 0;
  virtual uint64_t UnlockFileSystemEntry(const DedupedFileSystemEntry& entry, const CallerInfo& caller) = 0;
  // What the ended client connection left open is released.
  virtual uint64_t HandleConnectionFinished(const QorDataStructs::Uuid& connectionId) = 0;
  virtual uint64_t GetCustomMetadata(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                     CustomMetadataBlock& metadata) = 0;
  virtual uint64_t GetMetadataValue(const std::string& key, const WriteSession& session,
                                    const DedupedFileSystemEntry& entry, std::string& value) = 0;
  virtual uint64_t SetMetadataValue(const std::string& key, const std::string& value, const WriteSession& session,
                                    const DedupedFileSystemEntry& entry) = 0;
  virtual uint64_t DeleteMetadataValue(const std::string& key, const WriteSession& session,
                                       const DedupedFileSystemEntry& entry) = 0;
  virtual uint64_t GetDedupedFileSystemEntryInfo(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                                 DedupedFileInfo& info) = 0;
  // One 271-byte record per log file of the server.
  virtual uint64_t GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>& descriptions) = 0;
  virtual uint64_t Rename(const DedupedFileSystemEntry& oldEntry, const DedupedFileSystemEntry& newEntry,
                          const WriteSession& session) = 0;
  virtual uint64_t SaveLogFileToDedupedFile(const std::string& logFileName, std::string& dedupedFileName) = 0;
  // 62. The events after sequence number `after`, oldest first, at most
  // `maxCount`.
  virtual uint64_t ListEvents(uint64_t after, uint64_t maxCount,
                              std::vector<QorDataStructs::EventRecord>& events) = 0;
  // 63.
  virtual uint64_t CleanupRemoteResources() = 0;
  // 64. 1 when the start before this server followed an orderly shutdown.
  virtual uint64_t IsCleanShutdown(uint8_t& clean) = 0;
  // 65. Applies a new JSON configuration text (NUL-terminated).
  virtual uint64_t UpdateConfiguration(const char* jsonConfiguration) = 0;
};

}  // namespace QorApi
