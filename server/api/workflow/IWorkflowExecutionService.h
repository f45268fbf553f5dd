/*
 * Declares the operations as pure virtual methods, so a caller compiles against this interface and
 * not against the services behind it. Inputs arrive as const references or as raw arrays with a
 * separate count; results leave through reference parameters, caller-owned buffers or, in a few
 * operations, the return value. File work runs over several calls: a create call fills in an id or
 * a handle, and later calls take it back to read, write, flush or close. The interface holds no
 * data, so what links one call to the next is the session, caller, id or handle passed in.
 */
#pragma once
// The facade between the storage API object and the services: one operation
// per forwarded storage API operation. Each takes the storage API operation's
// arguments and the caller's error slot, checks what must be checked, runs the
// work on a service (or as a work item, waiting for its result), copies the
// results out and turns every failure into a code in the error slot and, where
// the operation has them, in its per-record errors.
//
// The caller sets the error slot to QorNoError before the call and returns what
// it holds afterwards. An operation whose service this server does not have
// answers 7 (QorInvalidOperation) with a message naming what is not available.
//
// Thread safety: takes no lock; any number of threads may call at once. Each
// call blocks until its work has finished.

#include "qor/IStorageApi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QorCore {

// Declared only by name, which is enough for the shared_ptr below. Code that reads the progress
// needs the full definition.
class IntegrityCheckProgress;

// The raw pointers carry no length, so an array must hold at least as many entries as the count
// passed with it. Arguments are borrowed by pointer or reference, so they must stay alive and
// unchanged by other threads until the call returns. The position of the error slot varies between
// operations, so check the order when adding a call.
class IWorkflowExecutionService {
 public:
  using WriteSession = QorRemoteCommon::WriteSession;
  using CallerInfo = QorDataStructs::CallerInfo;
  using RecordId = QorDataStructs::QorRecordId;
  using RecordKey = QorDataStructs::QorRecordKey;
  using ErrorSlot = QorDataStructs::QorErrorCodes*;
  using ErrorVector = std::vector<QorDataStructs::QorErrorCodes>;
  using DedupedFileHandle = QorDataStructs::DedupedFileHandle;
  using DedupedFileInfo = QorDataStructs::DedupedFileInfo;
  using DedupedFileName = QorDataStructs::DedupedFileName;
  using DedupedFileSystemEntry = QorDataStructs::DedupedFileSystemEntry;
  using ChunkDescriptor = QorDataStructs::ChunkDescriptor;

  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~IWorkflowExecutionService() = default;

  // Records.
  virtual void WriteRawRecords(const WriteSession& session, const uint8_t* data,
                               const QorDataStructs::QorUglyRecordMetadata* metadata, std::vector<RecordId>& recordIds,
                               uint64_t count, uint8_t dedupe, ErrorSlot error, ErrorVector& errors,
                               uint32_t writeValue) = 0;
  // Differs from the overload above only in the metadata type, which picks the one that runs. A
  // literal nullptr for the metadata fits both and does not compile. A class that overrides just
  // one of them stays abstract.
  virtual void WriteRawRecords(const WriteSession& session, const uint8_t* data,
                               const QorDataStructs::QorRecordMetadata* metadata, std::vector<RecordId>& recordIds,
                               uint64_t count, uint8_t dedupe, ErrorSlot error, ErrorVector& errors,
                               uint32_t writeValue) = 0;
  virtual void Flush(const WriteSession& session, QorDataStructs::WriteSessionStats& statistics, int32_t finalize,
                     ErrorSlot error) = 0;
  // The count belongs to `recordIds`; `keys` is a vector, so an implementation can size it itself.
  // The slot comes before the session here and after it in MatchKeys.
  virtual void ReadKeys(const RecordId* recordIds, std::vector<RecordKey>& keys, uint64_t count, ErrorSlot error,
                        const WriteSession& session, ErrorVector& errors) = 0;
  virtual void ReadMetadata(const RecordId* recordIds, std::vector<QorDataStructs::QorRecordRawMetadata>& metadata,
                            uint64_t count, ErrorSlot error, const WriteSession& session, ErrorVector& errors) = 0;
  virtual void MatchKeys(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                         const WriteSession& session, ErrorSlot error, ErrorVector& errors) = 0;
  // Nothing tells the operation how large `data` is, so the caller must provide room for all the
  // records asked for: 16 records of 4096 bytes need 65536 bytes. `dataBytes` is the output that
  // tells how much of the buffer counts.
  virtual void ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                              std::vector<QorDataStructs::QorUglyRecordMetadata>& metadata, uint64_t count,
                              uint32_t recordSize, uint64_t& dataBytes, ErrorSlot error, ErrorVector& errors) = 0;
  // The element type of the `metadata` vector picks this overload; the two vector types do not
  // convert into each other.
  virtual void ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                              std::vector<QorDataStructs::QorRecordMetadata>& metadata, uint64_t count,
                              uint32_t recordSize, uint64_t& dataBytes, ErrorSlot error, ErrorVector& errors) = 0;
  virtual void DecrementRefs(const RecordId* recordIds, uint64_t count, ErrorSlot error, const WriteSession& session,
                             ErrorVector& errors) = 0;
  // Has the same parameter types as MatchKeys, so the compiler does not notice when one is called
  // for the other.
  virtual void MatchKeysIncRefs(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                const WriteSession& session, ErrorSlot error, ErrorVector& errors) = 0;
  // Takes a record size ahead of the session and a write value at the end, which MatchKeys does
  // not have.
  virtual void MatchKeysNoDedupe(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                 uint32_t recordSize, const WriteSession& session, ErrorSlot error,
                                 ErrorVector& errors, uint32_t writeValue) = 0;
  // One count covers both arrays, so `recordIds` and `keys` must each hold that many entries, with
  // the same index meaning the same record.
  virtual void IncrementRefs(const RecordId* recordIds, const RecordKey* keys, uint64_t count,
                             const WriteSession& session, ErrorSlot error, ErrorVector& errors) = 0;
  // `parameters` is a bare byte pointer without a length, so caller and implementation must agree
  // on its size and layout.
  virtual void ValidateRecords(const RecordId* recordIds, uint64_t count, uint32_t recordSize,
                               const WriteSession& session, const uint8_t* parameters, ErrorSlot error,
                               ErrorVector& errors) = 0;

  // Simple files.
  virtual void CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId, ErrorSlot error) = 0;
  // Only the two create operations write to `fileId`; the simple-file operations below take it as
  // input. Use the id only if the slot still holds QorNoError.
  virtual void CreateSimpleFileWithBackingLocalFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId,
                                                    ErrorSlot error) = 0;
  virtual void OpenSimpleFile(const uint64_t& fileId, const CallerInfo& caller, ErrorSlot error) = 0;
  // Takes the same arguments as OpenSimpleFile, so choosing the wrong one of the pair still
  // compiles.
  virtual void OpenSimpleFileWithBackingLocalFile(const uint64_t& fileId, const CallerInfo& caller,
                                                  ErrorSlot error) = 0;
  virtual void DeleteSimpleFile(const uint64_t& fileId, ErrorSlot error) = 0;
  virtual void CloseSimpleFile(const uint64_t& fileId, const CallerInfo& caller, ErrorSlot error) = 0;
  virtual void FlushSimpleFile(const uint64_t& fileId, ErrorSlot error) = 0;
  // The chunks share one `data` buffer, which must have room for all of them together.
  virtual void ReadSimpleFileChunked(const uint64_t& fileId, const std::vector<SimpleFileChunk>& chunks,
                                     uint8_t* data, ErrorSlot error) = 0;
  // The position has 64 bits but the length only 32, so one call covers at most 4294967295 bytes.
  // A range of 6 GiB needs at least two calls.
  virtual void ReadSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, uint8_t* data,
                              ErrorSlot error) = 0;
  virtual void WriteSimpleFileChunked(const uint64_t& fileId, const std::vector<SimpleFileChunk>& chunks,
                                      const uint8_t* data, ErrorSlot error) = 0;
  virtual void WriteSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, const uint8_t* data,
                               ErrorSlot error) = 0;
  virtual void GetSimpleFileSize(const uint64_t& fileId, uint64_t& size, ErrorSlot error) = 0;

  // Compaction, the dedupe cache and the integrity check.
  virtual void ForceCompaction(ErrorSlot error) = 0;
  // ToWorkDescriptor reads such a request and throws ArgumentException for a bad count, text or
  // port. That exception must end as code 8 in the slot and not leave the operation.
  virtual void MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest& request, ErrorSlot error) = 0;
  virtual void PersistDedupeCache(ErrorSlot error) = 0;
  virtual void ResizeBuiltInDedupeCache(uint64_t newSize, ErrorSlot error) = 0;
  virtual void GetResizeDedupeCacheProgress(QorApi::IStorageApi::ResizeProgress& progress, ErrorSlot error) = 0;
  virtual void GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties& properties, ErrorSlot error) = 0;
  // A caller that kept the progress of an earlier run must ask GetIntegrityCheckProgress again
  // after a new start, as the old record does not turn into the new one.
  virtual void StartIntegrityCheck(ErrorSlot error) = 0;
  // On success `progress` shares the current run's record, which stays valid
  // for its holder when a later start replaces it.
  virtual void GetIntegrityCheckProgress(std::shared_ptr<const IntegrityCheckProgress>& progress, ErrorSlot error) = 0;

  // Deduped files, directories, entry locks, metadata and log files.
  virtual void CreateDedupedFile(const char* name, const DedupedFileInfo& request, const CallerInfo& caller,
                                 DedupedFileHandle& handle, ErrorSlot error) = 0;
  // Fills an info structure, where CreateDedupedFile fills a handle.
  virtual void OpenDedupedFile(const char* name, const CallerInfo& caller, DedupedFileInfo& info, int32_t openMode,
                               ErrorSlot error) = 0;
  virtual void FlushDedupedFile(const DedupedFileHandle& handle, const WriteSession& session, ErrorSlot error) = 0;
  virtual void CloseDedupedFile(const DedupedFileHandle& handle, const WriteSession& session, ErrorSlot error) = 0;
  // Two counts apply: `count` goes with the records and their metadata, `chunkCount` with
  // `chunks`. They, and the transaction id, are all 64-bit integers, so a swap compiles. The key
  // pointer comes without a length.
  virtual void WriteRawDataInDedupedFile(const WriteSession& session, const uint8_t* data,
                                         const QorDataStructs::QorRecordMetadata* metadata, uint64_t count,
                                         uint64_t transactionId, const DedupedFileHandle& target, uint64_t chunkCount,
                                         const ChunkDescriptor* chunks, uint32_t dataSize, uint8_t dedupe,
                                         ErrorSlot error, ErrorVector& errors, uint32_t blockSize,
                                         const uint8_t* encryptionKey) = 0;
  // Carries keys instead of data, and the session stands near the end, not first as in the write
  // above.
  virtual void MatchKeysIncRefsInDedupedFile(const RecordKey* keys, uint64_t count, uint64_t transactionId,
                                             uint32_t value, const DedupedFileHandle& target, uint64_t chunkCount,
                                             const ChunkDescriptor* chunks, const WriteSession& session,
                                             ErrorSlot error, ErrorVector& errors) = 0;
  // A failure gives every record the code and reads no byte (`dataBytes` 0).
  virtual void ReadRawDataInDedupedFile(const WriteSession& session, uint32_t blockSize, uint64_t count,
                                        std::vector<QorDataStructs::QorRecordMetadata>& metadata, uint8_t* data,
                                        uint64_t& dataBytes, const DedupedFileHandle& target, uint64_t chunkCount,
                                        const ChunkDescriptor* chunks, ErrorSlot error, ErrorVector& errors) = 0;
  virtual void SetDedupedFileSize(const WriteSession& session, const DedupedFileHandle& handle, uint64_t size,
                                  ErrorSlot error) = 0;
  virtual void CreateDeduledFileChild(const CallerInfo& caller, const DedupedFileHandle& parent, const char* childName,
                                      DedupedFileHandle& child, ErrorSlot error) = 0;
  // Replaces the content of `infos`; a failure leaves it empty and gives
  // every name the code.
  virtual void GetDedupedFilesInfo(const WriteSession& session, const std::vector<DedupedFileName>& names,
                                   ErrorVector& errors, std::vector<DedupedFileInfo>& infos, ErrorSlot error) = 0;
  // A failure returns no entry and leaves `startIndex` as it was given.
  virtual std::vector<DedupedFileSystemEntry> ListDedupedFiles(const WriteSession& session,
                                                               const std::string& directory, bool listFiles,
                                                               bool listDirectories, bool recursive,
                                                               uint64_t maxCount, uint64_t& startIndex,
                                                               ErrorSlot error) = 0;
  // One slot cannot say which of several names failed, so the outcome for each name belongs in
  // `errors`.
  virtual void DeleteDedupedFiles(const WriteSession& session, const std::vector<DedupedFileName>& names,
                                  ErrorVector& errors, ErrorSlot error) = 0;
  // Call it with the final A. CreateDirectory is a macro in the Windows headers and expands to
  // this name only in builds without UNICODE.
  virtual void CreateDirectoryA(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                ErrorSlot error) = 0;
  virtual void DeleteDirectory(const WriteSession& session, const DedupedFileSystemEntry& entry,
                               ErrorSlot error) = 0;
  virtual void LockFileSystemEntry(const DedupedFileSystemEntry& entry, int32_t lockType, const CallerInfo& caller,
                                   ErrorSlot error) = 0;
  // Takes no lock type, so the entry and the caller are all that says which lock to give up. Pass
  // the same two that were given to LockFileSystemEntry.
  virtual void UnlockFileSystemEntry(const DedupedFileSystemEntry& entry, const CallerInfo& caller,
                                     ErrorSlot error) = 0;
  // Gets nothing but the connection id, so anything to be released for that connection must be
  // found through it.
  virtual void HandleConnectionFinished(const QorDataStructs::Uuid& connectionId, ErrorSlot error) = 0;
  virtual void GetCustomMetadata(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                 QorApi::IStorageApi::CustomMetadataBlock& metadata, ErrorSlot error) = 0;
  // The returned string alone cannot tell a failure from a stored value, so check the slot before
  // using it.
  virtual std::string GetMetadataValue(const std::string& key, const WriteSession& session,
                                       const DedupedFileSystemEntry& entry, ErrorSlot error) = 0;
  // The key comes before the value; both are strings, so a swap compiles.
  virtual void SetMetadataValue(const std::string& key, const std::string& value, const WriteSession& session,
                                const DedupedFileSystemEntry& entry, ErrorSlot error) = 0;
  virtual void DeleteMetadataValue(const std::string& key, const WriteSession& session,
                                   const DedupedFileSystemEntry& entry, ErrorSlot error) = 0;
  virtual void GetDedupedFileSystemEntryInfo(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                             DedupedFileInfo& info, ErrorSlot error) = 0;
  // Both entries have the same type, so swapping them compiles and asks for the rename in the
  // opposite direction.
  virtual void Rename(const DedupedFileSystemEntry& oldEntry, const DedupedFileSystemEntry& newEntry,
                      const WriteSession& session, ErrorSlot error) = 0;
  virtual void GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>& descriptions,
                                           ErrorSlot error) = 0;
  // The result is the return value, so it means something only while the slot holds QorNoError.
  virtual std::string SaveLogFileToDedupedFile(const std::string& logFileName, ErrorSlot error) = 0;
};

}  // namespace QorCore
