#pragma once
// The raw-record read path, once for each record kind T (QorRecordMetadata,
// QorUglyRecordMetadata):
// - ReadRawRecordsInternal returns the stored data (still compressed and
//   encrypted, as written) and the API metadata of a list of records.
// - ReadAndWriteDataWithNoDedupe reads records found by key and writes them
//   again as new records, without asking the dedupe cache and without adding
//   references to the records read (the storage API's MatchKeysNoDedupe).
//
// Both run on the caller's thread and wait for the data reading service.
// Output buffers carry their capacity: the caller has room for `recordSize`
// bytes of data per record requested, and a record whose stored data are
// larger gets 8 (QorInvalidParameter) and is not copied.

#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "qor/WriteSession.h"
#include "server/foundation/errors/QorErrorCodes.h"

#include <tsl/robin_map.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QorCore {

class IExecutionQueueItemsFactory;
class IDataReadingService;
class IDedupeDataWriter;

// The state of one record key asked by MatchKeysNoDedupe: the id of its fresh
// copy (empty until written), its error and the positions of the request
// that carry it.
struct NoDedupeKeyContext {
  QorDataStructs::QorRecordId WrittenRecordId;
  QorDataStructs::QorErrorCodes Error = QorDataStructs::QorNoError;
  std::vector<uint64_t> Positions;
};

using NoDedupeKeyContexts =
    tsl::robin_map<QorDataStructs::QorRecordKey, NoDedupeKeyContext, QorDataStructs::QorRecordKeyHash>;
// Per record id found, the key it was found for.
using NoDedupeFoundIds =
    tsl::robin_map<QorDataStructs::QorRecordId, QorDataStructs::QorRecordKey, QorDataStructs::QorRecordIdHash>;

// Never throws. `data` holds `recordSize` bytes per record; it receives the
// data of the records read without error, back to back in request order, and
// `dataSize` their total. Ids of the other record kind (or empty ids) fail
// the whole call with 3 (QorInvalidRecordType); a failure of the read as a
// whole gives every record its code. `metadata` keeps what was converted
// before a failure.
template <typename T>
void ReadRawRecordsInternal(const QorRemoteCommon::WriteSession& session, const QorDataStructs::QorRecordId* recordIds,
                            uint8_t* data, std::vector<T>& metadata, uint64_t count, uint32_t recordSize,
                            uint64_t& dataSize, QorDataStructs::QorErrorCodes& errorCode,
                            std::vector<QorDataStructs::QorErrorCodes>& perRecordErrors,
                            IExecutionQueueItemsFactory& factory, IDataReadingService& readingService);

// The most scratch memory ReadAndWriteDataWithNoDedupe holds for record data
// at once (or one record's room, when that is larger).
inline constexpr size_t NoDedupeSliceBytes = 64 * 1024 * 1024;

// Reads `recordIds` (each found for the key `foundIds` names) with room for
// `bytesPerRecord` bytes per id, but never more than `largestRecord` (the
// maximum datastore size: no stored record is larger), and writes the
// records read as new records (`recordSize` for the statistics). The ids go
// through in the order of their values, in slices whose data fit
// NoDedupeSliceBytes, so neither the caller's room per record nor the number
// of ids sizes the memory used; the positions of one id (a key asked for
// more than once) stay in one slice, whose write makes one record holding a
// reference per position, so a key repeated more often than a slice holds
// makes its slice that long. A record whose stored key is not the key it
// was found for (the dedupe cache answers by the dedupe key alone, and may
// be stale) is not copied: its key gets 4 (QorBadKey), as a reference added
// by key would. Each key's context takes its read error, or the write's
// error and the new id. Throws when the first slice cannot be read; the caller
// turns it into an error for every key. A later slice that cannot be read
// gives its keys and those of the slices after it the failure's code, and the
// copies already written keep their ids.
template <typename T>
void ReadAndWriteDataWithNoDedupe(uint32_t bytesPerRecord, uint32_t largestRecord,
                                  const QorRemoteCommon::WriteSession& session, NoDedupeKeyContexts& keyContexts,
                                  const NoDedupeFoundIds& foundIds, std::vector<QorDataStructs::QorRecordId> recordIds,
                                  IExecutionQueueItemsFactory& factory, IDataReadingService& readingService,
                                  IDedupeDataWriter& writer, uint32_t recordSize);

}  // namespace QorCore
