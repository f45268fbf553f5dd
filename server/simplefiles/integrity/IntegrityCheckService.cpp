#include "server/simplefiles/integrity/IntegrityCheckService.h"

#include "qor/QorDatastoreId.h"
#include "qor/WriteSession.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/coordination/handles/DatastoreReadOnlyLock.h"
#include "server/datastores/DatastoreCorruptedException.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/datastores/validation/IDataCompressor.h"
#include "server/datastores/validation/ValidateDatastore.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/simplefiles/integrity/IntegrityCheckException.h"
#include "server/simplefiles/registry/FileSystemObject.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "server/simplefiles/service/ISimpleFileService.h"

#include <string>

namespace QorCore {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;

// The read locks of the data reading path and of this check.
constexpr uint32_t kIcsReadLockRequester = 5;
constexpr uint32_t kIcsRegistryNone = 0;
constexpr uint64_t kIcsProgressLogInterval = 10;

}  // namespace

IntegrityCheckService::IntegrityCheckService(IntegrityCheckServiceConfig config, const IntegrityCheckServices& services)
    : config_(std::move(config)), services_(services) {}

IntegrityCheckService::~IntegrityCheckService() {
  stopping_.store(true);
  std::shared_ptr<IntegrityCheckProgress> progress;
  {
    std::lock_guard lock(mutex_);
    progress = progress_;
  }
  if (progress) progress->WaitForTask();
}

bool IntegrityCheckService::RegistryConfigured() const {
  return services_.Configuration.GetConfiguration()->GetFileSystemObjectsRegistryType() != kIcsRegistryNone;
}

// --- The snapshot check ---------------------------------------------------------------

void IntegrityCheckService::CheckFileSystemSnapshot() {
  if (!RegistryConfigured()) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%s", "File system objects registry is not configured");
    return;
  }
  const auto objects = services_.ObjectsRegistry.GetAllObjects();
  const uint64_t total = objects.size();
  uint64_t visited = 0;
  std::string report;
  for (const auto& object : objects) {
    bool exists = true;
    switch (object->GetType()) {
      case FileSystemObjectType::Datastore:
        exists = DatastoreOpens(std::stoull(object->GetName()));
        break;
      case FileSystemObjectType::SimpleFile:
        exists = SimpleFileExists(object->GetName());
        break;
      default:
        QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%s",
                "Integrity check is not implemented for unknown object type");
        break;
    }
    if (!exists) {
      report += QorMisc::FormatString("FS object %s of type %d does not exist\n", object->GetName(),
                                      static_cast<int32_t>(object->GetType()));
    }
    ++visited;
    if (visited % kIcsProgressLogInterval == 0) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Info, "%d of %d file system objects checked", visited, total);
    }
  }
  // Raised after the whole walk, so that one call reports every missing object.
  if (!report.empty()) throw QorMisc::IntegrityCheckException(report);
}

bool IntegrityCheckService::DatastoreOpens(uint64_t datastoreId) {
  try {
    QorResourceLock::DatastoreReadOnlyLock lock(services_.Locks, datastoreId, kIcsReadLockRequester);
    std::unique_lock hold(lock);
    services_.Datastores.OpenProtectedDatastore(datastoreId, QorRemoteCommon::WriteSession::None()).reset();
    return true;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e, "Failed to open datastore %s",
                      std::to_string(datastoreId));
    return false;
  }
}

bool IntegrityCheckService::SimpleFileExists(const std::string& name) {
  try {
    if (services_.SimpleFiles != nullptr) return services_.SimpleFiles->SimpleFileExists(name);
    return services_.SimpleFilesFiles.FileExists(name, QorMisc::Filesystem::WriteSessionId{});
  } catch (const QorMisc::QorException& e) {
    // A name no simple file can have (simple-file path rules) names nothing.
    if (e.GetErrorCode() == QorDataStructs::QorInvalidParameter) return false;
    throw;
  }
}

// --- The datastore check ---------------------------------------------------------------

std::shared_ptr<const IntegrityCheckProgress> IntegrityCheckService::GetIntegrityCheckProgress() {
  std::lock_guard lock(mutex_);
  if (!progress_) throw QorMisc::InvalidOperationException("Integrity check has not been started");
  // A run that ended unfinished would otherwise read as running for ever, and
  // a caller polling for its end would never stop. Its failure, with the
  // failure's own code, answers instead until a new start replaces the run.
  if (const auto failure = progress_->GetFailure()) {
    const auto error = QorMisc::ToQorException(failure);
    throw QorMisc::QorException(error->GetErrorCode(),
                                std::string("Integrity check ended unfinished: ") + error->what());
  }
  return progress_;
}

void IntegrityCheckService::StartDatastoresIntegrityCheck() {
  std::lock_guard lock(mutex_);
  auto& registry = services_.ObjectsRegistry;
  registry.Flush();
  // A run under way goes on. A run whose task has ended, finished or not (a
  // failed start posts none; a run with failures ends unfinished), gives way.
  if (progress_ && !progress_->IsFinished() && !progress_->TaskEnded()) return;
  progress_ = std::make_shared<IntegrityCheckProgress>();
  // A start that fails leaves a record with no task behind; it reports the
  // failure rather than a run that never ends.
  try {
    PostDatastoresIntegrityCheck();
  } catch (...) {
    progress_->MarkFailed(std::current_exception());
    throw;
  }
}

void IntegrityCheckService::PostDatastoresIntegrityCheck() {
  auto& registry = services_.ObjectsRegistry;

  ObjectList datastores;
  datastores = registry.GetDatastores();
  const bool configured = RegistryConfigured();
  if (!configured || datastores.empty()) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%s", "File system objects registry is not configured");
    // Without a registry to go by, what the storage holds is checked, each
    // datastore once.
    if (!configured) datastores.clear();
    services_.Datastores.ForEachDatastore([&datastores](const QorDataStructs::QorDatastoreId& id) {
      datastores.push_back(
          std::make_shared<FileSystemObject>(std::to_string(id.ToUInt64()), 0, FileSystemObjectType::Datastore));
    });
  }
  auto list = std::make_shared<const ObjectList>(std::move(datastores));
  progress_->SetTotal(list->size());
  // The record keeps the task's completion, which keeps the task: the task
  // holds the record weakly, else neither would ever be freed. The record
  // outlives the run (it is replaced only after the task ended, and the
  // destructor waits for the task).
  std::weak_ptr<IntegrityCheckProgress> record = progress_;
  progress_->SetCompletion(QorMisc::Concurrency::ExecuteAsync([this, record, list] {
    const auto progress = record.lock();
    if (!progress) return;
    try {
      CheckDatastoresIntegrity(progress, list);
    } catch (...) {
      progress->MarkFailed(std::current_exception());
    }
  }));
}

void IntegrityCheckService::CheckDatastoresIntegrity(const std::shared_ptr<IntegrityCheckProgress>& progress,
                                                     const std::shared_ptr<const ObjectList>& datastores) {
  QorMisc::Concurrency::ParallelForEach(datastores->begin(), datastores->end(),
                                        [this, &progress](const std::shared_ptr<IFileSystemObject>& datastore) {
                                          CheckDatastore(*progress, *datastore);
                                        });
  if (stopping_.load()) {
    progress->MarkFailed(
        std::make_exception_ptr(QorMisc::InvalidOperationException("Cannot operate since stop has been requested")));
  } else {
    progress->MarkFinished();
  }
}

void IntegrityCheckService::CheckDatastore(IntegrityCheckProgress& progress, const IFileSystemObject& entry) {
  if (stopping_.load()) return;
  const uint64_t datastoreId = std::stoull(entry.GetName());
  const std::string idText = std::to_string(datastoreId);
  QorResourceLock::DatastoreReadOnlyLock lock(services_.Locks, datastoreId, kIcsReadLockRequester);
  std::unique_lock hold(lock);

  std::unique_ptr<IProtectedDatastore> datastore;
  try {
    datastore = services_.Datastores.OpenProtectedDatastore(datastoreId, QorRemoteCommon::WriteSession::None());
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e, "Failed to open datastore %s", idText);
  }

  if (datastore) {
    try {
      ValidateDatastore(*datastore, QorRemoteCommon::WriteSession::None(), services_.Compressor);
      progress.ClearResult(datastoreId);
    } catch (const DatastoreCorruptedException& e) {
      progress.RecordResult(datastoreId, IntegrityCheckResult::DatastoreCorrupted, false);
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e,
                        "Validation of datastore %s failed because of data corruption", idText);
    } catch (const std::exception& e) {
      progress.RecordResult(datastoreId, IntegrityCheckResult::ValidationFailed, false);
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e, "Validation of datastore %s failed", idText);
    }
  } else {
    const bool listed = services_.ObjectsRegistry.FindDatastore(datastoreId) != nullptr;
    if (listed && RegistryConfigured()) {
      progress.RecordResult(datastoreId, IntegrityCheckResult::DatastoreMissing, true);
      QOR_LOG(LogService::Unspecified, LogSeverity::Error,
              "Validation of datastore %s failed. Datastore does not exist", idText);
    } else {
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
              "Datastore %s does not exist. However file system objects registry is not configured so it's "
              "impossible to check if it was intentionally deleted",
              idText);
    }
  }
  progress.CountChecked();
}

}  // namespace QorCore
