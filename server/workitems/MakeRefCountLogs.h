#pragma once
// Reference changes to be written to the session's ref-count logs (type 16).
// Not run on a queue itself: the ref-count log service splits it into one
// WriteDatastoreRefCountLogs item per datastore.

#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/WriteSession.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class MakeRefCountLogs : public QorMisc::ExecutionQueueItem, public RefCountLogServiceItem {
 public:
  MakeRefCountLogs(std::vector<QorDataStructs::QorRecordId> recordIds, std::vector<int32_t> refDeltas,
                   std::vector<QorDataStructs::QorRecordKey> recordKeys, const QorRemoteCommon::WriteSession& session)
      : RecordIds(std::move(recordIds)),
        RefDeltas(std::move(refDeltas)),
        RecordKeys(std::move(recordKeys)),
        Session(session) {}

  uint64_t ElementsCount() const override { return RecordIds.size(); }
  uint32_t ElementWeight() const override { return 8; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::MakeRefCountLogs); }

  std::vector<QorDataStructs::QorRecordId> RecordIds;
  // One per record id.
  std::vector<int32_t> RefDeltas;
  // Empty, or one per record id.
  std::vector<QorDataStructs::QorRecordKey> RecordKeys;
  QorRemoteCommon::WriteSession Session;
};

// One error per record id, in request order; QorNoRecord for an empty id.
class MakeRefCountLogsResult : public RefCountLogServiceItem, public ExecutionQueueEntryWithFailedRecords {
 public:
  using ExecutionQueueEntryWithFailedRecords::ExecutionQueueEntryWithFailedRecords;
};

}  // namespace QorCore::ExecutionQueueItems
