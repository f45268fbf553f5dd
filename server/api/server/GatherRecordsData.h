#pragma once
// Turns the data of a raw-record write into the contiguous form the write
// pipeline reads: record i's data right after the data of records 0..i-1.
//
// Callers may send a block once for several records, or in another order; one
// RecordDataDescriptor per record then says where its data lies in the
// caller's buffer (SourceOffset) and where it belongs (TargetOffset, Size).
//
// - No descriptors: the caller's buffer goes through (borrowed, of
//   `dedupedDataSize` bytes) once it holds the records' data: their sizes must
//   add up to at most `dedupedDataSize` (0 when `data` is null), else the
//   batch is refused (8) before any byte of it is read. Bytes past the
//   records' data are ignored.
// - The records' data sizes add up to the declared `dedupedDataSize`: the data
//   is taken as contiguous already and goes through, borrowed; descriptors are
//   not read.
// - Otherwise a new buffer of the records' total size is made (owned; freed
//   with the result, once the forwarded write has returned) and every
//   descriptor's bytes are copied in array order (a later copy wins where
//   targets overlap). Bytes no descriptor covers are zero; the buffer is not
//   zeroed as a whole first.
//
// The result's size is what the write path may read: the caller's declared
// size for a borrowed buffer, the records' data alone for a gathered one.
//
// A null `records` with a non-zero count is refused with QorException code 8
// (QorInvalidParameter) before anything is read: the records' sizes are
// unknown.
//
// Descriptors come from remote clients and are checked before anything is
// allocated or copied, in 64-bit arithmetic: each one's Size must equal its
// record's data size, its source range must lie within `dedupedDataSize`
// bytes of `data` (0 bytes when `data` is null), and its target range within
// the total. The total must fit in 32 bits. A batch that breaks any of these
// is refused with QorException code 8 (QorInvalidParameter) before anything
// is allocated. Allocation failure: std::bad_alloc.
//
// Keeps no state; any thread may call it. The caller's buffers must not change
// during the call.

#include "qor/QorRecordMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "qor/RecordDataDescriptor.h"
#include "server/foundation/memory/OwnedOrBorrowedBytes.h"

#include <cstdint>

namespace QorServer {

// T is QorDataStructs::QorRecordMetadata or QorDataStructs::QorUglyRecordMetadata.
template <typename T>
QorMisc::OwnedOrBorrowedBytes GatherRecordsData(const uint8_t* data,
                                                const QorDataStructs::RecordDataDescriptor* descriptors,
                                                const T* records, uint64_t count, uint64_t dedupedDataSize);

extern template QorMisc::OwnedOrBorrowedBytes GatherRecordsData<QorDataStructs::QorRecordMetadata>(
    const uint8_t*, const QorDataStructs::RecordDataDescriptor*, const QorDataStructs::QorRecordMetadata*, uint64_t,
    uint64_t);
extern template QorMisc::OwnedOrBorrowedBytes GatherRecordsData<QorDataStructs::QorUglyRecordMetadata>(
    const uint8_t*, const QorDataStructs::RecordDataDescriptor*, const QorDataStructs::QorUglyRecordMetadata*,
    uint64_t, uint64_t);

}  // namespace QorServer
