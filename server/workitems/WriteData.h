#pragma once
// One chunk of a deduplicated batch to be written into the session's active
// datastores (type 2 for both record kinds, queue "DataWriting"). The item
// holds the chunk's shared DedupedData, which keeps the chunk's bytes and
// records alive while the item waits.
//
// T is QorDataStructs::QorRecordMetadata or QorDataStructs::QorUglyRecordMetadata.

#include "qor/QorRecordId.h"
#include "qor/WriteSession.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"
#include "server/workitems/records/DedupedDataChunk.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore::ExecutionQueueItems {

template <typename T>
class WriteData : public QorMisc::ExecutionQueueItem, public DataWritingServiceItem {
 public:
  WriteData(const DedupedDataChunk<T>& chunk, const QorRemoteCommon::WriteSession& session)
      : RecordsCount(chunk.RecordsCount),
        BytesCount(chunk.BytesCount),
        Data(chunk.Data),
        Records(chunk.Records),
        Owner(chunk.Owner),
        Session(session) {}

  // The chunk's bytes.
  uint64_t ElementsCount() const override { return BytesCount; }
  uint32_t ElementWeight() const override { return 1; }
  uint32_t ItemType() const override { return ToUInt32(ItemTypeId::WriteData); }

  uint64_t RecordsCount;
  uint64_t BytesCount;
  const uint8_t* Data;
  const DedupedRecord<T>* Records;
  std::shared_ptr<DedupedData<T>> Owner;
  QorRemoteCommon::WriteSession Session;
};

// As the result of one item: one id per record of the item, in item order.
// The raw-record write path also keeps one per batch, with one slot per
// record of the batch, which the items' completions fill.
class WriteDataResult : public DataWritingServiceItem {
 public:
  std::vector<QorDataStructs::QorRecordId> RecordIds;
};

}  // namespace QorCore::ExecutionQueueItems
