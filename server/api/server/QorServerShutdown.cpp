// The orderly shutdown of a server: the destructor of the server object.

#include "server/api/server/QorServer.h"

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "plugins/common/interfaces/ISpaceInfoRetriever.h"
#include "server/api/server/PluginInitializations.h"
#include "server/api/workflow/IWorkflowExecutionServiceInternal.h"
#include "server/coordination/handles/RefCountLogsLock.h"
#include "server/coordination/interinstance/IInterInstanceCommunicationClient.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/dedupedfiles/service/IDedupedFileService.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/concurrency/ExecutionQueueActivityService.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/events/IEventService.h"
#include "server/foundation/files/DataFolderLock.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/StatService.h"
#include "server/pipeline/writing/WriteSessionHolder.h"
#include "server/simplefiles/integrity/IIntegrityCheckService.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "server/simplefiles/service/ISimpleFileService.h"

#include <optional>
#include <string>

namespace QorServer {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;

thread_local std::optional<ShutdownFailure> t_lastShutdownFailure;

// Runs one shutdown step; a failure is logged with `failureText` and the
// shutdown goes on. Returns whether the step succeeded. With `first`, the
// failure is kept there unless an earlier one is.
template <typename Step>
bool ShutdownStep(const char* failureText, Step&& step, std::optional<ShutdownFailure>* first = nullptr) noexcept {
  try {
    step();
    return true;
  } catch (...) {
    try {
      const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
      std::string text = failureText;
      if (failure.Exception != nullptr) {
        QOR_LOG_EXCEPTION(LogService::QorLocalService, LogSeverity::Error, *failure.Exception, "%s", failureText);
        std::string cause = failure.Exception->what();
        const size_t typeLine = cause.find("\nException type: ");
        if (typeLine != std::string::npos) cause.erase(typeLine);
        text += ": " + cause;
      } else {
        QOR_LOG(LogService::QorLocalService, LogSeverity::Error, "%s", failureText);
      }
      if (first != nullptr && !*first) *first = ShutdownFailure{failure.Code, std::move(text)};
    } catch (...) {
    }
  }
  return false;
}

}  // namespace

std::optional<ShutdownFailure> TakeLastShutdownFailure() {
  std::optional<ShutdownFailure> failure = std::move(t_lastShutdownFailure);
  t_lastShutdownFailure.reset();
  return failure;
}

QorServer::~QorServer() {
  ShutDown();
  // After the start mutex: the lock's callbacks go before the lock client, the
  // services (and the plug-in's objects among them) in reverse order of their
  // building, and only then the process-wide statistics service and activity
  // monitor, which services may still use while they end.
  ShutdownStep("Failed to release the ref-count logs lock", [&] { refCountLogsLock_.reset(); });
  ShutdownStep("Failed to destroy the services", [&] { services_.reset(); });
  if (outcome_.StatisticsAcquired) QorMisc::StatService::ReleaseInstance();
  if (outcome_.ActivityMonitorAcquired) QorMisc::ExecutionQueueActivityService::ReleaseInstance();
  // Last: another server may use the folder once nothing of this one is left.
  outcome_.DataFolder.reset();
}

void QorServer::ShutDown() {
  t_lastShutdownFailure.reset();
  // The first failure of a step the clean-shutdown flag depends on.
  std::optional<ShutdownFailure> unclean;
  // The first failed save the next start does without; the stop is no
  // orderly one all the same.
  std::optional<ShutdownFailure> failedSave;
  std::unique_lock<std::mutex> startLock;
  ShutdownStep("Failed to take the start mutex", [&] { startLock = std::unique_lock<std::mutex>(StartMutex()); });
  auto& services = *services_;

  // A background check reads datastores through services that end below;
  // ending it stops the run and waits for its task.
  ShutdownStep("Failed to stop the integrity check", [&] { services.IntegrityCheckService.reset(); });
  // Deduped files close while every service they write through still runs:
  // writers' headers are written, their sessions' datastores flushed.
  ShutdownStep("Failed to stop the deduped file service", [&] {
    if (!services.DedupedFileService) return;
    services.DedupedFileService->Stop();
    services.DedupedFileService->FlushPendingFiles();
  });
  ShutdownStep("Failed to stop the space information updates",
               [&] { services.SpaceInfoRetriever->StopPeriodicUpdate(); });
  ShutdownStep("Failed to stop the datastore metadata cache cleanup",
               [&] { services.DatastoreMetadataCache->StopCacheCleanup(); });
  // Every session's datastores are committed while the dedupe cache still
  // takes their keys; background commits end first (the session set outlives
  // services they use), so nothing but a retry of sessions that failed here
  // commits after this step.
  const bool sessionsFlushed = ShutdownStep("Failed to flush the write sessions", [&] {
    if (!services.WriteSessionHolder) return;
    services.WriteSessionHolder->StopBackgroundCommits();
    services.WriteSessionHolder->FlushAll();
  });
  // The clean-shutdown flag may be set only when nothing the next start would
  // need to recover is left behind.
  bool clean = ShutdownStep(
      "Failed to process leftover ref count logs/stop deferred compaction on QOR server shutdown",
      [&] { services.WorkflowExecutionService->ProcessLeftoverRefCountLogs(); }, &unclean);
  ShutdownStep("Failed to process leftover ref count logs/stop deferred compaction on QOR server shutdown",
               [&] { services.WorkflowExecutionService->StopDeferredCompaction(); });
  // A session whose flush failed above keeps its records in idle
  // datastores, and the end of its holder commits them all the same, but
  // with nothing of their bookkeeping: no dedupe cache key, no registry row.
  // Its last try with both is here, while they still run (a storage failure
  // may have passed meanwhile).
  if (!sessionsFlushed) {
    ShutdownStep("Failed to flush the write sessions", [&] { services.WriteSessionHolder->FlushAll(); });
  }
  // Only now, as after a failed start: the compactions that stopping let
  // finish, and those that ran meanwhile over what the leftover logs
  // released, have removed the keys of the records they erased. A stopped
  // cache would refuse those removals, and its last persist would keep keys
  // naming records that no longer exist.
  ShutdownStep(
      "Failed to stop the dedupe cache or to persist it",
      [&] {
        if (services.DedupeCacheService) services.DedupeCacheService->Stop();
      },
      &failedSave);
  // Reference counts changed in place reach the disk before the shutdown
  // may call itself clean.
  clean &= ShutdownStep(
      "Failed to sync the changed datastores on QOR server shutdown",
      [&] { services.DatastoreFactory->SyncAllChanges(); }, &unclean);

  // While the registry still takes the old names' rows that go.
  ShutdownStep("Failed to make the failed renames of simple files durable", [&] {
    if (services.SimpleFileService) services.SimpleFileService->MakeRenamesDurable();
  });

  ShutdownStep("Failed to flush/stop file system object registry on QOR server shutdown", [&] {
    if (!services.FileSystemObjectsRegistry) return;
    services.FileSystemObjectsRegistry->Flush();
    services.FileSystemObjectsRegistry->Stop();
  });

  ShutdownStep("UnlockRefCountLogs failed", [&] {
    if (refCountLogsLock_) refCountLogsLock_->unlock();
  });

  clean &= ShutdownStep(
      "Failed to persist datastore metadata cache", [&] { services.DatastoreMetadataCache->Persist(); }, &unclean);

  ShutdownStep("Failed to broadcast this Instance stopping", [&] {
    services.InstanceInfoProvider->RemoveServiceConfig(
        QorMisc::ServiceConfig{servicePort_, localAddress_, instanceId_});
    services.InterInstanceCommunicationClient->BroadcastThisInstanceStopping();
  });

  ShutdownStep("Failed to close the event log", [&] {
    if (!services.EventService) return;
    services.EventService->AddInformationEvent("Shutting down storage service.");
    if (outcome_.Logger) outcome_.Logger->RemoveSink(services.EventService.get());
    services.EventService.reset();
  });

  clean &= ShutdownStep(
      "Failed to persist current datastore id.", [&] { services.DatastoreFactory->SaveCurrentDatastoreNumbers(); },
      &unclean);

  ShutdownStep(
      "Failed to save the statistics",
      [&] {
        const std::string path = services.ConfigurationProvider->GetStatisticsConfiguration().StatisticsStoragePath;
        QorMisc::StatService* statistics = QorMisc::StatService::GetInstance();
        if (statistics == nullptr || path.empty() || statistics->PersistStats()) return;
        throw QorMisc::FilesystemException("the file " + path + " was not written (see the log)");
      },
      &failedSave);

  if (clean) {
    ShutdownStep(
        "Failed to set clean shutdown value.", [&] { services.InstanceInfoProvider->SetCleanShutdown(); }, &unclean);
  } else {
    ShutdownStep("Failed to log the shutdown state", [&] {
      QOR_LOG(LogService::QorLocalService, LogSeverity::Warning, "%s",
              "Shutdown did not complete cleanly; the next start treats it as a crash.");
    });
  }

  ShutdownStep("Failed to uninitialize the storage plug-in", [&] {
    if (outcome_.PluginApi != nullptr) ReleasePluginInitialization(*outcome_.PluginApi);
    outcome_.PluginApi = nullptr;
  });

  if (!unclean && failedSave) {
    failedSave->CleanStopRecorded = true;
    unclean = std::move(failedSave);
  }
  t_lastShutdownFailure = std::move(unclean);

  ShutdownStep("Failed to release the logger", [&] {
    // Another server of the process may have installed its own logger since;
    // that one stays.
    if (outcome_.Logger && QorLogger::LogWriter::GetInstance() == outcome_.Logger.get()) {
      QorLogger::LogWriter::DestroyInstance();
    }
    outcome_.Logger.reset();
  });
}

}  // namespace QorServer
