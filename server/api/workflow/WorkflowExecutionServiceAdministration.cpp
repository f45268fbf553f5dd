// The administrative operations of the workflow facade: compaction, the
// dedupe cache (migration, persistence, resizing, properties) and the
// integrity check.
#include "server/api/workflow/WorkflowExecutionService.h"

#include "plugins/common/interfaces/IDedupeCacheMigrationService.h"
#include "server/api/types/DedupeCacheMigrationRequestConversion.h"
#include "server/api/workflow/WorkflowOperationGuard.h"
#include "server/compaction/IDeferredCompactionService.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/dedupedfiles/service/IDedupedFileService.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/simplefiles/integrity/IIntegrityCheckService.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"
#include "server/workitems/MigrateRedisCache.h"

#include <unistd.h>

#include <utility>

namespace QorCore {

// --- Compaction, dedupe cache, integrity check --------------------------------

void WorkflowExecutionService::ForceCompaction(ErrorSlot error) {
  // The deduped file service is optional and held by pointer, so a server without one skips
  // straight to the compaction. If the deletion throws, the exception leaves the body and the
  // compaction below does not run.
  WesRunGuarded(WesFailureKind::Silent, "ForceCompaction", error, [&] {
    // Deleting deduped files releases records, so it runs before the pass
    // that compacts what they released.
    if (services_.DedupedFiles != nullptr) services_.DedupedFiles->ForceDeletion();
    services_.DeferredCompaction.ForceCompaction();
  });
}

// The whole answer comes from the result's Outcome, so a migration that returns normally can still
// report a failure code.
void WorkflowExecutionService::MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest& request,
                                                  ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "MigrateDedupeCache", error, [&] {
    auto& migration = services_.Migration;
    // The request is converted into a work descriptor before the item is made, inside the guarded
    // body, so a conversion that throws ends the call before Migrate is reached.
    auto item = services_.WorkItems.CreateMigrateRedisCache(ToWorkDescriptor(request));
    // Ownership of the item passes to the migration service here, so item must not be used after
    // this line.
    const auto result = migration.Migrate(std::move(item));
    *error = result->Outcome;
  });
}

void WorkflowExecutionService::PersistDedupeCache(ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "PersistDedupeCache", error, [&] {
    // The success code is written after this call returns; a throw skips that assignment.
    services_.DedupeCache.PersistDedupeCache();
    *error = QorDataStructs::QorNoError;
  });
}

void WorkflowExecutionService::ResizeBuiltInDedupeCache(uint64_t newSize, ErrorSlot error) {
  // The table lives in memory, all of it once it is loaded again: a caller
  // may not give it more than half of the machine's.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  // Dividing the size by the page size avoids a product of pages and page size that could
  // overflow. With 4096-byte pages and 4194304 pages (16 GiB), half is 2097152 pages: 8 GiB is
  // refused, one byte less passes. When sysconf cannot answer it returns -1, and the limit is not
  // applied.
  if (pages > 0 && pageSize > 0 && newSize / static_cast<uint64_t>(pageSize) >= static_cast<uint64_t>(pages) / 2) {
    QOR_LOG(QorLogger::LogService::WorkflowExecutionService, QorLogger::LogSeverity::Info,
            "ResizeBuiltInDedupeCache refused: %llu bytes are more than half of the machine's memory", newSize);
    *error = QorDataStructs::QorInvalidParameter;
    return;
  }
  WesRunGuarded(WesFailureKind::Silent, "ResizeBuiltInDedupeCache", error, [&] {
    // Success here means that the start call returned. How far the resize has come is asked for
    // separately, through GetResizeDedupeCacheProgress.
    services_.DedupeCache.StartResizingDedupeCache(newSize);
    *error = QorDataStructs::QorNoError;
  });
}

void WorkflowExecutionService::GetResizeDedupeCacheProgress(QorApi::IStorageApi::ResizeProgress& progress,
                                                            ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "GetResizeDedupeCacheProgress", error, [&] {
    // The caller's progress is replaced before success is reported; if the getter throws, it keeps
    // its earlier value.
    progress = services_.DedupeCache.GetResizeDedupeCacheProgress();
    *error = QorDataStructs::QorNoError;
  });
}

void WorkflowExecutionService::GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties& properties,
                                                        ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "GetDedupeCacheProperties", error, [&] {
    properties = services_.DedupeCache.GetDedupeCacheProperties();
    *error = QorDataStructs::QorNoError;
  });
}

void WorkflowExecutionService::StartIntegrityCheck(ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "StartIntegrityCheck", error, [&] {
    services_.IntegrityCheck.StartDatastoresIntegrityCheck();
  });
}

void WorkflowExecutionService::GetIntegrityCheckProgress(std::shared_ptr<const IntegrityCheckProgress>& progress,
                                                         ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "GetIntegrityCheckProgress", error, [&] {
    // The caller receives a pointer to const and can share the object, but cannot change it
    // through this pointer.
    progress = services_.IntegrityCheck.GetIntegrityCheckProgress();
  });
}

}  // namespace QorCore
