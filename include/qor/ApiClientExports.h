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
// QorException, 122 when memory ran out (std::bad_alloc), 123 for a failed
// memory mapping, 10 for another std::exception and 9 for anything else; a
// non-zero code the operation returns comes back unchanged. A null handle,
// client id or out-record (an out-pointer to one value or record), a null
// out-array with a non-zero count or room (a read's data buffer: the count
// times the record size, or the bytes asked for), a null array of the
// records' metadata, ids or keys with a non-zero count (optional arrays, the
// layout and the keys of IncrementRefs, may stay null), a null buffer of
// bytes to write (records' data or a simple file's) with a non-zero size, a
// null array of chunk descriptors with a non-zero count, and a negative
// count, size or record size are refused with 8 before any call.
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
//
// Language: the declarations compile as C11 and as C++. They name the plain
// types of the records (QorUuid, QorRecordMetadata, ...), which in C++ are
// aliases of the storage API's types (QorDataStructs::Uuid, ...), and the
// handle type QorStorageApi (QorApi::IStorageApi in C++). A C program links
// qor_api_client and gets its handles from qor_remote_client.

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
#include "qor/StorageApiHandle.h"
#include "qor/Uuid.h"
#include "qor/WriteSessionStats.h"

#ifdef __cplusplus
#include "qor/IStorageApi.h"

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
#else
#include <stddef.h>
#include <stdint.h>

#define QOR_API_CLIENT_EXPORT __attribute__((visibility("default"))) extern
#endif

// Records. Counts are i32 and may not be negative (8). The `option` of the
// record operations is the record size of the storage API: a read's buffer
// holds `count` times `option` bytes. `dataLength` receives the low 32 bits
// of the bytes read.

QOR_API_CLIENT_EXPORT uint64_t WriteRawRecords(QorStorageApi* handle, const QorUuid* clientId, int32_t count,
                                               const uint8_t* data, int32_t dataSize, uint8_t dedupe,
                                               const QorRecordMetadata* metadata, const QorRecordDataDescriptor* layout,
                                               QorRecordId* recordIds, uint64_t* errors, int32_t option);
QOR_API_CLIENT_EXPORT uint64_t WriteUglyRawRecords(QorStorageApi* handle, const QorUuid* clientId, int32_t count,
                                                   const uint8_t* data, int32_t dataSize, uint8_t dedupe,
                                                   const QorUglyRecordMetadata* metadata,
                                                   const QorRecordDataDescriptor* layout, QorRecordId* recordIds,
                                                   uint64_t* errors, int32_t option);
QOR_API_CLIENT_EXPORT uint64_t ReadRawRecords(QorStorageApi* handle, const QorUuid* clientId, int32_t option,
                                              int32_t count, const QorRecordId* recordIds, uint8_t* data,
                                              QorRecordMetadata* metadata, int32_t* dataLength, uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t ReadUglyRawRecords(QorStorageApi* handle, const QorUuid* clientId, int32_t option,
                                                  int32_t count, const QorRecordId* recordIds, uint8_t* data,
                                                  QorUglyRecordMetadata* metadata, int32_t* dataLength,
                                                  uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t DeleteRecords(QorStorageApi* handle, const QorUuid* clientId, int32_t count,
                                             const QorRecordId* recordIds, uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t ReadKeys(QorStorageApi* handle, const QorUuid* clientId, int32_t count,
                                        const QorRecordId* recordIds, QorRecordKey* keys, uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t ReadMetadata(QorStorageApi* handle, const QorUuid* clientId, int32_t count,
                                            const QorRecordId* recordIds, QorRecordRawMetadata* metadata,
                                            uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t MatchKeys(QorStorageApi* handle, const QorUuid* clientId, int32_t count,
                                         const QorRecordKey* keys, QorRecordId* recordIds, uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t MatchKeysIncrementRefs(QorStorageApi* handle, const QorUuid* clientId, int32_t count,
                                                      const QorRecordKey* keys, QorRecordId* recordIds,
                                                      uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t MatchKeysNoDedupe(QorStorageApi* handle, const QorUuid* clientId, int32_t count,
                                                 int32_t option, const QorRecordKey* keys, QorRecordId* recordIds,
                                                 uint64_t* errors);
// `keys` may be null.
QOR_API_CLIENT_EXPORT uint64_t IncrementRefs(QorStorageApi* handle, const QorUuid* clientId, int32_t count,
                                             const QorRecordId* recordIds, const QorRecordKey* keys, uint64_t* errors);
// `parameters`: an optional 32-byte record (null for none).
QOR_API_CLIENT_EXPORT uint64_t ValidateRecords(QorStorageApi* handle, const QorUuid* clientId, int32_t count,
                                               int32_t option, const uint8_t* parameters, const QorRecordId* recordIds,
                                               uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t Flush(QorStorageApi* handle, const QorUuid* clientId, uint8_t finalize,
                                     QorWriteSessionStats* statistics);

// Service.

QOR_API_CLIENT_EXPORT uint64_t GetServiceVersion(QorStorageApi* handle, QorServiceVersion* version);
QOR_API_CLIENT_EXPORT uint64_t GetServiceInfo(QorStorageApi* handle, QorServiceInfo* info);
QOR_API_CLIENT_EXPORT uint64_t GetStatistics(QorStorageApi* handle, QorStatisticsSnapshot* statistics,
                                             QorSpaceInfo* spaceInfo);
QOR_API_CLIENT_EXPORT uint64_t ForceCompaction(QorStorageApi* handle);
QOR_API_CLIENT_EXPORT uint64_t MigrateDedupeCache(QorStorageApi* handle, const void* ignoredId,
                                                  const QorDedupeCacheMigrationRequest* request);
QOR_API_CLIENT_EXPORT uint64_t PersistDedupeCache(QorStorageApi* handle);
QOR_API_CLIENT_EXPORT uint64_t StartResizingBuiltInDedupeCache(QorStorageApi* handle, const void* ignoredId,
                                                               uint64_t newSize);
QOR_API_CLIENT_EXPORT uint64_t GetResizeDedupeCacheProgress(QorStorageApi* handle, const void* ignoredId,
                                                            QorResizeBuiltInDedupeCacheProgressResponse* progress);
QOR_API_CLIENT_EXPORT uint64_t GetDedupeCacheProperties(QorStorageApi* handle, const void* ignoredId,
                                                        QorDedupeCacheProperties* properties);
QOR_API_CLIENT_EXPORT uint64_t StartIntegrityCheck(QorStorageApi* handle);
QOR_API_CLIENT_EXPORT uint64_t GetIntegrityCheckProgress(QorStorageApi* handle, const void* ignoredId, uint64_t* total,
                                                         uint64_t* done, uint8_t* finished, int32_t* result);
// `count` holds the capacity of `descriptions` on entry and receives the
// number of log files; min(capacity, number) descriptions are copied.
QOR_API_CLIENT_EXPORT uint64_t GetLogFilesDescriptionsList(QorStorageApi* handle, QorLogFileDescription* descriptions,
                                                           uint64_t* count);
// `dedupedFileName` receives at most 255 bytes.
QOR_API_CLIENT_EXPORT uint64_t SaveLogFileToDedupedFile(QorStorageApi* handle, const char* logFileName,
                                                        char* dedupedFileName);
// `events` has room for `maxCount` records; `count` receives the number
// returned.
QOR_API_CLIENT_EXPORT uint64_t ListEvents(QorStorageApi* handle, uint64_t after, uint64_t maxCount,
                                          QorEventRecord* events, uint64_t* count);
QOR_API_CLIENT_EXPORT uint64_t CleanupRemoteResources(QorStorageApi* handle);
QOR_API_CLIENT_EXPORT uint64_t IsCleanShutdown(QorStorageApi* handle, uint8_t* clean);
QOR_API_CLIENT_EXPORT uint64_t UpdateConfiguration(QorStorageApi* handle, const char* jsonConfiguration);

// Simple files, named by the u64 id their creation returns.

QOR_API_CLIENT_EXPORT uint64_t CreateSimpleFile(QorStorageApi* handle, const QorUuid* clientId, uint64_t initialSize,
                                                uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t CreateSimpleFileWithBackingLocalFile(QorStorageApi* handle, const QorUuid* clientId,
                                                                    uint64_t initialSize, uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t OpenSimpleFile(QorStorageApi* handle, const QorUuid* clientId, const uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t OpenSimpleFileWithBackingLocalFile(QorStorageApi* handle, const QorUuid* clientId,
                                                                  const uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t CloseSimpleFile(QorStorageApi* handle, const QorUuid* clientId, const uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t DeleteSimpleFile(QorStorageApi* handle, const void* ignoredId, const uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t FlushSimpleFile(QorStorageApi* handle, const void* ignoredId, const uint64_t* fileId);
QOR_API_CLIENT_EXPORT uint64_t GetSimpleFileSize(QorStorageApi* handle, const void* ignoredId, const uint64_t* fileId,
                                                 uint64_t* size);
QOR_API_CLIENT_EXPORT uint64_t ReadSimpleFile(QorStorageApi* handle, const void* ignoredId, const uint64_t* fileId,
                                              uint64_t offset, int32_t length, uint8_t* data);
QOR_API_CLIENT_EXPORT uint64_t WriteSimpleFile(QorStorageApi* handle, const void* ignoredId, const uint64_t* fileId,
                                               uint64_t offset, int32_t length, const uint8_t* data);
QOR_API_CLIENT_EXPORT uint64_t ReadSimpleFileChunked(QorStorageApi* handle, const void* ignoredId,
                                                     const uint64_t* fileId, const QorSimpleFileChunk* chunks,
                                                     uint64_t chunksCount, uint8_t* data);
QOR_API_CLIENT_EXPORT uint64_t WriteSimpleFileChunked(QorStorageApi* handle, const void* ignoredId,
                                                      const uint64_t* fileId, const QorSimpleFileChunk* chunks,
                                                      uint64_t chunksCount, const uint8_t* data);

// Deduped files and directories. Names are 255-byte NUL-padded fields.

// Creates a file of index format `format` with `blockCount` positions of
// `blockSize` bytes and content size `fileSize`.
QOR_API_CLIENT_EXPORT uint64_t CreateDedupedFile(QorStorageApi* handle, const QorUuid* clientId, const char* name,
                                                 QorDedupedFileHandle* file, uint64_t blockCount, uint64_t fileSize,
                                                 int32_t format, int32_t blockSize);
QOR_API_CLIENT_EXPORT uint64_t CreateDedupedFileChild(QorStorageApi* handle, const QorUuid* clientId,
                                                      QorDedupedFileHandle parent, const char* childName,
                                                      QorDedupedFileHandle* child);
QOR_API_CLIENT_EXPORT uint64_t OpenDedupedFile(QorStorageApi* handle, const QorUuid* clientId, const char* name,
                                               QorDedupedFileInfo* info);
QOR_API_CLIENT_EXPORT uint64_t OpenDedupedFileReadOnly(QorStorageApi* handle, const QorUuid* clientId, const char* name,
                                                       QorDedupedFileInfo* info);
QOR_API_CLIENT_EXPORT uint64_t FlushDedupedFile(QorStorageApi* handle, const QorUuid* clientId,
                                                QorDedupedFileHandle file);
QOR_API_CLIENT_EXPORT uint64_t CloseDedupedFile(QorStorageApi* handle, const QorUuid* clientId,
                                                QorDedupedFileHandle file);
QOR_API_CLIENT_EXPORT uint64_t SetDedupedFileSize(QorStorageApi* handle, const QorUuid* clientId,
                                                  QorDedupedFileHandle file, uint64_t size);
// `layout` and `parameters` (an optional 32-byte record) may be null.
QOR_API_CLIENT_EXPORT uint64_t WriteRawDataInDedupedFile(QorStorageApi* handle, const QorUuid* clientId,
                                                         const uint8_t* data, const QorRecordDataDescriptor* layout,
                                                         const QorRecordMetadata* metadata, int32_t count,
                                                         uint64_t requestTag, QorDedupedFileHandle file,
                                                         uint64_t chunksCount, const QorChunkDescriptor* chunks,
                                                         int32_t dataSize, uint8_t dedupe, uint64_t* errors,
                                                         int32_t option, const uint8_t* parameters);
QOR_API_CLIENT_EXPORT uint64_t MatchKeysIncRefsInDedupedFile(QorStorageApi* handle, const QorUuid* clientId,
                                                             const QorRecordKey* keys, uint64_t count,
                                                             uint64_t requestTag, int32_t option,
                                                             QorDedupedFileHandle file, uint64_t chunksCount,
                                                             const QorChunkDescriptor* chunks, uint64_t* errors);
QOR_API_CLIENT_EXPORT uint64_t ReadRawDataInDedupedFile(QorStorageApi* handle, const QorUuid* clientId,
                                                        QorDedupedFileHandle file, uint64_t chunksCount,
                                                        const QorChunkDescriptor* chunks, int32_t option, int32_t count,
                                                        uint8_t* data, QorRecordMetadata* metadata, int32_t* dataLength,
                                                        uint64_t* errors);
// `names`: `count` 255-byte fields; `infos` and `errors` receive one element
// per name.
QOR_API_CLIENT_EXPORT uint64_t GetDedupedFilesInfo(QorStorageApi* handle, const QorUuid* clientId,
                                                   const QorDedupedFileName* names, uint64_t* errors,
                                                   QorDedupedFileInfo* infos, uint64_t count);
QOR_API_CLIENT_EXPORT uint64_t DeleteDedupedFiles(QorStorageApi* handle, const QorUuid* clientId,
                                                  const QorDedupedFileName* names, uint64_t* errors, uint64_t count);
// Lists at most `maxCount` entries of `path` (all bits set: no limit; a remote server lists at most 4096 a call) from
// `*cursor`, which moves past every name looked at, left-out store files included: fewer entries, or none, is not the
// end; a call leaving it unmoved is. `entries` has room for `maxCount` of them; `count` receives their number.
QOR_API_CLIENT_EXPORT uint64_t ListDedupeFiles(QorStorageApi* handle, const QorUuid* clientId, const char* path,
                                               uint8_t listFiles, uint8_t listDirectories, uint8_t recursive,
                                               uint64_t maxCount, uint64_t* cursor, uint64_t* count,
                                               QorDedupedFileSystemEntry* entries);
QOR_API_CLIENT_EXPORT uint64_t CreateDirectoryA(QorStorageApi* handle, const QorUuid* clientId, const char* path);
QOR_API_CLIENT_EXPORT uint64_t DeleteDirectory(QorStorageApi* handle, const QorUuid* clientId, const char* path);
// `metadata`: room for QorApiClient::CustomMetadataBlockSize (0x90000) bytes.
QOR_API_CLIENT_EXPORT uint64_t GetCustomMetadata(QorStorageApi* handle, const QorUuid* clientId, const char* path,
                                                 void* metadata);
// `value`: room for QorApiClient::MetadataValueCapacity (1024) bytes.
QOR_API_CLIENT_EXPORT uint64_t GetMetadataValue(QorStorageApi* handle, const QorUuid* clientId, const char* key,
                                                const char* path, char* value);
QOR_API_CLIENT_EXPORT uint64_t SetMetadataValue(QorStorageApi* handle, const QorUuid* clientId, const char* key,
                                                const char* value, const char* path);
QOR_API_CLIENT_EXPORT uint64_t DeleteMetadataValue(QorStorageApi* handle, const QorUuid* clientId, const char* key,
                                                   const char* path);
