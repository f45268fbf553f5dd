#pragma once
// Proves that every record of a committed datastore reads back intact: the
// whole data region is read in one call (sized by the sum of the records'
// stored sizes, after a one-byte read of its last byte shows the region
// holds that much) and each record is checked on its own through the data
// compressor: against its SHA-256 checksum when it has one, else by restoring
// it (decompression is the test). An encrypted record without a checksum
// cannot be checked without its key; it is skipped with a warning. A
// datastore without records passes without reading data; records that all
// claim 0 bytes are still checked (and fail: no stored record is empty).
//
// Only reads: nothing is repaired or marked. Returns when every record is
// intact; otherwise throws DatastoreCorruptedException (57):
//   "Failed to read metadata from datastore" / "Failed to read data from
//   datastore" when either read fails, "Failed to validate checksums in
//   datastore" after every failing record was logged at error severity. A
//   record whose bytes would lie outside the data region, or whose entry
//   claims 0 unprocessed bytes (encrypted or not), is such a failing record
//   (error 66, QorPipelineBlockNotAligned) and is never read.
// Exceptions of the compressor calls themselves reach the caller unchanged.
//
// The caller holds the datastore's lock. The session is not used.
// Thread-safe: several validations may run at once on one compressor.

#include "server/datastores/interfaces/IReadableDatastore.h"
#include "qor/WriteSession.h"
#include "server/datastores/validation/IDataCompressor.h"

namespace QorCore {

void ValidateDatastore(IReadableDatastore& datastore, const QorRemoteCommon::WriteSession& session,
                       const IDataCompressor& compressor);

}  // namespace QorCore
