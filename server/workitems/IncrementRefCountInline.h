#pragma once
// Requests of the inline reference-count service (queue
// "InlineLogProcessingMain"): add or release references of records directly in
// their datastores' metadata. They keep only the 16-byte id of the write
// session. The completion callback is carried on into the per-datastore items;
// the factory leaves it empty.

#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/workitems/DatastoreProcessedCallback.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/RefCountLogApplySteps.h"
#include "server/workitems/RefCountLogEntry.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class ChangeRefCountInlineBase : public QorMisc::ExecutionQueueItem, public RefCountInlineProcessingServiceItem {
 public:
  ChangeRefCountInlineBase(const boost::uuids::uuid& sessionId, QorCore::DatastoreProcessedCallback callback)
      : SessionId(sessionId), DatastoreProcessedCallback(std::move(callback)) {}

  boost::uuids::uuid SessionId;
  QorCore::DatastoreProcessedCallback DatastoreProcessedCallback;
};

// Adds one reference to each record (type 10). Keys, when given, are borrowed:
// one per record id, compared with the stored keys.
class IncrementRefCountInline : public ChangeRefCountInlineBase {
 public:
  IncrementRefCountInline(const boost::uuids::uuid& sessionId, std::vector<QorDataStructs::QorRecordId> recordIds,
                          const QorDataStructs::QorRecordKey* recordKeys, bool noKeys)
      : ChangeRefCountInlineBase(sessionId, nullptr),
        RecordIds(std::move(recordIds)),
        RecordKeys(recordKeys),
        NoKeys(noKeys) {}

  uint64_t ElementsCount() const override { return RecordIds.size(); }
  uint32_t ElementWeight() const override { return 8; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::IncrementRefCountInline); }

  std::vector<QorDataStructs::QorRecordId> RecordIds;
  const QorDataStructs::QorRecordKey* RecordKeys;
  // Set when the change comes without record keys.
  bool NoKeys;
};

// Releases one reference of each record (type 11): never with keys.
class DecrementRefCountInline : public IncrementRefCountInline {
 public:
  DecrementRefCountInline(const boost::uuids::uuid& sessionId, std::vector<QorDataStructs::QorRecordId> recordIds)
      : IncrementRefCountInline(sessionId, std::move(recordIds), nullptr, true) {}

  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::DecrementRefCountInline); }
};

// Applies the entries of ref-count log files (type 10). The entries are
// borrowed from the ref-count log service, grouped by datastore; the item
// counts one element per datastore.
class IncrementRefCountInlineFromLogService : public ChangeRefCountInlineBase {
 public:
  IncrementRefCountInlineFromLogService(const RefCountLogEntriesByDatastore* entriesByDatastore,
                                        const boost::uuids::uuid& sessionId, QorCore::DatastoreProcessedCallback callback)
      : ChangeRefCountInlineBase(sessionId, std::move(callback)), EntriesByDatastore(entriesByDatastore) {}

  uint64_t ElementsCount() const override { return EntriesByDatastore->size(); }
  uint32_t ElementWeight() const override { return 32; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::IncrementRefCountInline); }

  const RefCountLogEntriesByDatastore* EntriesByDatastore;
  RefCountLogApplySteps ApplySteps;
};

// One error per record id of the request, in request order.
class IncrementRefCountInlineResult : public ChangeRefCountResult, public ExecutionQueueEntryWithFailedRecords {
 public:
  using ExecutionQueueEntryWithFailedRecords::ExecutionQueueEntryWithFailedRecords;
};

class DecrementRefCountInlineResult : public ChangeRefCountResult, public ExecutionQueueEntryWithFailedRecords {
 public:
  using ExecutionQueueEntryWithFailedRecords::ExecutionQueueEntryWithFailedRecords;
};

// Signals completion only.
class IncrementRefCountInlineFromLogServiceResult : public RefCountInlineProcessingServiceItem {};

}  // namespace QorCore::ExecutionQueueItems
