#pragma once
// The services the raw-record writer works through, filled once by the
// assembly: the work-item factory, the dedupe cache (which keys are stored),
// the chunker (distinct records cut at the datastore size limit), the data
// writing service (the chunks into the session's active datastores), inline
// reference counting and the ref-count log service (a reference to each
// stored record found, in the mode the caller picks) and the statistics.
// None is owned; all outlive the writer, which keeps no state of its own and
// whose destructor calls none of them.

namespace QorMisc {
class IStatService;
}  // namespace QorMisc

namespace QorCore {

class IDataChunker;
class IDataWritingService;
class IDedupeCacheService;
class IExecutionQueueItemsFactory;
class IRefCountInlineProcessingService;
class IRefCountLogService;

struct RecordWriterServices {
  IExecutionQueueItemsFactory& WorkItems;
  IDedupeCacheService& DedupeCache;
  const IDataChunker& Chunker;
  IDataWritingService& DataWriting;
  IRefCountInlineProcessingService& InlineCounting;
  IRefCountLogService& RefCountLogs;
  // Null in a process without statistics: nothing is counted.
  QorMisc::IStatService* Statistics = nullptr;
};

}  // namespace QorCore
