#pragma once
// The exports of qor_api_client: every storage operation as one plain function
// over a storage API handle, either an in-process server (the start exports of
// qor_local_server) or a remote connection (Connect of qor_remote_client).
// Each export calls exactly one operation of the handle and returns its
// 64-bit QorErrorCodes value (0 = success). The library neither creates,
// keeps nor frees a handle, starts no thread, installs no logger and logs
// nothing.
//
// Errors: no exception leaves an export. One thrown by the operation becomes
// 50 for a RemotingException (whatever its code), its own code for any other
// QorException, 10 for another std::exception (std::bad_alloc included) and 9
// for anything else; a non-zero code the operation returns comes back
// unchanged. A null handle, client id or out-record (an out-pointer to one
// value or record) and a negative count, size or record size are refused
// with 8 before any call.
//
// Arguments: `clientId` points to the caller's 16-byte client id; the export
// hands it to the operation as a 44-byte write session (the id, then the u64
// 2 and 20 zero bytes) or as a caller record (the id with the default
// endpoint). `ignoredId` is read by no export; callers pass their client id
// there as everywhere else. Out-arrays are sized by the caller from the count
// it passes; after the call (also a failed one) each receives the elements
// the operation produced, never more than that count.
//
// Strings are NUL-terminated and must fit their fields with the terminator:
// directory paths 4096 bytes, metadata paths and deduped-file names 255,
// metadata keys 128, metadata values 1024. A longer one is refused with 8
// before the handle is called. Out-strings are written within the same
// fields: a metadata value into at most 1024 bytes, the name of a saved log
// file into at most 255, each cut to fit and NUL-terminated.
//
// Thread safety: an export runs on the caller's thread and adds no locking;
// concurrent calls on one handle are as safe as the handle makes them.

#include "include/qor/DedupeCacheMigrationRequest.h"
#include "include/qor/DedupeCacheProperties.h"
#include "include/qor/DedupedFileInfo.h"
#include "include/qor/DedupedFileSystemEntry.h"
#include "include/qor/DedupedFileTypes.h"
#include "include/qor/EventRecord.h"
#include "include/qor/IStorageApi.h"
#include "include/qor/LogFileDescription.h"
#include "include/qor/QorRecordId.h"
#include "include/qor/QorRecordKey.h"
#include "include/qor/QorRecordMetadata.h"
#include "include/qor/QorRecordRawMetadata.h"
#include "include/qor/QorUglyRecordMetadata.h"
#include "include/qor/RecordDataDescriptor.h"
#include "include/qor/ResizeBuiltInDedupeCacheProgressResponse.h"
#include "include/qor/ServiceVersion.h"
#include "include/qor/SimpleFileChunk.h"
#include "include/qor/SpaceInfo.h"
#include "include/qor/StatisticsSnapshot.h"
#include "include/qor/Uuid.h"
#include "include/qor/WriteSessionStats.h"

#include <cstddef>
#include <cstdint>

#define QOR_API_CLIENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace QorApiClient {

using Handle = QorApi::IStorageApi*;
using ClientId = const QorDataStructs::Uuid*;
using ErrorCode = uint64_t;

// The custom-metadata block GetCustomMetadata fills: 589,824 bytes.
inline constexpr size_t CustomMetadataBlockSize = 0x90000;
// Field sizes of the strings, terminator included.
inline constexpr size_t DirectoryPathCapacity = 4096;
inline constexpr size_t EntryPathCapacity = 255;
inline constexpr size_t MetadataKeyCapacity = 128;
inline constexpr size_t MetadataValueCapacity = 1024;
inline constexpr size_t DedupedFileNameCapacity = 255;

}  // namespace QorApiClient

// Records. Counts are i32 and may not be negative (8). The `option` of the
// record operations is the record size of the storage API: a read's buffer
// holds `count` times `option` bytes. `dataLength` receives the low 32 bits
// of the bytes read.

QOR_API_CLIENT_EXPORT uint64_t WriteRawRecords(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                               int32_t count, const uint8_t* data, int32_t dataSize, uint8_t dedupe,
                                               const QorDataStructs::QorRecordMetadata* metadata,
                                               const QorDataStructs::RecordDataDescriptor* layout,
                                               QorDataStructs::QorRecordId* recordIds, uint64_t* errors,
                                               int32_t option);
QOR_API_CLIENT_EXPORT uint64_t WriteUglyRawRecords(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                   int32_t count, const uint8_t* data, int32_t dataSize,
                                                   uint8_t dedupe,
                                                   const QorDataStructs::QorUglyRecordMetadata* metadata,
                                                   const QorDataStructs::RecordDataDescriptor* layout,
                                                   QorDataStructs::QorRecordId* recordIds, uint64_t* errors,
                                                   int32_t option);
QOR_API_CLIENT_EXPORT uint64_t ReadRawRecords(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                              int32_t option, int32_t count, const QorDataStructs::QorRecordId* recordIds,
                                              uint8_t* data, QorDataStructs::QorRecordMetadata* metadata,
                                              int32_t* dataLength, uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t ReadUglyRawRecords(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                  int32_t option, int32_t count,
                                                  const QorDataStructs::QorRecordId* recordIds, uint8_t* data,
                                                  QorDataStructs::QorUglyRecordMetadata* metadata, int32_t* dataLength,
                                                  uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t DeleteRecords(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                             int32_t count, const QorDataStructs::QorRecordId* recordIds,
                                             uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t ReadKeys(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                        int32_t count, const QorDataStructs::QorRecordId* recordIds,
                                        QorDataStructs::QorRecordKey* keys, uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t ReadMetadata(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                            int32_t count, const QorDataStructs::QorRecordId* recordIds,
                                            QorDataStructs::QorRecordRawMetadata* metadata, uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t MatchKeys(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                         int32_t count, const QorDataStructs::QorRecordKey* keys,
                                         QorDataStructs::QorRecordId* recordIds, uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t MatchKeysIncrementRefs(QorApi::IStorageApi* handle,
                                                      const QorDataStructs::Uuid* clientId, int32_t count,
                                                      const QorDataStructs::QorRecordKey* keys,
                                                      QorDataStructs::QorRecordId* recordIds, uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t MatchKeysNoDedupe(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                 int32_t count, int32_t option,
                                                 const QorDataStructs::QorRecordKey* keys,
                                                 QorDataStructs::QorRecordId* recordIds, uint64_t* errors);
// `keys` may be null.
QOR_API_CLIENT_EXPORT uint64_t IncrementRefs(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                             int32_t count, const QorDataStructs::QorRecordId* recordIds,
                                             const QorDataStructs::QorRecordKey* keys, uint64_t* errors);
// `parameters`: an optional 32-byte record (null for none).
QOR_API_CLIENT_EXPORT uint64_t ValidateRecords(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                               int32_t count, int32_t option, const uint8_t* parameters,
                                               const QorDataStructs::QorRecordId* recordIds, uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t Flush(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                     uint8_t finalize, QorDataStructs::WriteSessionStats* statistics);

// Service.

QOR_API_CLIENT_EXPORT uint64_t GetServiceVersion(QorApi::IStorageApi* handle, QorDataStructs::ServiceVersion* version);
QOR_API_CLIENT_EXPORT uint64_t GetServiceInfo(QorApi::IStorageApi* handle, QorDataStructs::ServiceInfo* info);
QOR_API_CLIENT_EXPORT uint64_t GetStatistics(QorApi::IStorageApi* handle, QorMisc::StatisticsSnapshot* statistics,
                                             QorMisc::SpaceInfo* spaceInfo);
QOR_API_CLIENT_EXPORT uint64_t ForceCompaction(QorApi::IStorageApi* handle);
QOR_API_CLIENT_EXPORT uint64_t MigrateDedupeCache(QorApi::IStorageApi* handle, const void* ignoredId,
                                                  const QorDataStructs::DedupeCacheMigrationRequest* request);
QOR_API_CLIENT_EXPORT uint64_t PersistDedupeCache(QorApi::IStorageApi* handle);
QOR_API_CLIENT_EXPORT uint64_t StartResizingBuiltInDedupeCache(QorApi::IStorageApi* handle, const void* ignoredId,
                                                               uint64_t newSize);
QOR_API_CLIENT_EXPORT uint64_t GetResizeDedupeCacheProgress(
    QorApi::IStorageApi* handle, const void* ignoredId,
    QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse* progress);
QOR_API_CLIENT_EXPORT uint64_t GetDedupeCacheProperties(QorApi::IStorageApi* handle, const void* ignoredId,
                                                        QorDataStructs::DedupeCacheProperties* properties);
QOR_API_CLIENT_EXPORT uint64_t StartIntegrityCheck(QorApi::IStorageApi* handle);
QOR_API_CLIENT_EXPORT uint64_t GetIntegrityCheckProgress(QorApi::IStorageApi* handle, const void* ignoredId,
                                                         uint64_t* total, uint64_t* done, uint8_t* finished,
                                                         int32_t* result);
// `count` holds the capacity of `descriptions` on entry and receives the
// number of log files; min(capacity, number) descriptions are copied.
QOR_API_CLIENT_EXPORT uint64_t GetLogFilesDescriptionsList(QorApi::IStorageApi* handle,
                                                           QorDataStructs::LogFileDescription* descriptions,
                                                           uint64_t* count);
// `dedupedFileName` receives at most 255 bytes.
QOR_API_CLIENT_EXPORT uint64_t SaveLogFileToDedupedFile(QorApi::IStorageApi* handle, const char* logFileName,
                                                        char* dedupedFileName);
// `events` has room for `maxCount` records; `count` receives the number
// returned.
QOR_API_CLIENT_EXPORT uint64_t ListEvents(QorApi::IStorageApi* handle, uint64_t after, uint64_t maxCount,
                                          QorDataStructs::EventRecord* events, uint64_t* count);
QOR_API_CLIENT_EXPORT uint64_t CleanupRemoteResources(QorApi::IStorageApi* handle);
QOR_API_CLIENT_EXPORT uint64_t IsCleanShutdown(QorApi::IStorageApi* handle, uint8_t* clean);
QOR_API_CLIENT_EXPORT uint64_t UpdateConfiguration(QorApi::IStorageApi* handle, const char* jsonConfiguration);

// Simple files, named by the u64 id their creation returns.

QOR_API_CLIENT_EXPORT uint64_t CreateSimpleFile(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                uint64_t initialSize, uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t CreateSimpleFileWithBackingLocalFile(QorApi::IStorageApi* handle,
                                                                    const QorDataStructs::Uuid* clientId,
                                                                    uint64_t initialSize, uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t OpenSimpleFile(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                              const uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t OpenSimpleFileWithBackingLocalFile(QorApi::IStorageApi* handle,
                                                                  const QorDataStructs::Uuid* clientId,
                                                                  const uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t CloseSimpleFile(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                               const uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t DeleteSimpleFile(QorApi::IStorageApi* handle, const void* ignoredId,
                                                const uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t FlushSimpleFile(QorApi::IStorageApi* handle, const void* ignoredId,
                                               const uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t GetSimpleFileSize(QorApi::IStorageApi* handle, const void* ignoredId,
                                                 const uint64_t* fileId, uint64_t* size);
QOR_API_CLIENT_EXPORT uint64_t ReadSimpleFile(QorApi::IStorageApi* handle, const void* ignoredId,
                                              const uint64_t* fileId, uint64_t offset, int32_t length, uint8_t* data);
QOR_API_CLIENT_EXPORT uint64_t WriteSimpleFile(QorApi::IStorageApi* handle, const void* ignoredId,
                                               const uint64_t* fileId, uint64_t offset, int32_t length,
                                               const uint8_t* data);
QOR_API_CLIENT_EXPORT uint64_t ReadSimpleFileChunked(QorApi::IStorageApi* handle, const void* ignoredId,
                                                     const uint64_t* fileId, const QorCore::SimpleFileChunk* chunks,
                                                     uint64_t chunksCount, uint8_t* data);
QOR_API_CLIENT_EXPORT uint64_t WriteSimpleFileChunked(QorApi::IStorageApi* handle, const void* ignoredId,
                                                      const uint64_t* fileId, const QorCore::SimpleFileChunk* chunks,
                                                      uint64_t chunksCount, const uint8_t* data);

// Deduped files and directories. Names are 255-byte NUL-padded fields.

// Creates a file of index format `format` with `blockCount` positions of
// `blockSize` bytes and content size `fileSize`.
QOR_API_CLIENT_EXPORT uint64_t CreateDedupedFile(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                 const char* name, QorDataStructs::DedupedFileHandle* file,
                                                 uint64_t blockCount, uint64_t fileSize, int32_t format,
                                                 int32_t blockSize);
QOR_API_CLIENT_EXPORT uint64_t CreateDedupedFileChild(QorApi::IStorageApi* handle,
                                                      const QorDataStructs::Uuid* clientId,
                                                      QorDataStructs::DedupedFileHandle parent, const char* childName,
                                                      QorDataStructs::DedupedFileHandle* child);
QOR_API_CLIENT_EXPORT uint64_t OpenDedupedFile(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                               const char* name, QorDataStructs::DedupedFileInfo* info);
QOR_API_CLIENT_EXPORT uint64_t OpenDedupedFileReadOnly(QorApi::IStorageApi* handle,
                                                       const QorDataStructs::Uuid* clientId, const char* name,
                                                       QorDataStructs::DedupedFileInfo* info);
QOR_API_CLIENT_EXPORT uint64_t FlushDedupedFile(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                QorDataStructs::DedupedFileHandle file);
QOR_API_CLIENT_EXPORT uint64_t CloseDedupedFile(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                QorDataStructs::DedupedFileHandle file);
QOR_API_CLIENT_EXPORT uint64_t SetDedupedFileSize(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                  QorDataStructs::DedupedFileHandle file, uint64_t size);
// `layout` and `parameters` (an optional 32-byte record) may be null.
QOR_API_CLIENT_EXPORT uint64_t WriteRawDataInDedupedFile(
    QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId, const uint8_t* data,
    const QorDataStructs::RecordDataDescriptor* layout, const QorDataStructs::QorRecordMetadata* metadata,
    int32_t count, uint64_t requestTag, QorDataStructs::DedupedFileHandle file, uint64_t chunksCount,
    const QorDataStructs::ChunkDescriptor* chunks, int32_t dataSize, uint8_t dedupe, uint64_t* errors, int32_t option,
    const uint8_t* parameters);
QOR_API_CLIENT_EXPORT uint64_t MatchKeysIncRefsInDedupedFile(QorApi::IStorageApi* handle,
                                                             const QorDataStructs::Uuid* clientId,
                                                             const QorDataStructs::QorRecordKey* keys, uint64_t count,
                                                             uint64_t requestTag, int32_t option,
                                                             QorDataStructs::DedupedFileHandle file,
                                                             uint64_t chunksCount,
                                                             const QorDataStructs::ChunkDescriptor* chunks,
                                                             uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t ReadRawDataInDedupedFile(QorApi::IStorageApi* handle,
                                                        const QorDataStructs::Uuid* clientId,
                                                        QorDataStructs::DedupedFileHandle file, uint64_t chunksCount,
                                                        const QorDataStructs::ChunkDescriptor* chunks, int32_t option,
                                                        int32_t count, uint8_t* data,
                                                        QorDataStructs::QorRecordMetadata* metadata,
                                                        int32_t* dataLength, uint64_t* errors);
// `names`: `count` 255-byte fields; `infos` and `errors` receive one element
// per name.
QOR_API_CLIENT_EXPORT uint64_t GetDedupedFilesInfo(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                   const QorDataStructs::DedupedFileName* names, uint64_t* errors,
                                                   QorDataStructs::DedupedFileInfo* infos, uint64_t count);
QOR_API_CLIENT_EXPORT uint64_t DeleteDedupedFiles(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                  const QorDataStructs::DedupedFileName* names, uint64_t* errors,
                                                  uint64_t count);
// Lists at most `maxCount` entries of `path` (all bits set: no limit) from
// position `*cursor`, which moves past the entries returned; `entries` has
// room for `maxCount` of them and `count` receives their number.
QOR_API_CLIENT_EXPORT uint64_t ListDedupeFiles(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                               const char* path, uint8_t listFiles, uint8_t listDirectories,
                                               uint8_t recursive, uint64_t maxCount, uint64_t* cursor,
                                               uint64_t* count, QorDataStructs::DedupedFileSystemEntry* entries);
QOR_API_CLIENT_EXPORT uint64_t CreateDirectoryA(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                const char* path);
QOR_API_CLIENT_EXPORT uint64_t DeleteDirectory(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                               const char* path);
// `metadata`: room for QorApiClient::CustomMetadataBlockSize bytes.
QOR_API_CLIENT_EXPORT uint64_t GetCustomMetadata(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                 const char* path, void* metadata);
// `value`: room for QorApiClient::MetadataValueCapacity bytes.
QOR_API_CLIENT_EXPORT uint64_t GetMetadataValue(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                const char* key, const char* path, char* value);
QOR_API_CLIENT_EXPORT uint64_t SetMetadataValue(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                const char* key, const char* value, const char* path);
QOR_API_CLIENT_EXPORT uint64_t DeleteMetadataValue(QorApi::IStorageApi* handle, const QorDataStructs::Uuid* clientId,
                                                   const char* key, const char* path);
