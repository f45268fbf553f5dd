#pragma once
// The conversions between the storage system's error codes, the record
// processor's per-record result words and the host statuses of
// include/qor/HostStatus.h, and the checks of a read's per-record codes.
// Pure functions; any thread.

#include "qor/QorRecordMetadata.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QorCoreClient {

// The host status of a QorErrorCodes value: one bit per class of outcome, 0
// for success (0 and 5), the class OtherError for every code the table does
// not name (values of 124 and above, and the lookup status 0x800000,
// included).
uint64_t HostStatusFromErrorCode(uint64_t errorCode);

// The error code of one per-record result word of qor_data_processor
// (PipelineErrors.h): 0 for 0, the pipeline code of a single failure bit, and
// 65 QorPipelineUnknownError for any other word (bit combinations, bit 0),
// so that a failed record is never taken for a good one.
uint64_t ErrorCodeFromProcessorResult(uint64_t result);

// After key matching: a key that is not stored is no failure to the host.
// Sets the codes 1 QorNoRecord, 4 QorBadKey and 56 QorDatastoreDoesNotExist
// among the first `count` entries to 0 and leaves the others.
void ClearNotFoundStatuses(uint32_t count, uint64_t* errorCodes);

// After a read of records, keys or metadata: 5 QorRecordInPendingCache is
// success to the host, yet answers matches and writes only, so a record a
// read answers with it was delivered by nothing. Sets such codes among the
// first `count` entries to 52 QorRemotingInvalidResponse and leaves the
// others.
void RefusePendingCacheReadCodes(uint32_t count, uint64_t* errorCodes);

// After a raw read: the server packs the stored bytes of the records it read
// with code 0, in order, into `available` bytes, and the stored sizes say
// where each begins. Unless those sizes add up to exactly `available` (one
// of them is wrong then, and which one is unknown), every record with code 0
// gets 2 QorRecordCorrupted and takes no bytes. Returns where each record
// left with code 0 begins, in record order.
std::vector<uint64_t> PlaceReadRecords(size_t count, const QorDataStructs::QorRecordMetadata* metadata,
                                       uint64_t available, uint64_t* errorCodes);

}  // namespace QorCoreClient
