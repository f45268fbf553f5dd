#pragma once
// The datastore metadata blob: the 39-byte header (DatastoreHeader), one entry
// per stored record in increasing index (75-byte QorRecordRawMetadata for
// record type 1, 313-byte QorUglyRecordRawMetadata for type 2) and the 8-byte
// footer, 47 + entry bytes in all. Both storage plug-ins and the metadata
// cache's persist file use exactly these two operations.
//
// Only normal records are kept in memory: a type-2 metadata packs only while
// it holds no record, and a type-2 blob parses only while none of its entries
// carries a record.

#include "server/datastores/metadata/DatastoreMetadata.h"

#include <cstdint>
#include <span>
#include <vector>

namespace QorCore {

inline constexpr size_t DatastoreMetadataBlobOverhead =
    QorDataStructs::DatastoreHeader::Size + QorDataStructs::DatastoreFooter::Size;

// Writes the blob of `metadata` into `out`, resized to exactly 47 + entry
// bytes. The zombie flag and error code come from metadata.Header; every other
// header field is built afresh (constant 1, the metadata's id and record type,
// the entry figures). A record type other than 1 and 2 fails the assertion
// `false && "Unknown metadata type"`; a type-2 metadata holding a record
// throws boost::bad_any_cast. `out` is unspecified after a failure.
void PackDatastoreMetadata(const QorDataStructs::DatastoreMetadata& metadata, std::vector<uint8_t>& out);

// The header PackDatastoreMetadata would write for `metadata`, without
// packing it (its cost does not grow with the records).
QorDataStructs::DatastoreHeader PackedDatastoreHeader(const QorDataStructs::DatastoreMetadata& metadata);

// Parses `blob` into `metadata`, which should be a default one. Never reads
// outside `blob`. Failures, all QorMisc::InvalidOperationException (code 7)
// unless noted:
//   - shorter than a header and footer, entry bytes other than entry count x
//     entry size, or shorter than 47 + entry bytes: "Invalid metadata buffer size";
//   - header magic not "DSMDHEDR": "Datastore header magic value mismatch";
//   - no "DSMDFTER" right after the entries: "Datastore footer magic value mismatch";
//   - record type other than 1 and 2: assertion `false && "Unknown metadata type"`;
//   - a type-2 entry carrying a record: std::logic_error
//     "QorUglyRecordRawMetadata is not supported".
// A blob without entries (47 bytes) parses to a metadata without records. The
// u32 at header offset 8 is not checked. After a failure `metadata` is left as
// far as the parse got; callers discard it.
void ExtractDatastoreMetadata(QorDataStructs::DatastoreMetadata& metadata, std::span<const uint8_t> blob);

}  // namespace QorCore
