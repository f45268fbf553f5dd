#pragma once
// The replies of the storage operations, one constructor per reply shape, and
// the one request that is built contiguously (StopInstance). Both ends use
// them: the server's dispatcher to send, the remote client to know what to
// read.
//
// Buffer form: a NonOwningDataBuffer with an owned ResponseHeaderCommon
// (response signature, the request's session id and operation code, Result,
// PayloadSize), owned copies of the fixed reply records, and non-owned blocks
// over the caller's arrays. The arrays must hold the stated number of elements
// and outlive the buffer; an array of N > 0 elements given as null fails the
// assertion of PushDataBlockInternal.
//
// Contiguous form: the whole message written into a byte vector resized to its
// exact length; a length that does not come out right fails the assertion
// "offset == responseBuffer.size()" (requests: "offset == requestBuffer.size()").
//
// Payload sizes (N records, M events, D data bytes):
//   service version 8, service info 12, record ids 62 + 16N, error codes
//   62 + 8N, keys 62 + 56N, raw metadata 62 + 83N, read records
//   66 + (61 or 300 + 8)N + D, integrity check progress 21, events
//   8 + 1100M, dedupe cache properties 49, resize progress 44, statistics
//   2288, flush 272; header-only replies 0.
// Files (N records or names, K listed entries, D data bytes): simple file 24,
//   simple file size 32, simple file read 24 + D, deduped file 283, deduped
//   file information 68, deduped-file record codes 78 + 8N, deduped-file read
//   82 + 69N + D, files information 76N, per-file codes 8N, listing
//   16 + 291K, custom metadata 589,824, metadata value 1,168.
//
// Stateless; any thread.

#include "qor/CustomMetadataBlock.h"
#include "qor/DedupeCacheProperties.h"
#include "qor/DedupedFileInfo.h"
#include "qor/DedupedFileSystemEntry.h"
#include "qor/DedupedFileTypes.h"
#include "qor/EventRecord.h"
#include "qor/QorErrorCodes.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorRecordRawMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "qor/ResizeBuiltInDedupeCacheProgressResponse.h"
#include "qor/ServiceVersion.h"
#include "qor/SpaceInfo.h"
#include "qor/StatisticsSnapshot.h"
#include "qor/WriteSessionStats.h"
#include "server/remoting/wire/IntegrityCheckProgressReply.h"
#include "server/remoting/wire/MetadataValueReply.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <cstdint>
#include <vector>

namespace QorRemoteCommon::OverNetworkBufferConstructors {

using OverNetworkStructures::NonOwningDataBuffer;
using OverNetworkStructures::SessionId;

// Buffer form.

// The header alone, PayloadSize 0.
NonOwningDataBuffer ConstructBufferForHeaderOnlyResponse(const SessionId& sessionId, int32_t operation, int64_t result);
NonOwningDataBuffer ConstructBufferForServiceVersionResponse(const SessionId& sessionId, int64_t result,
                                                             const QorDataStructs::ServiceVersion& version);
NonOwningDataBuffer ConstructBufferForServiceInfoResponse(const SessionId& sessionId, int64_t result,
                                                          const QorDataStructs::ServiceInfo& info);
// Writes and matches: IoRequestHeader (N, recordSize), N ids, N error codes.
NonOwningDataBuffer ConstructBufferForRecordIdsResponse(const SessionId& sessionId, int32_t operation, int64_t result,
                                                        int32_t recordsCount, uint32_t recordSize,
                                                        const QorDataStructs::QorRecordId* recordIds,
                                                        const QorDataStructs::QorErrorCodes* errors);
// Delete, references, validation: IoRequestHeader (N, 0), N error codes.
NonOwningDataBuffer ConstructBufferForErrorCodesResponse(const SessionId& sessionId, int32_t operation, int64_t result,
                                                         int32_t recordsCount,
                                                         const QorDataStructs::QorErrorCodes* errors);
NonOwningDataBuffer ConstructBufferForReadKeysResponse(const SessionId& sessionId, int64_t result, int32_t recordsCount,
                                                       const QorDataStructs::QorRecordKey* keys,
                                                       const QorDataStructs::QorErrorCodes* errors);
NonOwningDataBuffer ConstructBufferForReadMetadataResponse(const SessionId& sessionId, int64_t result,
                                                           int32_t recordsCount,
                                                           const QorDataStructs::QorRecordRawMetadata* metadata,
                                                           const QorDataStructs::QorErrorCodes* errors);
// Reads of either record kind: IoRequestHeader (N, recordSize), u32 D, the D
// data bytes (no block when D is 0), N metadata records, N error codes.
template <typename Metadata>
NonOwningDataBuffer ConstructBufferForReadRecordsResponse(const SessionId& sessionId, int32_t operation, int64_t result,
                                                          int32_t recordsCount, uint32_t recordSize,
                                                          const uint8_t* data, uint32_t dataBytes,
                                                          const Metadata* metadata,
                                                          const QorDataStructs::QorErrorCodes* errors);
extern template NonOwningDataBuffer ConstructBufferForReadRecordsResponse<QorDataStructs::QorRecordMetadata>(
    const SessionId&, int32_t, int64_t, int32_t, uint32_t, const uint8_t*, uint32_t,
    const QorDataStructs::QorRecordMetadata*, const QorDataStructs::QorErrorCodes*);
extern template NonOwningDataBuffer ConstructBufferForReadRecordsResponse<QorDataStructs::QorUglyRecordMetadata>(
    const SessionId&, int32_t, int64_t, int32_t, uint32_t, const uint8_t*, uint32_t,
    const QorDataStructs::QorUglyRecordMetadata*, const QorDataStructs::QorErrorCodes*);
NonOwningDataBuffer ConstructBufferForIntegrityCheckProgressResponse(
    const SessionId& sessionId, int64_t result, const OverNetworkStructures::IntegrityCheckProgressReply& progress);
// u64 M, then the M events.
NonOwningDataBuffer ConstructBufferForListEventsResponse(const SessionId& sessionId, int64_t result,
                                                         const QorDataStructs::EventRecord* events,
                                                         uint64_t eventsCount);
NonOwningDataBuffer ConstructBufferForDedupeCachePropertiesResponse(
    const SessionId& sessionId, int64_t result, const QorDataStructs::DedupeCacheProperties& properties);
NonOwningDataBuffer ConstructBufferForResizeDedupeCacheProgressResponse(
    const SessionId& sessionId, int64_t result,
    const OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse& progress);
// Simple files: a SimpleFileRequest with `fileId` and a zero caller id;
// the size reply adds the u64 size, the read reply the `length` bytes read.
NonOwningDataBuffer ConstructBufferForSimpleFileResponse(const SessionId& sessionId, int32_t operation, int64_t result,
                                                         uint64_t fileId);
NonOwningDataBuffer ConstructBufferForSimpleFileSizeResponse(const SessionId& sessionId, int64_t result,
                                                             uint64_t fileId, uint64_t size);
NonOwningDataBuffer ConstructBufferForReadSimpleFileResponse(const SessionId& sessionId, int64_t result,
                                                             uint64_t fileId, const uint8_t* data, uint64_t length);
// One deduped file: a DedupedFileRequest with an empty path, `handle` and a
// zero caller id.
NonOwningDataBuffer ConstructBufferForDedupedFileResponse(const SessionId& sessionId, int32_t operation,
                                                          int64_t result,
                                                          const QorDataStructs::DedupedFileHandle& handle);
// The 68-byte information record of one file (open, entry information).
NonOwningDataBuffer ConstructBufferForDedupedFileInfoResponse(const SessionId& sessionId, int32_t operation,
                                                              int64_t result,
                                                              const QorDataStructs::DedupedFileInfo& info);
// Writes and matches inside a deduped file: DedupedFileIoReply (no chunks,
// `requestTag`, IoRequestHeader (N, 0)), N error codes.
NonOwningDataBuffer ConstructBufferForDedupedFileCodesResponse(const SessionId& sessionId, int32_t operation,
                                                               int64_t result, uint64_t requestTag,
                                                               int32_t recordsCount,
                                                               const QorDataStructs::QorErrorCodes* errors);
// Reads inside a deduped file: DedupedFileIoReply (tag 0, IoRequestHeader
// (N, recordSize)), u32 D, N metadata records, N error codes, then the D
// data bytes.
NonOwningDataBuffer ConstructBufferForReadDedupedFileResponse(const SessionId& sessionId, int64_t result,
                                                              int32_t recordsCount, uint32_t recordSize,
                                                              const QorDataStructs::QorRecordMetadata* metadata,
                                                              const QorDataStructs::QorErrorCodes* errors,
                                                              const uint8_t* data, uint32_t dataBytes);
// N information records, N error codes.
NonOwningDataBuffer ConstructBufferForDedupedFilesInfoResponse(const SessionId& sessionId, int64_t result,
                                                               const QorDataStructs::DedupedFileInfo* infos,
                                                               const QorDataStructs::QorErrorCodes* errors,
                                                               uint64_t filesCount);
// N error codes alone.
NonOwningDataBuffer ConstructBufferForDeleteDedupedFilesResponse(const SessionId& sessionId, int64_t result,
                                                                 const QorDataStructs::QorErrorCodes* errors,
                                                                 uint64_t filesCount);
// ListDedupeFilesReplyHeader {cursor, K}, then the K entries.
NonOwningDataBuffer ConstructBufferForListDedupeFilesResponse(const SessionId& sessionId, int64_t result,
                                                              uint64_t cursor,
                                                              const QorDataStructs::DedupedFileSystemEntry* entries,
                                                              uint64_t entriesCount);
// The whole block, not copied.
NonOwningDataBuffer ConstructBufferForCustomMetadataResponse(
    const SessionId& sessionId, int64_t result, const QorCore::DedupedFileIo::CustomMetadataBlock& metadata);
NonOwningDataBuffer ConstructBufferForMetadataValueResponse(const SessionId& sessionId, int64_t result,
                                                            const OverNetworkStructures::MetadataValueReply& value);

// Contiguous form.

void ConstructBufferForFlushResponse(const SessionId& sessionId, int64_t result,
                                     const QorDataStructs::WriteSessionStats& statistics,
                                     std::vector<uint8_t>& responseBuffer);
void ConstructBufferForForceCompactionResponse(const SessionId& sessionId, int64_t result,
                                               std::vector<uint8_t>& responseBuffer);
void ConstructBufferForGetStatisticsResponse(const SessionId& sessionId, int64_t result,
                                             const QorMisc::StatisticsSnapshot& statistics,
                                             const QorMisc::SpaceInfo& spaceInfo, std::vector<uint8_t>& responseBuffer);
void ConstructBufferForMigrateDedupeCacheResponse(const SessionId& sessionId, int64_t result,
                                                  std::vector<uint8_t>& responseBuffer);
// Result 0, no payload.
void ConstructBufferForStopInstanceResponse(const SessionId& sessionId, std::vector<uint8_t>& responseBuffer);
// 51 bytes: the request signature, the session id, operation 31, service id
// 250 whoever sends it, no payload, IsRetry 0.
void ConstructBufferForStopInstanceRequest(const SessionId& sessionId, std::vector<uint8_t>& requestBuffer);

}  // namespace QorRemoteCommon::OverNetworkBufferConstructors
