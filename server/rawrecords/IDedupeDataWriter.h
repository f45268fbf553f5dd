#pragma once
// The raw-record write path as the services below the storage API facade
// reach it (the deduped files write their records through it): store a batch
// of processed records, ask the dedupe cache for keys while adding references
// to the records found, add references to records by id. The implementation
// (DedupeDataWriter) sits beside it in this area; its header states the
// contract of each operation in full.
//
// Thread safety: every operation may be called from any thread at once.

#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "qor/WriteSession.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/workitems/AskRecordIds.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

class IDedupeDataWriter {
 public:
  // How references of records found by key are added.
  enum RefCountMode : int32_t {
    NoRefCountChange = 0,
    RefCountLogs = 1,
    InlineWithKeys = 2,
    InlineWithoutKeys = 3,
  };

  virtual ~IDedupeDataWriter() = default;

  // Stores `count` records whose data lie back to back at `data`. Never
  // throws: every failure ends in `errorCode` and `perRecordErrors` (records
  // that got an id keep it, with 0 or 5 QorRecordInPendingCache; the others
  // get the code). `refCountLogs` picks how references of records found by
  // key are added (mode 1, else 2); `dedupe` asks the dedupe cache first;
  // `recordSize` is a record's size before the client processed it.
  virtual void WriteRawRecords(const QorRemoteCommon::WriteSession& session, const uint8_t* data,
                               const QorDataStructs::QorRecordMetadata* metadata,
                               std::vector<QorDataStructs::QorRecordId>& recordIds, uint64_t count,
                               QorDataStructs::QorErrorCodes& errorCode,
                               std::vector<QorDataStructs::QorErrorCodes>& perRecordErrors, bool refCountLogs,
                               bool dedupe, uint32_t recordSize) = 0;
  virtual void WriteRawRecords(const QorRemoteCommon::WriteSession& session, const uint8_t* data,
                               const QorDataStructs::QorUglyRecordMetadata* metadata,
                               std::vector<QorDataStructs::QorRecordId>& recordIds, uint64_t count,
                               QorDataStructs::QorErrorCodes& errorCode,
                               std::vector<QorDataStructs::QorErrorCodes>& perRecordErrors, bool refCountLogs,
                               bool dedupe, uint32_t recordSize) = 0;

  // One id per key (the empty id when not found) after one reference was
  // added, in `mode`, to every record found; a record whose reference could
  // not be added counts as not found. `recordType` receives the record-type
  // byte the found ids share; ids of two types throw
  // InvalidOperationException (7).
  virtual std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> AskRecordIdsIncrementRefs(
      uint64_t count, const QorDataStructs::QorRecordKey* keys, const QorRemoteCommon::WriteSession& session,
      int32_t mode, uint32_t& recordType) = 0;
  // As above; `asked` receives the dedupe cache's answer as soon as it has
  // come, and keeps it when the call then throws. The records answered 5
  // (QorRecordInPendingCache) with an id got their reference from the ask
  // itself, directly in the session's datastore: after a throw the caller
  // holds those references and must store or give them back. No other
  // entry is to be given back then: those records got no reference, or the
  // reference service failed as a whole without naming what it added (a
  // leak at worst, never a release too many).
  virtual std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> AskRecordIdsIncrementRefs(
      uint64_t count, const QorDataStructs::QorRecordKey* keys, const QorRemoteCommon::WriteSession& session,
      int32_t mode, uint32_t& recordType, std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult>& asked) = 0;

  // Adds one reference to each of `count` records (empty ids need none);
  // `failedRecords` (count entries) takes each record's failure where it
  // still holds 0. `keys` may be null.
  virtual void IncrementRefCount(const QorDataStructs::QorRecordId* recordIds, uint64_t count,
                                 std::vector<QorDataStructs::QorErrorCodes>& failedRecords,
                                 const QorDataStructs::QorRecordKey* keys, const QorRemoteCommon::WriteSession& session,
                                 int32_t mode) = 0;
};

}  // namespace QorCore
