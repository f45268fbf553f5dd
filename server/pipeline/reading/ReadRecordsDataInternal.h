#pragma once
// The data step of one datastore group of a read request (type 5, queue
// "DataReadingDsIo"): built from the metadata step's result, whose read list,
// metadata, datastore and still-held read lock move into it. Its result has
// no fields: the step writes statuses into the request's array and each
// record's data straight into the caller's buffer, at the offset the request
// planned for its position (borrowed pointers; the request outlives its
// steps).
//
// T is the stored entry kind, QorRecordRawMetadata or QorUglyRecordRawMetadata.

#include "server/pipeline/reading/ReadRecordsMetadataInternal.h"

namespace QorCore {

template <typename T>
class ReadRecordsDataInternal : public QorMisc::ExecutionQueueItem, public ExecutionQueueItems::DataReadingServiceItem {
 public:
  ReadRecordsDataInternal(const QorDataStructs::QorRecordId* recordIds, const DatastoreGroup* group,
                          ReadRecordsMetadataResultInternal<T>&& metadataStep,
                          QorDataStructs::QorErrorCodes* statusOutput, uint8_t* dataOutput,
                          const uint64_t* outputOffsets, uint64_t count,
                          const QorRemoteCommon::WriteSession& session)
      : RecordIds(recordIds),
        Group(group),
        DatastoreId(metadataStep.DatastoreId),
        ReadList(std::move(metadataStep.ReadList)),
        StatusOutput(statusOutput),
        DataOutput(dataOutput),
        DatastoreStatus(metadataStep.DatastoreStatus),
        Metadata(std::move(metadataStep.Metadata)),
        Datastore(std::move(metadataStep.Datastore)),
        OutputOffsets(outputOffsets),
        Count(count),
        Lock(std::move(metadataStep.Lock)),
        Session(session) {}

  uint64_t ElementsCount() const override { return 0; }
  uint32_t ElementWeight() const override { return 1; }
  uint32_t ItemType() const override { return ToUInt32(ExecutionQueueItems::ItemTypeId::ReadRecordsDataInternal); }

  const QorDataStructs::QorRecordId* RecordIds;
  const DatastoreGroup* Group;
  uint64_t DatastoreId;
  std::vector<RecordToRead<T>> ReadList;
  QorDataStructs::QorErrorCodes* StatusOutput;
  uint8_t* DataOutput;
  QorDataStructs::QorErrorCodes DatastoreStatus;
  std::shared_ptr<QorDataStructs::DatastoreMetadata> Metadata;
  std::shared_ptr<IReadableDatastore> Datastore;
  // Per request position: where its data go in DataOutput.
  const uint64_t* OutputOffsets;
  uint64_t Count;
  DatastoreReadLockHold Lock;
  QorRemoteCommon::WriteSession Session;
};

class ReadRecordsDataFromDatastoreResultInternal : public ExecutionQueueItems::DataReadingServiceItem {};

}  // namespace QorCore
