#pragma once
// The per-datastore items of inline reference counting (queue
// "InlineLogProcessingDsIo"), made by the inline reference-count service: one
// item per datastore of a request, pointing at that datastore's group of the
// request (borrowed; the request's grouping map outlives the item).

#include "qor/QorDatastoreId.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/workitems/DatastoreProcessedCallback.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ErasedRecord.h"
#include "server/workitems/RefCountLogApplySteps.h"
#include "server/workitems/RefCountLogEntry.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore {

// One record of an inline reference-count request (a record id that occurs
// twice gets two contexts). Error starts at QorNoError (QorNoRecord for the
// empty record id) and receives the outcome; Position is the index of the
// record's error in the result.
struct RefCountRecordContext {
  QorDataStructs::QorRecordId RecordId;
  int64_t Position = -1;
  QorDataStructs::QorErrorCodes Error = QorDataStructs::QorNoError;
  int32_t Refs = 0;
  // The key the caller gave for the record, or null.
  const QorDataStructs::QorRecordKey* ExpectedKey = nullptr;
};
static_assert(sizeof(RefCountRecordContext) == 40);

}  // namespace QorCore

namespace QorCore::ExecutionQueueItems {

class ChangeRefCountInDatastore : public QorMisc::ExecutionQueueItem, public RefCountInlineProcessingServiceItem {
 public:
  ChangeRefCountInDatastore(const QorDataStructs::QorDatastoreId& datastoreId,
                            std::vector<RefCountRecordContext>* records, const boost::uuids::uuid& sessionId,
                            QorCore::DatastoreProcessedCallback callback)
      : DatastoreId(datastoreId),
        Records(records),
        SessionId(sessionId),
        DatastoreProcessedCallback(std::move(callback)) {}

  uint64_t ElementsCount() const override { return Records->size(); }
  uint32_t ElementWeight() const override { return 8; }

  QorDataStructs::QorDatastoreId DatastoreId;
  std::vector<RefCountRecordContext>* Records;
  boost::uuids::uuid SessionId;
  QorCore::DatastoreProcessedCallback DatastoreProcessedCallback;
};

class IncrementRefCountInDatastore : public ChangeRefCountInDatastore {
 public:
  using ChangeRefCountInDatastore::ChangeRefCountInDatastore;
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::IncrementRefCountInDatastore); }
};

class DecrementRefCountInDatastore : public ChangeRefCountInDatastore {
 public:
  using ChangeRefCountInDatastore::ChangeRefCountInDatastore;
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::DecrementRefCountInDatastore); }
};

class CompactDatastore : public ChangeRefCountInDatastore {
 public:
  using ChangeRefCountInDatastore::ChangeRefCountInDatastore;
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::CompactDatastore); }
};

// Adds the deltas of one datastore's ref-count log entries (type 12; not a
// ChangeRefCountInDatastore). The entries are borrowed from the caller's map.
class IncrementRefCountInDatastoreFromLogService : public QorMisc::ExecutionQueueItem,
                                                   public RefCountInlineProcessingServiceItem {
 public:
  IncrementRefCountInDatastoreFromLogService(const QorDataStructs::QorDatastoreId& datastoreId,
                                             const std::vector<RefCountLogEntry>* entries,
                                             const boost::uuids::uuid& sessionId,
                                             QorCore::DatastoreProcessedCallback callback)
      : DatastoreId(datastoreId),
        Entries(entries),
        SessionId(sessionId),
        DatastoreProcessedCallback(std::move(callback)) {}

  uint64_t ElementsCount() const override { return Entries->size(); }
  uint32_t ElementWeight() const override { return 13; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::IncrementRefCountInDatastore); }

  QorDataStructs::QorDatastoreId DatastoreId;
  const std::vector<RefCountLogEntry>* Entries;
  boost::uuids::uuid SessionId;
  QorCore::DatastoreProcessedCallback DatastoreProcessedCallback;
  RefCountLogApplySteps ApplySteps;
};

// The records of the datastore whose count reached zero (decrements only); a
// non-empty list sends the datastore to compaction. Failed: the change ended
// in a failure, after which some counts may have been written.
class ChangeRefCountInDatastoreResult : public RefCountInlineProcessingServiceItem {
 public:
  ChangeRefCountInDatastoreResult() = default;
  explicit ChangeRefCountInDatastoreResult(std::vector<QorDataStructs::QorRecordId> recordIds, bool failed = false)
      : RecordIds(std::move(recordIds)), Failed(failed) {}

  std::vector<QorDataStructs::QorRecordId> RecordIds;
  bool Failed = false;
};

class CompactDatastoreResult : public RefCountInlineProcessingServiceItem {
 public:
  // Keys and ids of the records the compaction erased.
  std::vector<ErasedRecord> ErasedKeys;
  // What the compaction step reported; kept, not examined.
  uint32_t Outcome = 0;
  // The step ended without an error code: nothing at 0 is left.
  bool Succeeded = false;
};

}  // namespace QorCore::ExecutionQueueItems
