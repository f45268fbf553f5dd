// The ref-count log service, applying side: the processing thread's passes,
// session and datastore runs, leftover and foreign logs, failed files and
// failed datastores.

#include "server/refcount/RefCountLogService.h"

#include "platform/crash/CrashPoints.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/FunctionName.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"
#include "server/workitems/IncrementRefCountInline.h"
#include "server/refcount/IForeignRefCountLogsFactoryBuilder.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/refcount/RefCountLogException.h"
#include "server/refcount/RefCountLogFileName.h"
#include "server/refcount/RefCountTarget.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_set>
#include <utility>

namespace QorCore {

namespace {

using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorErrorCodes;
using QorLogger::LogService;
using QorLogger::LogSeverity;

constexpr uint32_t kLeftoverLogsCrashPoint = 22;
constexpr uint32_t kDatastoreLogsCrashPoint = 32;
constexpr uint32_t kApplyLogsCrashPoint = 33;
constexpr uint32_t kRegisteredLogsCrashPoint = 34;
constexpr uint32_t kSessionLogsCrashPoint = 35;
constexpr uint32_t kReadLogCrashPoint = 36;
constexpr uint32_t kOpenLogForReadCrashPoint = 28;
constexpr uint32_t kDeleteLogCrashPoint = 29;

const boost::uuids::uuid kLogProcessingNoSession{};
// The lock requester of count rewrites, as for any reference-count change.
constexpr uint32_t kRecordedCountsRequester = 1;

// The outcome of one datastore's entries: applied when every entry was
// applied (0) or names a record that is no longer stored (1: nothing is
// left to apply it to); otherwise failed with the first other code in entry
// order. A datastore whose work ended before it answered every entry failed
// as a whole (78).
QorErrorCodes LogProcessingFailure(const std::vector<QorErrorCodes>& outcomes, size_t expectedOutcomes) {
  if (outcomes.size() != expectedOutcomes) return QorDataStructs::QorRefCountLogsProcessingFailed;
  for (const QorErrorCodes code : outcomes) {
    if (code != QorDataStructs::QorNoError && code != QorDataStructs::QorNoRecord) return code;
  }
  return QorDataStructs::QorNoError;
}

// The code of the exception in flight. Call only inside a catch block.
QorErrorCodes LogProcessingFailureCode() {
  try {
    throw;
  } catch (const QorMisc::QorException& e) {
    return e.GetErrorCode();
  } catch (const std::exception&) {
    return QorDataStructs::QorStdError;
  } catch (...) {
    return QorDataStructs::QorGenericError;
  }
}

// Logs the exception in flight with `format` filled with `path`. Call only
// inside a catch block.
void LogProcessingFileFailure(const char* format, const std::string& path) {
  try {
    throw;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, format, path);
  } catch (...) {
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error, format, path);
  }
}

ProcessedRefCountLogFileContext LogProcessingShallowCopy(const ProcessedRefCountLogFileContext& context) {
  ProcessedRefCountLogFileContext copy;
  copy.DatastoreId = context.DatastoreId;
  copy.FilePath = context.FilePath;
  copy.Kind = context.Kind;
  copy.SessionId = context.SessionId;
  return copy;
}

}  // namespace

// What one processing run collected. Guarded by its own mutex, which is
// never held together with a mutex of the service.
struct RefCountLogService::ProcessingRun {
  std::mutex Mutex;
  RefCountLogEntriesByDatastore AllEntries;
  tsl::robin_map<uint64_t, std::vector<FileContext>> ContextsByDatastore;
  std::vector<std::pair<QorDatastoreId, QorErrorCodes>> FailedDatastores;
  // The files this run holds in the files in use.
  std::unordered_set<std::string> Held;
  // The datastores whose outcome came back.
  std::unordered_set<uint64_t> Reported;
  // Found files that held no entry.
  std::vector<std::string> EmptyFiles;
  // One past the highest sequence number among the names listed.
  uint64_t NextSequenceNumber = 0;
  // Whether applies are recorded in the journal (own logs; a peer's logs
  // lie in storage of its own).
  bool Journaled = true;
  // The journal record of each datastore whose apply began.
  tsl::robin_map<uint64_t, std::string> JournalRecords;
};

// ---------------------------------------------------------------------------
// Runs

void RefCountLogService::RefCountLogsProcessingLoop() {
  for (;;) {
    {
      std::unique_lock lock(_stopMutex);
      const auto deadline = std::chrono::steady_clock::now() + _processingInterval;
      _stopCondition.wait_until(lock, deadline, [this] { return _stopProcessing.load(); });
      if (_stopProcessing.load()) return;
    }
    try {
      ProcessRegisteredRefCountLogs(Files(), kLogProcessingNoSession);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, "%s",
                        "Failed to process existing ref count logs. New logs will not be generated");
    } catch (...) {
      QOR_LOG(LogService::RefCountLogService, LogSeverity::Error, "%s",
              "Failed to process existing ref count logs. New logs will not be generated");
    }
  }
}

void RefCountLogService::ProcessRegisteredRefCountLogs(QorMisc::Filesystem::IFileFactory& files,
                                                       const boost::uuids::uuid& sessionId) {
  QOR_CRASH_POINT(kRegisteredLogsCrashPoint);
  std::vector<FileContext> copies;
  {
    std::scoped_lock lock(_directoryMutex, _registryMutex);
    for (const auto& [session, datastores] : _registeredFiles) {
      for (const auto& [datastore, registered] : datastores) {
        for (const auto& [path, context] : registered) copies.push_back(LogProcessingShallowCopy(*context));
      }
    }
  }
  ProcessOwnFiles(files, copies, sessionId, false);
}

void RefCountLogService::ProcessSessionRefCountLogs(QorMisc::Filesystem::IFileFactory& files,
                                                    const boost::uuids::uuid& sessionId) {
  QOR_CRASH_POINT(kSessionLogsCrashPoint);
  std::vector<FileContext> copies;
  {
    std::scoped_lock lock(_directoryMutex, _registryMutex);
    const auto session = _registeredFiles.find(sessionId);
    if (session != _registeredFiles.end()) {
      for (const auto& [datastore, registered] : session->second) {
        for (const auto& [path, context] : registered) copies.push_back(LogProcessingShallowCopy(*context));
      }
    }
  }
  ProcessOwnFiles(files, copies, sessionId, false);
}

void RefCountLogService::ProcessLogsForDatastores(QorMisc::Filesystem::IFileFactory& files,
                                                  const std::vector<uint64_t>& datastoreIds,
                                                  const boost::uuids::uuid& sessionId) {
  QOR_CRASH_POINT(kDatastoreLogsCrashPoint);
  std::vector<FileContext> copies;
  {
    std::scoped_lock lock(_directoryMutex, _registryMutex);
    for (const auto& [session, datastores] : _registeredFiles) {
      for (const uint64_t datastoreId : datastoreIds) {
        const auto found = datastores.find(datastoreId);
        if (found == datastores.end()) continue;
        for (const auto& [path, context] : found->second) copies.push_back(LogProcessingShallowCopy(*context));
      }
    }
  }
  ProcessOwnFiles(files, copies, sessionId, datastoreIds.size() == 1);
}

void RefCountLogService::ProcessOwnFiles(QorMisc::Filesystem::IFileFactory& files,
                                         const std::vector<FileContext>& copies, const boost::uuids::uuid& sessionId,
                                         bool oneDatastore) {
  ProcessingRun run;
  const QorMisc::OnScopeExit release([&] { ReleaseAllHeld(run); });
  if (!copies.empty()) {
    QorMisc::Concurrency::ParallelForEach(copies.begin(), copies.end(), [&](const FileContext& copy) {
      FileContext claimed;
      if (AcquireLogFileForProcessing(copy, true, run, claimed)) ReadRefCountLogEntries(files, claimed, run);
    });
  }
  const RefCountLogEntriesByDatastore& allEntries = run.AllEntries;
  if (oneDatastore && !allEntries.empty()) QOR_ASSERT(allEntries.size() == 1);
  FinishRun(files, run, sessionId);
}

void RefCountLogService::ProcessRefCountLogsAtPath(QorMisc::Filesystem::IFileFactory& files, const std::string& path,
                                                   const boost::uuids::uuid& sessionId, ProcessingRun& run) {
  QOR_CRASH_POINT(kRegisteredLogsCrashPoint);
  std::vector<std::string> listed;
  {
    std::lock_guard lock(_directoryMutex);
    // ".failed" files are listed too, for their sequence numbers only.
    files.ForEachFile(
        path, "", [&listed](const std::string& file) { listed.push_back(file); }, kLogProcessingNoSession, true, false,
        true);
  }

  std::vector<FileContext> found;
  for (const std::string& file : listed) {
    if (run.Journaled && _journal.Holds(file)) continue;
    const std::filesystem::path filePath(file);
    const bool setAside = filePath.extension() == RefCountLogFileName::FailedExtension;
    uint64_t datastoreId = 0;
    uint64_t sequenceNumber = 0;
    const std::string name = setAside ? filePath.stem().string() : file;
    bool isLog = RefCountLogFileName::Parse(name, datastoreId, sequenceNumber);
    if (isLog && sequenceNumber != std::numeric_limits<uint64_t>::max()) {
      run.NextSequenceNumber = std::max(run.NextSequenceNumber, sequenceNumber + 1);
    }
    if (setAside) continue;
    FileContext context;
    if (isLog) {
      try {
        context.SessionId = GetSessionIdFromLogFilePath(file);
      } catch (const std::exception&) {
        isLog = false;
      }
    }
    if (!isLog) {
      // Not ours to apply, rename or delete; it must not hold up the logs
      // around it either.
      QOR_LOG(LogService::RefCountLogService, LogSeverity::Warning,
              "File %s is not a ref-count log in a session directory; it is left alone", file);
      continue;
    }
    context.DatastoreId = QorDatastoreId::FromUInt64(datastoreId);
    context.FilePath = file;
    context.Kind = FileContext::fkFound;
    found.push_back(std::move(context));
  }

  if (!found.empty()) {
    QorMisc::Concurrency::ParallelForEach(found.begin(), found.end(), [&](const FileContext& context) {
      FileContext claimed;
      if (AcquireLogFileForProcessing(context, false, run, claimed)) ReadRefCountLogEntries(files, claimed, run);
    });
  }
  FinishRun(files, run, sessionId);
}

void RefCountLogService::FinishRun(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                                   const boost::uuids::uuid& sessionId) {
  if (!run.AllEntries.empty()) ProcessLogEntries(files, run, sessionId);
  std::vector<std::pair<QorDatastoreId, QorErrorCodes>> failed;
  {
    std::lock_guard lock(run.Mutex);
    failed = run.FailedDatastores;
  }
  for (const auto& [datastoreId, code] : failed) ProcessFailedDatastore(datastoreId, code, sessionId);
}

bool RefCountLogService::AcquireLogFileForProcessing(const FileContext& context, bool own, ProcessingRun& run,
                                                     FileContext& claimed) {
  claimed = LogProcessingShallowCopy(context);
  claimed.Kind = own ? FileContext::fkOwn : FileContext::fkFound;
  {
    std::unique_lock lock(_usageMutex);
    for (;;) {
      const auto inUse = _filesInUse.find(claimed.FilePath);
      if (inUse == _filesInUse.end()) break;
      // Another run applies it.
      if (inUse->second.Kind == FileContext::fkOwn) return false;
      _usageChanged.wait(lock);
    }
    _filesInUse.emplace(claimed.FilePath, LogProcessingShallowCopy(claimed));
    if (own) {
      std::lock_guard registryLock(_registryMutex);
      const auto session = _registeredFiles.find(claimed.SessionId);
      if (session != _registeredFiles.end()) {
        const auto datastore = session->second.find(claimed.DatastoreId.ToUInt64());
        if (datastore != session->second.end()) {
          const auto registered = datastore->second.find(claimed.FilePath);
          if (registered != datastore->second.end()) {
            claimed.FileSize = registered->second->FileSize;
            claimed.Entries = std::move(registered->second->Entries);
            registered->second->Entries.clear();
          }
        }
      }
    }
  }
  try {
    std::lock_guard lock(run.Mutex);
    run.Held.insert(claimed.FilePath);
  } catch (...) {
    std::lock_guard lock(_usageMutex);
    _filesInUse.erase(claimed.FilePath);
    _usageChanged.notify_all();
    _filesReleased.notify_all();
    throw;
  }
  return true;
}

void RefCountLogService::ReadRefCountLogEntries(QorMisc::Filesystem::IFileFactory& files, FileContext& claimed,
                                                ProcessingRun& run) {
  QOR_CRASH_POINT(kReadLogCrashPoint);
  const std::string path = claimed.FilePath;
  QorErrorCodes failure = QorDataStructs::QorNoError;
  bool failed = false;
  uint64_t failedDatastoreId = 0;

  bool appliedBefore = false;
  {
    std::lock_guard lock(_usageMutex);
    appliedBefore = _appliedLogs.count(path) != 0;
  }
  if (appliedBefore) {
    // Its entries are in the counts; only its deletion failed. The next start
    // deletes it.
    ReleaseLogFiles(run, {path});
    return;
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> file;
  const bool fromDisk = claimed.Entries.empty();
  if (fromDisk) {
    try {
      file = OpenDatastoreLogFileUnsafe(files, claimed);
    } catch (...) {
      LogProcessingFileFailure("Cannot open log file %s for processing", path);
      failure = LogProcessingFailureCode();
      failed = true;
      failedDatastoreId = FailRefCountLogFile(files, path);
    }
  }

  if (!failed) {
    try {
      std::vector<RefCountLogEntry> entries;
      if (!fromDisk) {
        entries = std::move(claimed.Entries);
      } else if (file) {
        entries = _writersFactory.Create(*file)->Read(*file, path);
      }
      if (file) file->Close();
      if (!entries.empty()) {
        std::lock_guard lock(run.Mutex);
        std::vector<RefCountLogEntry>& all = run.AllEntries[claimed.DatastoreId];
        all.insert(all.end(), entries.begin(), entries.end());
        run.ContextsByDatastore[claimed.DatastoreId.ToUInt64()].push_back(LogProcessingShallowCopy(claimed));
        return;
      }
      // Nothing to apply: the file (if any) stays, an own file stays
      // registered.
      if (file && claimed.Kind == FileContext::fkFound) {
        std::lock_guard lock(run.Mutex);
        run.EmptyFiles.push_back(path);
      }
      ReleaseLogFiles(run, {path});
      return;
    } catch (...) {
      LogProcessingFileFailure(
          "Faild to read log file entries from file %s. Will leave it on disk for further analysis", path);
      failure = LogProcessingFailureCode();
      failed = true;
      // Renamed once closed.
      try {
        file.reset();
      } catch (...) {
      }
      failedDatastoreId = FailRefCountLogFile(files, path);
    }
  }

  // Set aside: released whatever the datastore, so that nothing waits for it.
  ReleaseLogFiles(run, {path});
  if (failedDatastoreId == 0) return;
  if (claimed.DatastoreId.ToUInt64() != failedDatastoreId) {
    QorMisc::FailAssertion(QOR_FUNCTION_NAME, "context.DatastoreId.Datastore == failedDatastoreId.Datastore");
  }
  std::lock_guard lock(run.Mutex);
  run.FailedDatastores.emplace_back(claimed.DatastoreId, failure);
}

void RefCountLogService::ProcessLogEntries(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                                           const boost::uuids::uuid& sessionId) {
  QOR_CRASH_POINT(kApplyLogsCrashPoint);
  auto* inlineService = _services->RefCountInlineProcessingService.get();
  if (inlineService == nullptr || !_services->ExecutionQueueItemsFactory) {
    throw QorMisc::InvalidOperationException("Inline reference counting is not available to apply ref-count logs");
  }
  auto request = _services->ExecutionQueueItemsFactory->CreateIncrementRefCountInlineFromLogService(
      &run.AllEntries, sessionId.data,
      [this, &files, &run](const QorDatastoreId& datastoreId, const std::vector<QorDataStructs::QorRecordId>&,
                           const std::vector<QorErrorCodes>& outcomes,
                           const std::vector<int32_t>&) { OnDatastoreProcessed(files, run, datastoreId, outcomes); });
  if (run.Journaled) {
    // The counts and the journal record make one step: a crash before the
    // record is marked applied writes the counts again at the next start, a
    // crash after it deletes the logs unread.
    request->ApplySteps.BeforeCountsWritten = [this, &files, &run](
                                                  const QorDatastoreId& datastoreId,
                                                  const std::vector<std::pair<uint16_t, int32_t>>& counts) {
      RefCountLogApplyRecord record;
      record.DatastoreId = datastoreId.ToUInt64();
      record.Counts = counts;
      {
        std::lock_guard lock(run.Mutex);
        const auto contexts = run.ContextsByDatastore.find(record.DatastoreId);
        if (contexts != run.ContextsByDatastore.end()) {
          for (const FileContext& context : contexts->second) record.LogPaths.push_back(context.FilePath);
        }
      }
      const std::string path = _journal.BeginApply(files, record);
      std::lock_guard lock(run.Mutex);
      run.JournalRecords[record.DatastoreId] = path;
    };
    request->ApplySteps.AfterCountsWritten = [this, &files, &run](const QorDatastoreId& datastoreId) {
      const uint64_t id = datastoreId.ToUInt64();
      if (_services->DatastoreFactory) _services->DatastoreFactory->SyncDatastoreChanges(id);
      std::string path;
      {
        std::lock_guard lock(run.Mutex);
        path = run.JournalRecords[id];
      }
      const std::string applied = _journal.MarkApplied(files, path);
      std::lock_guard lock(run.Mutex);
      run.JournalRecords[id] = applied;
    };
  }
  inlineService->DoIncrementRefCountInlineFromLogServiceWork(std::move(request));

  // A datastore that never reported was not applied, and it is not known to
  // have failed: its files stay as they are for a later run (an own file
  // stays registered and is read from disk then).
  std::vector<std::string> unreported;
  {
    std::lock_guard lock(run.Mutex);
    for (const auto& [datastoreId, entries] : run.AllEntries) {
      if (run.Reported.count(datastoreId.ToUInt64()) != 0) continue;
      const auto contexts = run.ContextsByDatastore.find(datastoreId.ToUInt64());
      if (contexts == run.ContextsByDatastore.end()) continue;
      for (const FileContext& context : contexts->second) unreported.push_back(context.FilePath);
    }
  }
  if (unreported.empty()) return;
  for (const std::string& path : unreported) {
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error,
            "No outcome came back for the entries of log file %s; it stays for a later run", path);
  }
  ReleaseLogFiles(run, unreported);
}

void RefCountLogService::OnDatastoreProcessed(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                                              const QorDatastoreId& datastoreId,
                                              const std::vector<QorErrorCodes>& outcomes) {
  const uint64_t id = datastoreId.ToUInt64();
  std::vector<FileContext> contexts;
  size_t expectedOutcomes = 0;
  {
    std::lock_guard lock(run.Mutex);
    run.Reported.insert(id);
    const auto found = run.ContextsByDatastore.find(id);
    if (found != run.ContextsByDatastore.end()) contexts = found->second;
    const auto entries = run.AllEntries.find(datastoreId);
    if (entries != run.AllEntries.end()) expectedOutcomes = entries->second.size();
  }
  std::vector<std::string> paths;
  for (const FileContext& context : contexts) paths.push_back(context.FilePath);
  const QorMisc::OnScopeExit done([&] {
    try {
      RemoveRefCountLogFromMemory(contexts);
    } catch (...) {
      QOR_LOG(LogService::RefCountLogService, LogSeverity::Error, "Failed to forget the log files of DS %s", id);
    }
    ReleaseLogFiles(run, paths);
  });

  const QorErrorCodes failure = LogProcessingFailure(outcomes, expectedOutcomes);
  if (failure != QorDataStructs::QorNoError) {
    std::vector<QorErrorCodes> distinct;
    for (const QorErrorCodes code : outcomes) {
      if (std::find(distinct.begin(), distinct.end(), code) == distinct.end()) distinct.push_back(code);
    }
    std::string text = QorMisc::FormatString("Processing ref count for datastore %s failed. Unique errors:\n", id);
    for (const QorErrorCodes code : distinct) text += QorMisc::FormatString("%d, ", code);
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error, "%s", text);
    // A zombie already carries the error that made it one.
    if (failure != QorDataStructs::QorDatastoreZombie) {
      std::lock_guard lock(run.Mutex);
      run.FailedDatastores.emplace_back(datastoreId, failure);
    }
    // Never deleted: the entries were not applied. Set aside, a later run
    // does not try them again.
    for (const std::string& path : paths) FailRefCountLogFile(files, path);
    return;
  }
  if (paths.empty()) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "No log files have been found for DS %s", id);
    return;
  }
  std::string journalRecord;
  {
    std::lock_guard lock(run.Mutex);
    const auto found = run.JournalRecords.find(id);
    if (found != run.JournalRecords.end()) journalRecord = found->second;
  }
  if (!journalRecord.empty()) {
    // Synced and recorded as applied under the datastore's lock: the logs
    // may go, and the record once they are gone.
    bool allDeleted = true;
    for (const std::string& path : paths) allDeleted = DeleteTheFileSafe(files, path) && allDeleted;
    if (!allDeleted) {
      // Met again, they are skipped; the next start deletes them.
      std::lock_guard lock(_usageMutex);
      for (const std::string& path : paths) _appliedLogs.insert(path);
      return;
    }
    try {
      _journal.Remove(files, journalRecord);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e,
                        "Failed to remove the apply record %s; the next start removes it", journalRecord);
    }
    return;
  }
  // The log is the only durable copy of its entries until the datastore's
  // changed counts are synced: it goes only after them.
  try {
    if (_services->DatastoreFactory) _services->DatastoreFactory->SyncDatastoreChanges(id);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e,
                      "Failed to sync the counts applied to DS %s; its log files are set aside", id);
    {
      std::lock_guard lock(run.Mutex);
      run.FailedDatastores.emplace_back(datastoreId, QorMisc::StdExceptionToErrorCode(e));
    }
    for (const std::string& path : paths) FailRefCountLogFile(files, path);
    return;
  }
  for (const std::string& path : paths) DeleteTheFileSafe(files, path);
}

// ---------------------------------------------------------------------------
// Files

std::unique_ptr<QorMisc::Filesystem::IFile> RefCountLogService::OpenDatastoreLogFileUnsafe(
    QorMisc::Filesystem::IFileFactory& files, const FileContext& context) {
  QOR_CRASH_POINT(kOpenLogForReadCrashPoint);
  const uint64_t id = RefCountLogFileName::ExpectedDatastoreId(context.FilePath);
  try {
    if (!files.FileExists(context.FilePath, context.SessionId)) return nullptr;
    return files.OpenOrCreateFile(context.FilePath, QorMisc::Filesystem::OpenMode::Read,
                                  QorMisc::Filesystem::CreateMode::OpenExisting, context.SessionId);
  } catch (const QorMisc::QorException& e) {
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, "");
    throw RefCountLogException(QorDataStructs::QorSystemError,
                               QorMisc::FormatString("Failed to open/create log file for ds %s", id));
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, "");
    throw RefCountLogException(QorDataStructs::QorStdError,
                               QorMisc::FormatString("Failed to open/create log file for ds %s", id));
  }
}

uint64_t RefCountLogService::FailRefCountLogFile(QorMisc::Filesystem::IFileFactory& files, const std::string& path) {
  const uint64_t datastoreId = RefCountLogFileName::ExpectedDatastoreId(path);
  try {
    const boost::uuids::uuid sessionId = GetSessionIdFromLogFilePath(path);
    std::filesystem::path target(path);
    target.replace_extension(RefCountLogFileName::FailedExtension);
    files.Rename(path, target.string(), sessionId);
  } catch (...) {
    LogProcessingFileFailure("Failed to rename bad ref log file %s", path);
  }
  return datastoreId;
}

bool RefCountLogService::DeleteTheFileSafe(QorMisc::Filesystem::IFileFactory& files, const std::string& path) {
  try {
    QOR_CRASH_POINT(kDeleteLogCrashPoint);
    files.RemoveFile(path, GetSessionIdFromLogFilePath(path));
    return true;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, "Failed to delete file %s", path);
  } catch (...) {
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error, "Failed to delete log file %s", path);
  }
  return false;
}

void RefCountLogService::RemoveRefCountLogFromMemory(const std::vector<FileContext>& contexts) {
  std::lock_guard lock(_registryMutex);
  for (const FileContext& context : contexts) {
    if (context.Kind != FileContext::fkOwn && context.Kind != FileContext::fkWriting) continue;
    const auto session = _registeredFiles.find(context.SessionId);
    if (session == _registeredFiles.end()) continue;
    const auto datastore = session.value().find(context.DatastoreId.ToUInt64());
    if (datastore == session.value().end()) continue;
    datastore.value().erase(context.FilePath);
    if (datastore.value().empty()) session.value().erase(datastore);
    if (session.value().empty()) _registeredFiles.erase(session);
  }
}

void RefCountLogService::ReleaseLogFiles(ProcessingRun& run, const std::vector<std::string>& paths) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(run.Mutex);
    for (const std::string& path : paths) {
      if (run.Held.erase(path) != 0) held.push_back(path);
    }
  }
  if (held.empty()) return;
  std::lock_guard lock(_usageMutex);
  for (const std::string& path : held) _filesInUse.erase(path);
  _usageChanged.notify_all();
  _filesReleased.notify_all();
}

void RefCountLogService::ReleaseAllHeld(ProcessingRun& run) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(run.Mutex);
    held.assign(run.Held.begin(), run.Held.end());
  }
  ReleaseLogFiles(run, held);
}

void RefCountLogService::ProcessFailedDatastore(const QorDatastoreId& datastoreId, QorErrorCodes code,
                                                const boost::uuids::uuid& sessionId) {
  try {
    auto* inlineService =
        dynamic_cast<IRefCountInlineProcessingServiceInternal*>(_services->RefCountInlineProcessingService.get());
    if (inlineService == nullptr) {
      throw QorMisc::InvalidOperationException("Inline reference counting is not available to make zombies");
    }
    inlineService->MakeZombieDatastore(datastoreId, code, sessionId);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, "Failed to make datastore %s zombie",
                      datastoreId.ToUInt64());
  } catch (...) {
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error, "Failed to make datastore %s zombie",
            datastoreId.ToUInt64());
  }
}

// ---------------------------------------------------------------------------
// Leftover and foreign logs

void RefCountLogService::ProcessLeftoverRefCountLogs() {
  QOR_CRASH_POINT(kLeftoverLogsCrashPoint);
  QorMisc::Filesystem::IFileFactory& files = Files();
  _processingLeftovers.exchange(true);
  const QorMisc::OnScopeExit resume([this] {
    std::lock_guard lock(_usageMutex);
    _processingLeftovers.exchange(false);
    _usageChanged.notify_all();
  });
  {
    std::unique_lock lock(_usageMutex);
    _usageChanged.wait(lock, [this] { return _filesInUse.empty(); });
  }

  FinishRecordedApplies(files);
  ProcessingRun run;
  {
    const QorMisc::OnScopeExit release([&] { ReleaseAllHeld(run); });
    ProcessRefCountLogsAtPath(files, _logsPath, kLogProcessingNoSession, run);
  }
  TidyLogsPath(files, run);
}

void RefCountLogService::FinishRecordedApplies(QorMisc::Filesystem::IFileFactory& files) {
  for (RefCountLogApplyJournal::Stored& stored : _journal.List(files)) {
    try {
      if (!stored.Applied) {
        QOR_LOG(LogService::RefCountLogService, LogSeverity::Warning,
                "The apply of ref-count logs to DS %s was interrupted; its counts are written again from %s",
                stored.Record.DatastoreId, stored.Path);
        try {
          RewriteRecordedCounts(stored.Record);
        } catch (const QorMisc::QorException& e) {
          if (e.GetErrorCode() != QorDataStructs::QorDatastoreDoesNotExist) throw;
          QOR_LOG(LogService::RefCountLogService, LogSeverity::Warning,
                  "DS %s of the apply record %s no longer exists", stored.Record.DatastoreId, stored.Path);
        }
        stored.Path = _journal.MarkApplied(files, stored.Path);
      }
      for (const std::string& path : stored.Record.LogPaths) files.RemoveFile(path, kLogProcessingNoSession);
      _journal.Remove(files, stored.Path);
      std::lock_guard lock(_usageMutex);
      for (const std::string& path : stored.Record.LogPaths) _appliedLogs.erase(path);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e,
                        "Failed to finish the recorded apply %s; its logs are not applied again", stored.Path);
      std::lock_guard lock(_usageMutex);
      for (const std::string& path : stored.Record.LogPaths) _appliedLogs.insert(path);
    }
  }
}

void RefCountLogService::RewriteRecordedCounts(const RefCountLogApplyRecord& record) {
  RefCountTarget target(*_services, QorDatastoreId::FromUInt64(record.DatastoreId),
                        QorRemoteCommon::WriteSession::None(), kRecordedCountsRequester, false);
  QorDataStructs::DatastoreMetadata& metadata = target.Metadata();
  std::unordered_set<uint16_t> changed;
  for (const auto& [index, refCount] : record.Counts) {
    const auto found = metadata.RecordsStored.Find(index);
    if (found == metadata.RecordsStored.end()) continue;
    (*found).second.Get<QorDataStructs::QorRecordRawMetadata>().RefCount = refCount;
    changed.insert(index);
  }
  target.WriteBack(changed);
  if (_services->DatastoreFactory) _services->DatastoreFactory->SyncDatastoreChanges(record.DatastoreId);
  target.PutIntoCache();
}

void RefCountLogService::TidyLogsPath(QorMisc::Filesystem::IFileFactory& files, const ProcessingRun& run) {
  std::scoped_lock lock(_directoryMutex, _registryMutex, _usageMutex);
  // Files without a whole entry have nothing to give; applied files are gone
  // already, set-aside and unapplied ones stay.
  for (const std::string& path : run.EmptyFiles) {
    try {
      files.RemoveFile(path, kLogProcessingNoSession);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, "Failed to delete file %s", path);
    }
  }
  std::vector<std::string> directories;
  files.ForEachFile(
      _logsPath, "", [&directories](const std::string& directory) { directories.push_back(directory); },
      kLogProcessingNoSession, false, true, false);
  for (const std::string& directory : directories) {
    try {
      if (files.IsDirectoryEmpty(directory, kLogProcessingNoSession)) {
        files.RemoveAll(directory, kLogProcessingNoSession);
      }
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, "Failed to remove directory %s",
                        directory);
    }
  }
  files.MakeSurePathExist(_logsPath, kLogProcessingNoSession);
  _registeredFiles.clear();
  // New names never meet a file left from before (".failed" ones included).
  uint64_t current = _sequenceNumber.load();
  while (current < run.NextSequenceNumber && !_sequenceNumber.compare_exchange_weak(current, run.NextSequenceNumber)) {
  }
}

void RefCountLogService::ProcessForeignRefCountLogsSync(const RefCountLogServiceConfig& config) {
  QOR_ASSERT(config.LogsLocationType() == RefCountLogServiceConfig::ltPageBlobs);
  QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "Processing foreign ref-count logs at path %s",
          config.LogsPath);
  if (_services == nullptr || !_services->ForeignRefCountLogsFactoryBuilder) {
    throw QorMisc::InvalidOperationException(
        "Foreign ref-count logs cannot be processed: the storage plug-in gives no factory for them");
  }
  const std::unique_ptr<QorMisc::Filesystem::IFileFactory> files =
      _services->ForeignRefCountLogsFactoryBuilder->Build(config);
  if (!files) {
    throw QorMisc::InvalidOperationException(
        "Foreign ref-count logs cannot be processed: the storage plug-in gave no factory for them");
  }
  ProcessingRun run;
  run.Journaled = false;
  const QorMisc::OnScopeExit release([&] { ReleaseAllHeld(run); });
  ProcessRefCountLogsAtPath(*files, config.LogsPath, kLogProcessingNoSession, run);
}

}  // namespace QorCore
