#pragma once
// The marker bases that tie a work item and its result to the service whose
// execution queue runs them. A service's queue is declared over its marker for
// both work and results, so it accepts exactly that service's items; the queue
// reaches an item's QorMisc::ExecutionQueueItem part by a dynamic cast.
//
// Every work item derives from QorMisc::ExecutionQueueItem and from exactly one
// marker; every result derives from the marker of its service only. The
// simple-file and migration queues are declared over their item classes
// instead (SimpleFileIo, MigrateRedisCache). The simple-file items and their
// marker (queue 9 "SimpleFileIo") live with the simple file service, in
// server/simplefiles/service/SimpleFileIo.h, since that service sits below
// this area.
//
// Items and results are always owned through std::shared_ptr.

#include "server/foundation/errors/QorErrorCodes.h"

#include <vector>

namespace QorCore::ExecutionQueueItems {

// Queue 0 "DataProcessing".
class DataProcessingServiceItem {
 public:
  virtual ~DataProcessingServiceItem() = default;
};

// Queues 1 "DataReadingMain" and 2 "DataReadingDsIo".
class DataReadingServiceItem {
 public:
  virtual ~DataReadingServiceItem() = default;
};

// Queue 3 "DedupeCache".
class DedupeCacheServiceItem {
 public:
  virtual ~DedupeCacheServiceItem() = default;
};

// Queue 4 "DataWriting".
class DataWritingServiceItem {
 public:
  virtual ~DataWritingServiceItem() = default;
};

// Queues 5 "InlineLogProcessingMain" and 6 "InlineLogProcessingDsIo".
class RefCountInlineProcessingServiceItem {
 public:
  virtual ~RefCountInlineProcessingServiceItem() = default;
};

// Queue 7 "WriteRefCountLogs".
class RefCountLogServiceItem {
 public:
  virtual ~RefCountLogServiceItem() = default;
};

// Queue 8 "MigrateDedupeCacheMain".
class DedupeCacheMigrationServiceItem {
 public:
  virtual ~DedupeCacheMigrationServiceItem() = default;
};

// Queue 10 "DedupedFileIo".
class DedupedFileServiceItem {
 public:
  virtual ~DedupedFileServiceItem() = default;
};

// A result base: one error code per record, in request order.
class ExecutionQueueEntryWithFailedRecords {
 public:
  ExecutionQueueEntryWithFailedRecords() = default;
  explicit ExecutionQueueEntryWithFailedRecords(std::vector<QorDataStructs::QorErrorCodes> failedRecords)
      : FailedRecords(std::move(failedRecords)) {}
  virtual ~ExecutionQueueEntryWithFailedRecords() = default;

  std::vector<QorDataStructs::QorErrorCodes> FailedRecords;
};

// The common base of the two inline reference-count results.
class ChangeRefCountResult : public RefCountInlineProcessingServiceItem {};

}  // namespace QorCore::ExecutionQueueItems
