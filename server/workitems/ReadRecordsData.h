#pragma once
// Reads records' data and stored metadata by record id (type 3, queue
// "DataReadingMain"). Ids and the destination buffer are borrowed from the
// caller, who keeps them alive until the result has arrived. The buffer holds
// RecordSize bytes for each of the Count records; no record larger than that
// is copied into it.

#include "qor/QorRecordId.h"
#include "qor/WriteSession.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <cstdint>
#include <vector>

namespace QorCore::ExecutionQueueItems {

class ReadRecordsData : public QorMisc::ExecutionQueueItem, public DataReadingServiceItem {
 public:
  ReadRecordsData(const QorDataStructs::QorRecordId* recordIds, uint8_t* dataBuffer, uint64_t count,
                  uint32_t recordSize, const QorRemoteCommon::WriteSession& session)
      : RecordIds(recordIds), DataBuffer(dataBuffer), Count(count), RecordSize(recordSize), Session(session) {}

  uint64_t ElementsCount() const override { return Count; }
  uint32_t ElementWeight() const override { return 8; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::ReadRecordsData); }

  const QorDataStructs::QorRecordId* RecordIds;
  uint8_t* DataBuffer;
  uint64_t Count;
  uint32_t RecordSize;
  QorRemoteCommon::WriteSession Session;
};

// T is the stored metadata kind (QorRecordRawMetadata or
// QorUglyRecordRawMetadata): one entry and one error per record id.
template <typename T>
class ReadRecordsDataResult : public DataReadingServiceItem {
 public:
  uint8_t* DataBuffer = nullptr;
  std::vector<T> RawMetadata;
  std::vector<QorDataStructs::QorErrorCodes> Errors;
};

}  // namespace QorCore::ExecutionQueueItems
