/*
 * Assembles the services for the workflow facade and the deduped files, and stops the deduped file
 * service during an unorderly teardown. Both Wire functions come late in the assembly, since they
 * require the reading, writing, inline counting and ref-count log services to exist. Required
 * members are checked one after another in written order, so the first empty one decides the label
 * in the exception. Nothing is built or stored in the structure here; the functions only pass on
 * what it holds.
 */
#include "server/api/server/wiring/FilesWiring.h"

#include "server/api/server/wiring/WiringNeeds.h"
#include "server/api/server/ServiceContext.h"
#include "server/dedupedfiles/service/IDedupedFileService.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"

#include <memory>

namespace QorServer {

// SimpleFiles and DedupedFiles are optional, so the facade can be built without either. Their
// pointers are read at the time of the call: a service put into the structure later does not show
// up in a struct returned earlier, so build them first if the facade is to use them.
QorCore::WorkflowServices WireWorkflowExecutionService(QorCore::ServiceContext& services) {
  return QorCore::WorkflowServices{
      .Configuration = WiringNeed(services.ConfigurationProvider, "the configuration"),
      .Space = WiringNeed(services.SpaceInfoRetriever, "the space information"),
      .WorkItems = WiringNeed(services.ExecutionQueueItemsFactory, "the work-item factory"),
      .DataWriter = WiringNeed(services.DataWriter, "the raw-record write path"),
      .DataReading = WiringNeed(services.DataReadingService, "the data reading service"),
      .DataWriting = WiringNeed(services.DataWritingService, "the data writing service"),
      .DataProcessing = WiringNeed(services.DataProcessingService, "the data processing service"),
      .InlineCounting = WiringNeed(services.RefCountInlineProcessingService, "inline reference counting"),
      .RefCountLogs = WiringNeed(services.RefCountLogService, "the ref-count log service"),
      .DedupeCache = WiringNeed(services.DedupeCacheService, "the dedupe cache service"),
      .Migration = WiringNeed(services.DedupeCacheMigrationService, "the dedupe cache migration service"),
      .DeferredCompaction = WiringNeed(services.DeferredCompactionService, "the deferred compaction service"),
      .IntegrityCheck = WiringNeed(services.IntegrityCheckService, "the integrity check service"),
      .Registry = WiringNeed(services.FileSystemObjectsRegistry, "the file-system objects registry"),
      .Compressor = WiringNeed(services.DataCompressor, "the data compressor"),
      .SimpleFiles = services.SimpleFileService.get(),
      .DedupedFiles = services.DedupedFileService.get(),
      .Stats = services.StatService,
  };
}

// Unlike the workflow facade, this one cannot do without the simple file service, and it is
// checked first. Three members are requested through their internal interfaces, the others through
// the types the structure exposes. Relatives is set to null here, whatever the structure contains.
QorCore::DedupedFileIo::ReaderWriterServices WireDedupedFileService(QorCore::ServiceContext& services) {
  return QorCore::DedupedFileIo::ReaderWriterServices{
      .SimpleFiles =
          WiringNeedInternal<QorCore::ISimpleFileServiceInternal>(services.SimpleFileService, "the simple file service"),
      .DataWriter = WiringNeed(services.DataWriter, "the raw-record write path"),
      .DataReader =
          WiringNeedInternal<QorCore::IDataReadingServiceInternal>(services.DataReadingService, "the data reading service"),
      .RefCounter = WiringNeedInternal<QorCore::IRefCountInlineProcessingServiceInternal>(
          services.RefCountInlineProcessingService, "inline reference counting"),
      .DataWriting = WiringNeed(services.DataWritingService, "the data writing service"),
      .Compressor = WiringNeed(services.DataCompressor, "the data compressor"),
      .RefCountLogs = WiringNeed(services.RefCountLogService, "the ref-count log service"),
      .Files = WiringNeed(services.SimpleFilesFileFactory, "the simple files' file factory"),
      .Relatives = nullptr,
  };
}

void StopFilesBackgroundWork(QorCore::ServiceContext& services) noexcept {
  // The service may be absent, either because the start failed earlier or because it was not
  // configured, and then there is nothing to stop. No exception may get past these handlers, as
  // the function is noexcept and the rest of the teardown has to follow.
  try {
    if (services.DedupedFileService) services.DedupedFileService->Stop();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::QorLocalService, QorLogger::LogSeverity::Error, e, "%s",
                      "Failed to stop the deduped file service");
  } catch (...) {
  }
}

}  // namespace QorServer
