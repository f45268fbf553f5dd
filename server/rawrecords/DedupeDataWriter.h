#pragma once
// The raw-record write path: stores batches of records whose data the client
// has already processed (compressed, encrypted) and whose metadata carries
// the record key and the data size, and hands back one record id and one
// error per record. A record whose key the dedupe cache knows is not written
// again: its stored copy gets one more reference (through ref-count logs or
// inline). A key repeated inside the batch is written once and referenced
// once per further occurrence. The rest is chunked at the datastore size
// limit and written by the data writing service into the session's active
// datastores.
//
// Every operation runs on the caller's thread and waits there for the dedupe
// cache, the reference-count services and the data writing service.
//
// Per-record errors: 0, or 5 (QorRecordInPendingCache: already written by
// this session into a datastore not yet committed; the id is valid) count as
// success; a record found pending keeps its id and 5 also when the batch
// fails later (the ask added its reference). A batch is refused as a whole
// with 8 (QorInvalidParameter) before anything is looked up or written when
// a record is too large for a datastore (DataSize at least the maximum
// datastore size), when its sizes do not add up in 64 bits, or when its
// count cannot be held in memory; the log line of a record too large names
// the record, its size, the limit and the setting "datastoreMaxSize", once
// for the call. When a
// chunk fails, the records written by the other chunks keep their ids and
// code 0 (their references belong to the caller); only records without an id
// get the failure's code: a failure of ours keeps its code (a storage that
// cannot be reached answers 58 for cloud storage, 14 for local files), any
// other answers 10.
//
// Works through RecordWriterServices, which must outlive the writer.
//
// Thread safety: no state of its own; any number of threads may call.

#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "qor/WriteSession.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/rawrecords/IDedupeDataWriter.h"
#include "server/rawrecords/RecordWriterServices.h"
#include "server/workitems/AskRecordIds.h"
#include "server/workitems/records/RecordDataBuffer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

class DedupeDataWriter : public IDedupeDataWriter {
 public:
  // `datastoreMaxSize`: the configured "DatastoreMaxSize", the limit every
  // record of a batch is checked against.
  DedupeDataWriter(const RecordWriterServices& services, uint32_t datastoreMaxSize);

  // Never throws: every failure ends in `errorCode` and `perRecordErrors`
  // (records that got an id keep it, with 0 or 5; the others get the code).
  // A batch of no records returns at once with empty outputs and code 0.
  // `refCountLogs` picks mode 1 (else 2) for the references of found
  // records; `dedupe` asks the dedupe cache first; `recordSize` is the size
  // of a record before the client processed it (statistics only).
  template <typename T>
  void WriteRawRecords(const QorRemoteCommon::WriteSession& session, const uint8_t* data, const T* metadata,
                       std::vector<QorDataStructs::QorRecordId>& recordIds, uint64_t count,
                       QorDataStructs::QorErrorCodes& errorCode,
                       std::vector<QorDataStructs::QorErrorCodes>& perRecordErrors, bool refCountLogs, bool dedupe,
                       uint32_t recordSize);
  // IDedupeDataWriter: the two record kinds of the template above.
  void WriteRawRecords(const QorRemoteCommon::WriteSession& session, const uint8_t* data,
                       const QorDataStructs::QorRecordMetadata* metadata,
                       std::vector<QorDataStructs::QorRecordId>& recordIds, uint64_t count,
                       QorDataStructs::QorErrorCodes& errorCode,
                       std::vector<QorDataStructs::QorErrorCodes>& perRecordErrors, bool refCountLogs, bool dedupe,
                       uint32_t recordSize) override;
  void WriteRawRecords(const QorRemoteCommon::WriteSession& session, const uint8_t* data,
                       const QorDataStructs::QorUglyRecordMetadata* metadata,
                       std::vector<QorDataStructs::QorRecordId>& recordIds, uint64_t count,
                       QorDataStructs::QorErrorCodes& errorCode,
                       std::vector<QorDataStructs::QorErrorCodes>& perRecordErrors, bool refCountLogs, bool dedupe,
                       uint32_t recordSize) override;

  // Writes `records`, whose data lie back to back in `buffer` (`offsets`
  // null) or each at its offset in it, `recordBytes` in all, and fills
  // `recordIds` (one per record, empty on entry). Throws on failure; ids of
  // records that were written are in `recordIds` even then.
  template <typename T>
  void WriteDataToDatastores(std::vector<QorDataStructs::QorRecordId>& recordIds, const RecordDataBuffer& buffer,
                             const std::vector<T>& records, const std::vector<uint64_t>* offsets,
                             uint64_t recordBytes, const QorRemoteCommon::WriteSession& session, uint32_t recordSize);

  // Asks the dedupe cache for the ids of `count` keys and adds a reference
  // (in `mode`) to each record found in it; a record whose reference could
  // not be added counts as not found. `recordType` receives the record-type
  // byte shared by the ids found (0 when none); ids of two types throw
  // InvalidOperationException "All records should be of the same type"
  // (code 7).
  std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> AskRecordIdsIncrementRefs(
      uint64_t count, const QorDataStructs::QorRecordKey* keys, const QorRemoteCommon::WriteSession& session,
      int32_t mode, uint32_t& recordType) override;
  // As above; `asked` receives the dedupe cache's answer as soon as it has
  // come, so that a failure after it still shows which records the ask
  // itself referenced (those pending for the session, answered 5). Entries
  // answered 5 are never changed afterwards.
  std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> AskRecordIdsIncrementRefs(
      uint64_t count, const QorDataStructs::QorRecordKey* keys, const QorRemoteCommon::WriteSession& session,
      int32_t mode, uint32_t& recordType, std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult>& asked) override;

  // Adds one reference to each of `count` records (empty ids need none);
  // `failedRecords` (count entries) takes each record's failure where it
  // still holds 0. `keys` may be null.
  void IncrementRefCount(const QorDataStructs::QorRecordId* recordIds, uint64_t count,
                         std::vector<QorDataStructs::QorErrorCodes>& failedRecords,
                         const QorDataStructs::QorRecordKey* keys, const QorRemoteCommon::WriteSession& session,
                         int32_t mode) override;

  // Every record without an id gets `code`, every record with one 0.
  void FillErrorBuffer(const std::vector<QorDataStructs::QorRecordId>& recordIds,
                       std::vector<QorDataStructs::QorErrorCodes>& perRecordErrors,
                       QorDataStructs::QorErrorCodes code);

 private:
  RecordWriterServices services_;
  uint32_t datastoreMaxSize_;
};

extern template void DedupeDataWriter::WriteRawRecords<QorDataStructs::QorRecordMetadata>(
    const QorRemoteCommon::WriteSession&, const uint8_t*, const QorDataStructs::QorRecordMetadata*,
    std::vector<QorDataStructs::QorRecordId>&, uint64_t, QorDataStructs::QorErrorCodes&,
    std::vector<QorDataStructs::QorErrorCodes>&, bool, bool, uint32_t);
extern template void DedupeDataWriter::WriteRawRecords<QorDataStructs::QorUglyRecordMetadata>(
    const QorRemoteCommon::WriteSession&, const uint8_t*, const QorDataStructs::QorUglyRecordMetadata*,
    std::vector<QorDataStructs::QorRecordId>&, uint64_t, QorDataStructs::QorErrorCodes&,
    std::vector<QorDataStructs::QorErrorCodes>&, bool, bool, uint32_t);
extern template void DedupeDataWriter::WriteDataToDatastores<QorDataStructs::QorRecordMetadata>(
    std::vector<QorDataStructs::QorRecordId>&, const RecordDataBuffer&,
    const std::vector<QorDataStructs::QorRecordMetadata>&, const std::vector<uint64_t>*, uint64_t,
    const QorRemoteCommon::WriteSession&, uint32_t);
extern template void DedupeDataWriter::WriteDataToDatastores<QorDataStructs::QorUglyRecordMetadata>(
    std::vector<QorDataStructs::QorRecordId>&, const RecordDataBuffer&,
    const std::vector<QorDataStructs::QorUglyRecordMetadata>&, const std::vector<uint64_t>*, uint64_t,
    const QorRemoteCommon::WriteSession&, uint32_t);

}  // namespace QorCore
