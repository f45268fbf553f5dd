#pragma once
// The workflow facade's services from a test's services structure: each
// member the test filled, and for one it left null a fake (space, inline and
// log reference counting, dedupe cache, datastore factory, registry) or a
// stand-in that refuses every call with 7 (QorTest::Absent...). The
// configuration must be filled. Simple and deduped files stay as the
// structure has them (null: their operations answer 7), and so does the
// statistics service. The stand-ins live as long as this object: keep it
// beside the facade.

#include "server/api/workflow/WorkflowServices.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/api/server/ServiceContext.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "tests/fakes/AbsentServices.h"
#include "tests/fakes/FakeDedupeCacheService.h"
#include "tests/fakes/FakeRefCountInlineService.h"
#include "tests/fakes/FakeRefCountLogService.h"
#include "tests/fakes/FakeSpaceInfoRetriever.h"
#include "tests/fakes/RecordingRegistry.h"

#include <memory>

namespace QorApiTest {

class WorkflowTestServices {
 public:
  QorCore::WorkflowServices From(QorCore::ServiceContext& services) {
    return QorCore::WorkflowServices{
        .Configuration = *services.ConfigurationProvider,
        .Space = Or(services.SpaceInfoRetriever, space_),
        .WorkItems = Or(services.ExecutionQueueItemsFactory, workItems_),
        .DataWriter = Or(services.DataWriter, dataWriter_),
        .DataReading = Or(services.DataReadingService, reading_),
        .DataWriting = Or(services.DataWritingService, writing_),
        .DataProcessing = Or(services.DataProcessingService, processing_),
        .InlineCounting = Or(services.RefCountInlineProcessingService, inline_),
        .RefCountLogs = Or(services.RefCountLogService, logs_),
        .DedupeCache = Or(services.DedupeCacheService, cache_),
        .Migration = Or(services.DedupeCacheMigrationService, migration_),
        .DeferredCompaction = Or(services.DeferredCompactionService, compaction_),
        .IntegrityCheck = Or(services.IntegrityCheckService, integrity_),
        .Registry = Or(services.FileSystemObjectsRegistry, registry_),
        .Compressor = Or(services.DataCompressor, compressor_),
        .SimpleFiles = services.SimpleFileService.get(),
        .DedupedFiles = services.DedupedFileService.get(),
        .Stats = services.StatService,
    };
  }

 private:
  template <typename T, typename U>
  static T& Or(const std::shared_ptr<T>& given, U& fallback) {
    if (given) return *given;
    return fallback;
  }

  QorTest::FakeSpaceInfoRetriever space_;
  QorCore::ExecutionQueueItemsFactory workItems_;
  QorTest::AbsentDataWriter dataWriter_;
  QorTest::AbsentDataReading reading_;
  QorTest::AbsentDataWriting writing_;
  QorTest::AbsentDataProcessing processing_;
  QorTest::FakeRefCountInlineService inline_;
  QorTest::FakeRefCountLogService logs_;
  QorTest::FakeDedupeCacheService cache_;
  QorTest::AbsentMigration migration_;
  QorTest::AbsentDeferredCompaction compaction_;
  QorTest::AbsentIntegrityCheck integrity_;
  QorTest::RecordingRegistry registry_;
  QorTest::AbsentCompressor compressor_;
};

}  // namespace QorApiTest
