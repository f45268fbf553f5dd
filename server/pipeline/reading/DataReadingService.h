#pragma once
// The server's data reading service (see IDataReadingServiceInternal). A
// request runs on the "DataReadingMain" queue: its ids are grouped by
// datastore, and every group gets a metadata step and, for data reads with
// something to read, a data step, both on the "DataReadingDsIo" queue. The
// main step runs every group's metadata step first; then each record's place
// in the caller's buffer is known (back to back in request order), and the
// data steps read straight into it. A record whose data read fails leaves no
// gap: the records after it move up once every data step is done.
//
// Per datastore:
// - the metadata step takes the datastore's read lock (client kind 5), loads
//   its metadata (the metadata cache first, where partial metadata read from
//   the cache's files is used only when each entry sits at its own index and
//   every record asked for is there; else the datastore, whose metadata is
//   then cached unless it is still active), reports 1 or 2 for absent and
//   corrupted records (one log record per datastore listing them) and builds
//   the read list;
// - the data step reads the listed records' data with as few range reads as
//   their offsets allow (one read over all ranges for datastores that
//   support it when "PrefersSingleLargeRead" is set; a span past 4 GiB, or
//   one above 64 MiB whose last byte cannot be read, is read range by
//   range instead) and releases the lock.
//   A range whose records lie in the caller's buffer in their stored order is
//   read into it directly, one read per run of records that follow each
//   other there; any other range (records asked for in another order, or
//   twice), and the single large read, go through one scratch buffer that is
//   never zeroed, and each record is copied to its place.
// A datastore whose metadata cannot be loaded gives all its records the
// failure's code; records of other datastores are answered normally. A step
// that ends with an exception gives every position of the request the code
// of QorMisc::StdExceptionToErrorCode, except where a later step writes its
// own outcome.
//
// The read lock is held from the start of the metadata step to the end of
// the data step (so across the wait for the other groups' metadata steps),
// and released on every path (also when the data step can no longer be
// queued).
//
// Works through DataReadingServices (the metadata cache and the statistics
// may be absent).
//
// Destruction stops the datastore I/O queue, then the main queue; the owner
// destroys the service only after its callers have returned.

#include "server/config/ExecutionQueueSize.h"
#include "server/datastores/interfaces/IReadableDatastore.h"
#include "server/foundation/concurrency/ExecutionQueue.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/pipeline/reading/ReadRecordsDataInternal.h"
#include "server/pipeline/reading/ReadRecordsMetadataInternal.h"
#include "server/workitems/ServiceItemMarkers.h"
#include "server/pipeline/reading/DataReadingServices.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/pipeline/reading/ReadRequestBuilder.h"

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace QorCore {

class DataReadingService final : public IDataReadingServiceInternal {
 public:
  // The sizes of queues 1 "DataReadingMain" and 2 "DataReadingDsIo".
  DataReadingService(const QorMisc::ExecutionQueueSize& mainQueueSize, const QorMisc::ExecutionQueueSize& dsIoQueueSize,
                     const DataReadingServices& services);
  ~DataReadingService() override;
  DataReadingService(const DataReadingService&) = delete;
  DataReadingService& operator=(const DataReadingService&) = delete;

  std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsMetadata(std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadata> item) override;
  std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsMetadata(std::shared_ptr<ExecutionQueueItems::ReadRecordsMetadata> item) override;
  std::shared_ptr<ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>> ReadRecordsData(
      std::shared_ptr<ExecutionQueueItems::ReadRecordsData> item) override;
  std::shared_ptr<ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsData(std::shared_ptr<ExecutionQueueItems::ReadRecordsData> item) override;

  void ReadMetadataFromDatastore(const QorDataStructs::QorDatastoreId& datastoreId,
                                 std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata, bool& isActive,
                                 const QorRemoteCommon::WriteSession& session) override;
  void ReadRecordsMetadataFromDatastore(const QorDataStructs::QorDatastoreId& datastoreId,
                                        const std::vector<QorDataStructs::QorRecordId>& recordIds,
                                        std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata, bool& isActive,
                                        const QorRemoteCommon::WriteSession& session) override;
  std::shared_ptr<ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsDataFromDatastore(const QorDataStructs::QorRecordId* recordIds, uint64_t count, uint8_t* dataBuffer,
                               uint32_t recordSize, const QorRemoteCommon::WriteSession& session) override;

  // Runs `operation`; a failure becomes `status` (a QorException's code, 10
  // for another std::exception, 9 for anything else) and is logged. Never
  // throws; `status` is left alone when the operation returns.
  static void ExecuteWithErrorHandling(QorDataStructs::QorErrorCodes& status, const std::function<void()>& operation);

 private:
  using Queue = QorMisc::ExecutionQueue<ExecutionQueueItems::DataReadingServiceItem,
                                        ExecutionQueueItems::DataReadingServiceItem>;

  // Posts a public item on the main queue with `step` and waits for it.
  template <typename TResult>
  std::shared_ptr<TResult> Run(std::shared_ptr<ExecutionQueueItems::DataReadingServiceItem> item,
                               Queue::Processor step);

  // What a public read of records of kind T answers: metadata for a
  // ReadRecordsMetadata item, metadata and data for a ReadRecordsData item.
  template <typename T, typename Item>
  using ReadResult = std::conditional_t<std::is_same_v<Item, ExecutionQueueItems::ReadRecordsData>,
                                        ExecutionQueueItems::ReadRecordsDataResult<T>,
                                        ExecutionQueueItems::ReadRecordsMetadataResult<T>>;

  // The public reads, each one request on the main queue.
  template <typename T, typename Item>
  std::shared_ptr<ReadResult<T, Item>> ReadOnMainQueue(std::shared_ptr<Item> item);

  // The fan-out and join of one request. `recordSize`: the caller's room for
  // one record's data in `dataBuffer` (data reads only).
  template <typename T>
  void ReadMetadataAndData(uint64_t count, const QorDataStructs::QorRecordId* ids, std::vector<T>& metadataOut,
                           std::vector<QorDataStructs::QorErrorCodes>& statusesOut, uint8_t* dataBuffer,
                           uint32_t recordSize, bool readData, const QorRemoteCommon::WriteSession& session);

  template <typename T>
  std::shared_ptr<ReadRecordsMetadataResultInternal<T>> ReadMetadataFromDatastoreInternal(
      const ReadRecordsMetadataInternal<T>& item);
  template <typename T>
  std::shared_ptr<ReadRecordsDataFromDatastoreResultInternal> ReadRecordsDataFromDatastoreInternal(
      ReadRecordsDataInternal<T>& item);

  // `fromCache` false reads the datastore even when the metadata cache holds
  // it (the fresh metadata still replaces the cached one). With `recordIds`
  // an active datastore hands out those entries alone, and the cache is
  // asked for those records (for the whole datastore with `wholeFromCache`).
  void LoadDatastoreMetadata(uint64_t datastoreId, const std::vector<QorDataStructs::QorRecordId>& recordIds,
                             std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                             std::shared_ptr<IReadableDatastore>& datastore,
                             const QorRemoteCommon::WriteSession& session, bool fromCache = true,
                             bool wholeFromCache = false);
  bool PrefersSingleLargeRead() const;
  bool RunningInSingleInstanceMode() const;

  std::unique_ptr<Queue> mainQueue_;
  std::unique_ptr<Queue> dsIoQueue_;
  std::unique_ptr<ReadRequestBuilder> builder_;
  const DataReadingServices services_;
};

}  // namespace QorCore
