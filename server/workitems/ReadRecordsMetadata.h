#pragma once
// Reads records' stored metadata by record id (type 4, queue
// "DataReadingMain"). The ids are borrowed from the caller.

#include "qor/QorRecordId.h"
#include "qor/WriteSession.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class ReadRecordsMetadata : public QorMisc::ExecutionQueueItem, public DataReadingServiceItem {
 public:
  ReadRecordsMetadata(const QorDataStructs::QorRecordId* recordIds, uint64_t count,
                      const QorRemoteCommon::WriteSession& session)
      : RecordIds(recordIds), Count(count), Session(session) {}

  uint64_t ElementsCount() const override { return Count; }
  uint32_t ElementWeight() const override { return 8; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::ReadRecordsMetadata); }

  const QorDataStructs::QorRecordId* RecordIds;
  uint64_t Count;
  QorRemoteCommon::WriteSession Session;
};

// T is the stored metadata kind: one entry and one error per record id.
template <typename T>
class ReadRecordsMetadataResult : public DataReadingServiceItem {
 public:
  std::vector<T> RawMetadata;
  std::vector<QorDataStructs::QorErrorCodes> Errors;
};

}  // namespace QorCore::ExecutionQueueItems
