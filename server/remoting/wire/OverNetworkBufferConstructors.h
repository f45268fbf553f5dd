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
//
// Stateless; any thread.

#include "include/qor/DedupeCacheProperties.h"
#include "include/qor/EventRecord.h"
#include "include/qor/QorErrorCodes.h"
#include "include/qor/QorRecordId.h"
#include "include/qor/QorRecordKey.h"
#include "include/qor/QorRecordMetadata.h"
#include "include/qor/QorRecordRawMetadata.h"
#include "include/qor/QorUglyRecordMetadata.h"
#include "include/qor/ResizeBuiltInDedupeCacheProgressResponse.h"
#include "include/qor/ServiceVersion.h"
#include "include/qor/SpaceInfo.h"
#include "include/qor/StatisticsSnapshot.h"
#include "include/qor/WriteSessionStats.h"
#include "server/remoting/wire/IntegrityCheckProgressReply.h"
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
