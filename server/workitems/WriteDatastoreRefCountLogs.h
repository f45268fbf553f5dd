#pragma once
// The work of one datastore of a MakeRefCountLogs request (type 17, queue
// "WriteRefCountLogs"), made by the ref-count log service. The entries are
// borrowed from the request's grouping map; the worker writes each entry's
// outcome into its Error.

#include "qor/QorDatastoreId.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "qor/WriteSession.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>
#include <vector>

namespace QorCore {

// One record of a MakeRefCountLogs request on its way to a log file.
struct RefCountLogRecordEntry {
  // Index of the record in the request.
  uint64_t Position = 0;
  // QorNoError until an outcome is set.
  QorDataStructs::QorErrorCodes Error = QorDataStructs::QorNoError;
  QorDataStructs::QorRecordId RecordId;
  int32_t Refs = 0;
  // The record's key in the request, or null when the request has none.
  const QorDataStructs::QorRecordKey* ExpectedKey = nullptr;
};
static_assert(sizeof(RefCountLogRecordEntry) == 40);

}  // namespace QorCore

namespace QorCore::ExecutionQueueItems {

class WriteDatastoreRefCountLogs : public QorMisc::ExecutionQueueItem, public RefCountLogServiceItem {
 public:
  WriteDatastoreRefCountLogs(const QorDataStructs::QorDatastoreId& datastoreId,
                             std::vector<RefCountLogRecordEntry>* entries, const QorRemoteCommon::WriteSession& session)
      : DatastoreId(datastoreId), Entries(entries), Session(session) {}

  uint64_t ElementsCount() const override { return Entries->size(); }
  uint32_t ElementWeight() const override { return 40; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::WriteDatastoreRefCountLogs); }

  QorDataStructs::QorDatastoreId DatastoreId;
  std::vector<RefCountLogRecordEntry>* Entries;
  QorRemoteCommon::WriteSession Session;
};

// Points at the item's entries, whose Error fields hold the outcomes.
class WriteDatastoreRefCountLogsResult : public RefCountLogServiceItem {
 public:
  explicit WriteDatastoreRefCountLogsResult(std::vector<RefCountLogRecordEntry>* entries) : Entries(entries) {}

  std::vector<RefCountLogRecordEntry>* Entries;
};

}  // namespace QorCore::ExecutionQueueItems
