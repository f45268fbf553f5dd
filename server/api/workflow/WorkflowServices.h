#pragma once
// The services the workflow facade (WorkflowExecutionService, and the records
// validator it holds) works through. The assembly fills it once, after every
// one of them is built. None is owned; all outlive the facade (the services
// structure ends the facade last) and its destructor calls none of them. The
// orderly shutdown ends some of them (the integrity check, the deduped file
// service) while the facade lives: no operation reaches the facade by then.

namespace QorMisc {
class IServiceConfigurationProvider;
class ISpaceInfoRetriever;
class IStatService;
}  // namespace QorMisc

namespace QorCore {
class IDataCompressor;
class IDataProcessingService;
class IDataReadingService;
class IDataWritingService;
class IDedupeCacheMigrationService;
class IDedupeCacheService;
class IDedupeDataWriter;
class IDedupedFileService;
class IDeferredCompactionService;
class IExecutionQueueItemsFactory;
class IFileSystemObjectsRegistryInternal;
class IIntegrityCheckService;
class IRefCountInlineProcessingService;
class IRefCountLogService;
class ISimpleFileService;

struct WorkflowServices {
  QorMisc::IServiceConfigurationProvider& Configuration;
  // Free space, asked before every write-type operation.
  QorMisc::ISpaceInfoRetriever& Space;
  IExecutionQueueItemsFactory& WorkItems;
  // The raw-record write path.
  IDedupeDataWriter& DataWriter;
  IDataReadingService& DataReading;
  // Flushes of sessions.
  IDataWritingService& DataWriting;
  // Checksum validation of stored records.
  IDataProcessingService& DataProcessing;
  IRefCountInlineProcessingService& InlineCounting;
  IRefCountLogService& RefCountLogs;
  IDedupeCacheService& DedupeCache;
  IDedupeCacheMigrationService& Migration;
  IDeferredCompactionService& DeferredCompaction;
  IIntegrityCheckService& IntegrityCheck;
  // Flushed with every session flush.
  IFileSystemObjectsRegistryInternal& Registry;
  // Log files saved into deduped files are compressed through it.
  const IDataCompressor& Compressor;
  // Null when the configuration names no simple-files location: simple-file
  // operations then answer 7.
  ISimpleFileService* SimpleFiles = nullptr;
  // Null without a deduped-files location or without simple files: deduped
  // file, directory, lock, metadata and log-file archive operations then
  // answer 7.
  IDedupedFileService* DedupedFiles = nullptr;
  // Null in a process without a statistics service: a session's flush then
  // reports empty statistics.
  QorMisc::IStatService* Stats = nullptr;
};

}  // namespace QorCore
