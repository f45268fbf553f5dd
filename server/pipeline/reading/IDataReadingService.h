#pragma once
// The data reading service: reads stored records back by record id, their
// stored metadata entries, a status per record and, on request, their data.
// A request names records of one kind (normal records, stored as the 75-byte
// QorRecordRawMetadata, or ugly records, 313-byte QorUglyRecordRawMetadata)
// that may lie in many datastores; results are indexed by each id's position
// in the request.
//
// Per-record statuses: 0 read (for a data read, its data are in the buffer);
// 1 no record at that index; 2 marked corrupted; 8 its stored data are larger
// than the caller's room for one record (not copied); otherwise the failure of
// its datastore (56 for a datastore that does not exist) or of its read.
//
// Data reads: the buffer receives the data of every record read with status
// 0, back to back in request order; it holds `RecordSize` bytes for each
// record of the request (the item's record size), and a record larger than
// that gets 8.
//
// Every operation blocks its caller until the request is complete. Failures
// of a request as a whole throw: a QorMisc::QorException keeps its code and
// message, anything else arrives as a std::exception with its text.
//
// Thread safety: every operation may be called from any thread.

#include "qor/QorDatastoreId.h"
#include "qor/QorRecordId.h"
#include "qor/QorRecordRawMetadata.h"
#include "qor/WriteSession.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/workitems/ReadRecordsData.h"
#include "server/workitems/ReadRecordsMetadata.h"

#include <cstdint>
#include <memory>

namespace QorCore {

class IDataReadingService {
 public:
  virtual ~IDataReadingService() = default;
  virtual std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsMetadata(std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadata> item) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsMetadata(std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadata> item) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsData(std::shared_ptr<ExecutionQueueItems::ReadRecordsData> item) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsData(std::shared_ptr<ExecutionQueueItems::ReadRecordsData> item) = 0;
};

// The operations that other services use.
class IDataReadingServiceInternal : public IDataReadingService {
 public:
  // One datastore's whole metadata (from the metadata cache, else from the
  // datastore), under its read lock. `isActive` becomes true only when the
  // datastore was opened and is still being written. A datastore that does
  // not exist (56) returns quietly with `metadata` as it was; any other
  // failure, and a read lock that cannot be taken, throws. Ids with neither
  // record-type bit read nothing.
  virtual void ReadMetadataFromDatastore(const QorDataStructs::QorDatastoreId& datastoreId,
                                         std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata, bool& isActive,
                                         const QorRemoteCommon::WriteSession& session) = 0;
  // The same for a caller that needs only the entries of `recordIds` (of
  // this datastore): an active datastore's metadata may then hold those
  // alone, so RecordsStored may be empty while the datastore holds records;
  // its header's entry count tells.
  virtual void ReadRecordsMetadataFromDatastore(const QorDataStructs::QorDatastoreId& datastoreId,
                                                const std::vector<QorDataStructs::QorRecordId>& recordIds,
                                                std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                                                bool& isActive, const QorRemoteCommon::WriteSession& session) {
    static_cast<void>(recordIds);
    ReadMetadataFromDatastore(datastoreId, metadata, isActive, session);
  }
  // A data read of normal records on the calling thread; `recordSize` bytes
  // of `dataBuffer` per record.
  virtual std::shared_ptr<ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsDataFromDatastore(const QorDataStructs::QorRecordId* recordIds, uint64_t count, uint8_t* dataBuffer,
                               uint32_t recordSize, const QorRemoteCommon::WriteSession& session) = 0;
};

}  // namespace QorCore
