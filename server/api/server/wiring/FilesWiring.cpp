#include "server/api/server/wiring/FilesWiring.h"

#include "server/foundation/ServiceContext.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"
#include "server/foundation/errors/QorException.h"

#include <memory>
#include <string>

namespace QorServer {

namespace {

// The service a member holds; a missing one is a fault of the assembly's order.
template <typename T>
T& FilesRequired(const std::shared_ptr<T>& member, const char* name) {
  if (!member) throw QorMisc::InvalidOperationException(std::string("The services lack ") + name);
  return *member;
}

// The internal view of a service that must offer one.
template <typename Internal, typename T>
Internal& FilesInternal(const std::shared_ptr<T>& member, const char* name) {
  auto* internal = dynamic_cast<Internal*>(&FilesRequired(member, name));
  if (internal == nullptr) throw QorMisc::InvalidOperationException(std::string("The services lack ") + name);
  return *internal;
}

}  // namespace

QorCore::WorkflowServices WireWorkflowExecutionService(QorCore::ServiceContext& services) {
  return QorCore::WorkflowServices{
      .Configuration = FilesRequired(services.ConfigurationProvider, "the configuration"),
      .Space = FilesRequired(services.SpaceInfoRetriever, "the space information"),
      .WorkItems = FilesRequired(services.ExecutionQueueItemsFactory, "the work-item factory"),
      .DataWriter = FilesRequired(services.DataWriter, "the raw-record write path"),
      .DataReading = FilesRequired(services.DataReadingService, "the data reading service"),
      .DataWriting = FilesRequired(services.DataWritingService, "the data writing service"),
      .DataProcessing = FilesRequired(services.DataProcessingService, "the data processing service"),
      .InlineCounting = FilesRequired(services.RefCountInlineProcessingService, "inline reference counting"),
      .RefCountLogs = FilesRequired(services.RefCountLogService, "the ref-count log service"),
      .DedupeCache = FilesRequired(services.DedupeCacheService, "the dedupe cache service"),
      .Migration = FilesRequired(services.DedupeCacheMigrationService, "the dedupe cache migration service"),
      .DeferredCompaction = FilesRequired(services.DeferredCompactionService, "the deferred compaction service"),
      .IntegrityCheck = FilesRequired(services.IntegrityCheckService, "the integrity check service"),
      .Datastores = FilesRequired(services.DatastoreFactory, "the datastore factory"),
      .Registry = FilesRequired(services.FileSystemObjectsRegistry, "the file-system objects registry"),
      .Compressor = FilesRequired(services.DataCompressor, "the data compressor"),
      .SimpleFiles = services.SimpleFileService.get(),
      .DedupedFiles = services.DedupedFileService.get(),
      .Stats = services.StatService,
  };
}

QorCore::DedupedFileIo::ReaderWriterServices WireDedupedFileService(QorCore::ServiceContext& services) {
  return QorCore::DedupedFileIo::ReaderWriterServices{
      .SimpleFiles =
          FilesInternal<QorCore::ISimpleFileServiceInternal>(services.SimpleFileService, "the simple file service"),
      .DataWriter = FilesRequired(services.DataWriter, "the raw-record write path"),
      .DataReader =
          FilesInternal<QorCore::IDataReadingServiceInternal>(services.DataReadingService, "the data reading service"),
      .RefCounter = FilesInternal<QorCore::IRefCountInlineProcessingServiceInternal>(
          services.RefCountInlineProcessingService, "inline reference counting"),
      .DataWriting = FilesRequired(services.DataWritingService, "the data writing service"),
      .Compressor = FilesRequired(services.DataCompressor, "the data compressor"),
      .RefCountLogs = FilesRequired(services.RefCountLogService, "the ref-count log service"),
      .Files = FilesRequired(services.SimpleFilesFileFactory, "the simple files' file factory"),
      .Relatives = nullptr,
  };
}

}  // namespace QorServer
