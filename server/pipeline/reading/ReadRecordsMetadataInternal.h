#pragma once
// The per-datastore steps of a read request, run on the data reading
// service's "DataReadingDsIo" queue:
// - ReadRecordsMetadataInternal (type 6): the metadata step of one datastore
//   group; counts the request's records, each weighing one stored entry.
// - ReadRecordsMetadataResultInternal: what the metadata step hands to the
//   data step: the read list, the datastore's status, its metadata, the
//   datastore if it was opened, and the read lock (still held only when a
//   data step follows).
//
// The pointers are borrowed from the request, which outlives its steps. T is
// the stored entry kind, QorRecordRawMetadata or QorUglyRecordRawMetadata.

#include "server/datastores/interfaces/IReadableDatastore.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "qor/QorRecordId.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "qor/WriteSession.h"
#include "server/foundation/concurrency/ItemTypeId.h"
#include "server/workitems/ServiceItemMarkers.h"
#include "server/pipeline/reading/DatastoreGroup.h"
#include "server/pipeline/reading/DatastoreReadLockHold.h"
#include "server/pipeline/reading/RecordToRead.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace QorCore {

template <typename T>
class ReadRecordsMetadataInternal : public QorMisc::ExecutionQueueItem,
                                    public ExecutionQueueItems::DataReadingServiceItem {
 public:
  ReadRecordsMetadataInternal(const QorDataStructs::QorRecordId* recordIds, const DatastoreGroup* group,
                              T* metadataOutput, QorDataStructs::QorErrorCodes* statusOutput, uint64_t count,
                              bool metadataOnly, const QorRemoteCommon::WriteSession& session)
      : RecordIds(recordIds),
        Group(group),
        MetadataOutput(metadataOutput),
        StatusOutput(statusOutput),
        Count(count),
        MetadataOnly(metadataOnly),
        Session(session) {}

  uint64_t ElementsCount() const override { return Count; }
  uint32_t ElementWeight() const override { return sizeof(T); }
  uint32_t ItemType() const override { return ToUInt32(ExecutionQueueItems::ItemTypeId::ReadRecordsMetadataInternal); }

  const QorDataStructs::QorRecordId* RecordIds;
  const DatastoreGroup* Group;
  T* MetadataOutput;
  QorDataStructs::QorErrorCodes* StatusOutput;
  uint64_t Count;
  bool MetadataOnly;
  QorRemoteCommon::WriteSession Session;
};

template <typename T>
class ReadRecordsMetadataResultInternal : public ExecutionQueueItems::DataReadingServiceItem {
 public:
  uint64_t DatastoreId = 0;
  std::vector<RecordToRead<T>> ReadList;
  QorDataStructs::QorErrorCodes DatastoreStatus = QorDataStructs::QorNoError;
  std::shared_ptr<QorDataStructs::DatastoreMetadata> Metadata;
  std::shared_ptr<IReadableDatastore> Datastore;
  DatastoreReadLockHold Lock;
};

}  // namespace QorCore
