// The ref-count log service, applying side: the processing thread's passes,
// session and datastore runs, leftover and foreign logs, failed files and
// failed datastores.

#include "server/refcount/RefCountLogService.h"

#include "platform/crash/CrashPoints.h"
#include "server/datastores/interfaces/IDatastoreFactory.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/FunctionName.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"
#include "server/workitems/IncrementRefCountInline.h"
#include "server/refcount/IForeignRefCountLogsFactoryBuilder.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/refcount/RefCountFailures.h"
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

// Logs the exception in flight with `format` filled with `path` and returns
// its code. Call only inside a catch block.
QorErrorCodes LogProcessingFileFailure(const char* format, const std::string& path) {
  const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
  if (failure.Exception != nullptr) {
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, *failure.Exception, format, path);
  } else {
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error, format, path);
  }
  return failure.Code;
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
  // Where each file's entries lie in AllEntries of its datastore: (first,
  // count).
  tsl::robin_map<std::string, std::pair<size_t, size_t>, RefCountLogPathHash> EntryRanges;
  // Datastores that failed lastingly, with their codes, in order.
  std::vector<std::pair<QorDatastoreId, QorErrorCodes>> FailedDatastores;
  // Why the files of a datastore were not applied (the first failure).
  tsl::robin_map<uint64_t, QorErrorCodes> Failures;
  // The files this run holds in the files in use, as claimed; entries that
  // never reached AllEntries are kept here.
  tsl::robin_map<std::string, FileContext, RefCountLogPathHash> Held;
  // The datastores whose outcome came back.
  std::unordered_set<uint64_t> Reported;
  // Found files that held no entry.
  std::vector<std::string> EmptyFiles;
  // One past the highest sequence number among the names listed.
  uint64_t NextSequenceNumber = 0;
  // Whether applies are recorded in the journal (own logs; a peer's logs
  // lie in storage of its own).
  bool Journaled = true;
  // A peer's run: the peer's journal, whose records are no logs, and which
  // records the peer's logs that were applied but could not be deleted.
  RefCountLogApplyJournal* PeerJournal = nullptr;
  // A peer's run: its logs applied but not deleted, and the first failure
  // of recording them.
  uint64_t UndeletedFiles = 0;
  QorErrorCodes UndeletedFailure = QorDataStructs::QorNoError;
  // The journal of each datastore whose apply began.
  struct Journal {
    std::string Path;
    RefCountLogApplyRecord Record;
    bool CountsWritten = false;
    bool Applied = false;
    // The written counts began to go back, the record named ".redo".
    bool PuttingBack = false;
  };
  tsl::robin_map<uint64_t, Journal> Journals;
  // The files left pending when the run ended, and the first one's code.
  uint64_t KeptFiles = 0;
  QorErrorCodes KeptFailure = QorDataStructs::QorNoError;
  // Entries of the logs path whose type the listing could not tell: each may
  // be a log (or a folder of them) that this run left unapplied.
  uint64_t UnknownEntries = 0;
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
  // What earlier passes could not finish comes first: a datastore's next
  // apply waits for its unfinished one.
  RetryPendingZombies();
  FinishUnfinishedApplies(files, 0, false);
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
  for (const uint64_t datastoreId : datastoreIds) FinishUnfinishedApplies(files, datastoreId, false);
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
  const QorMisc::OnScopeExit keep([&] { KeepUnresolvedFiles(run); });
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
    // ".failed" files are listed too, for their sequence numbers only. A
    // folder at a time, so that no entry whose type cannot be told, a log
    // or a session's folder, is missed unnoticed.
    std::vector<std::string> folders{path};
    while (!folders.empty()) {
      const std::string folder = std::move(folders.back());
      folders.pop_back();
      files.ForEachFileOrUnknown(
          folder, [&listed](const std::string& file) { listed.push_back(file); },
          [&](const std::string& entry, const std::exception& e) {
            // The apply journal's list has its own say on its records.
            if (run.Journaled ? _journal.Holds(entry) : run.PeerJournal != nullptr && run.PeerJournal->Holds(entry)) {
              return;
            }
            QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e,
                              "The type of %s below the ref-count logs path cannot be told; the logs it may hold "
                              "are not applied",
                              entry);
            ++run.UnknownEntries;
          },
          kLogProcessingNoSession);
      files.ForEachFile(
          folder, "", [&folders](const std::string& inner) { folders.push_back(inner); }, kLogProcessingNoSession,
          false, true, false);
    }
  }

  std::vector<FileContext> found;
  for (const std::string& file : listed) {
    if (run.Journaled ? _journal.Holds(file) : run.PeerJournal != nullptr && run.PeerJournal->Holds(file)) continue;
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
  SetAsideFailedDatastores(files, run, sessionId);
}

void RefCountLogService::SetAsideFailedDatastores(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                                                  const boost::uuids::uuid& sessionId) {
  std::vector<std::pair<QorDatastoreId, QorErrorCodes>> failed;
  {
    std::lock_guard lock(run.Mutex);
    failed = run.FailedDatastores;
  }
  std::unordered_set<uint64_t> handled;
  for (const auto& [datastoreId, code] : failed) {
    if (!handled.insert(datastoreId.ToUInt64()).second) continue;
    // Set aside, the files are never applied: only a zombie, whose counts
    // nothing erases, may lose them. Until it is one they stay pending.
    const bool zombie =
        code == QorDataStructs::QorDatastoreZombie || ProcessFailedDatastore(datastoreId, code, sessionId);
    if (!zombie) continue;
    std::vector<FileContext> ofDatastore;
    {
      std::lock_guard lock(run.Mutex);
      for (const auto& [path, context] : run.Held) {
        if (context.DatastoreId.ToUInt64() == datastoreId.ToUInt64())
          ofDatastore.push_back(LogProcessingShallowCopy(context));
      }
    }
    for (const FileContext& context : ofDatastore) {
      if (FailRefCountLogFile(files, context.FilePath)) ForgetLogFiles(run, {context});
    }
    // An apply that began on it will not be taken up again. Its record and
    // logs are this instance's own: in a peer's take-over, `files` reaches
    // only the peer's storage.
    FinishUnfinishedApplies(Files(), datastoreId.ToUInt64(), false);
  }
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
    run.Held.emplace(claimed.FilePath, LogProcessingShallowCopy(claimed));
  } catch (...) {
    // Not held by the run: the entries go back before anyone else sees the
    // file free.
    if (own && !claimed.Entries.empty()) {
      std::lock_guard registryLock(_registryMutex);
      auto& registered = _registeredFiles[claimed.SessionId][claimed.DatastoreId.ToUInt64()];
      const auto found = registered.find(claimed.FilePath);
      if (found != registered.end()) found->second->Entries = std::move(claimed.Entries);
    }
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
  const std::string path = claimed.FilePath;
  const uint64_t datastoreId = claimed.DatastoreId.ToUInt64();
  std::vector<RefCountLogEntry> entries = std::move(claimed.Entries);
  claimed.Entries.clear();
  // Until they reach the run's entries, the held copy keeps them.
  const auto keepHere = [&] {
    std::lock_guard lock(run.Mutex);
    const auto held = run.Held.find(path);
    if (held != run.Held.end()) held.value().Entries = std::move(entries);
  };
  QOR_CRASH_POINT(kReadLogCrashPoint);

  bool appliedBefore = false;
  {
    std::lock_guard lock(_usageMutex);
    appliedBefore = _appliedLogs.count(path) != 0;
  }
  if (appliedBefore) {
    // Its entries are in the counts; only its deletion is left, to the apply
    // that wrote them.
    ForgetLogFiles(run, {claimed});
    return;
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> file;
  bool opened = false;
  try {
    if (entries.empty()) {
      file = OpenDatastoreLogFileUnsafe(files, claimed);
      opened = true;
      if (file) {
        entries = _writersFactory.Create(*file)->Read(*file, path);
        file->Close();
      }
    }
  } catch (...) {
    const QorErrorCodes failure = LogProcessingFileFailure(
        opened ? "Faild to read log file entries from file %s. Will leave it on disk for further "
                 "analysis"
               : "Cannot open log file %s for processing",
        path);
    try {
      file.reset();
    } catch (...) {
    }
    if (RefCountFailures::IsLastingApplyFailure(failure) &&
        RefCountLogFileName::ExpectedDatastoreId(path) != datastoreId) {
      QorMisc::FailAssertion(QOR_FUNCTION_NAME, "context.DatastoreId.Datastore == failedDatastoreId.Datastore");
    }
    // Held on: set aside once its datastore is a zombie when it is damaged,
    // else pending for a later run.
    std::lock_guard lock(run.Mutex);
    if (RefCountFailures::IsLastingApplyFailure(failure))
      run.FailedDatastores.emplace_back(claimed.DatastoreId, failure);
    run.Failures.emplace(datastoreId, failure);
    return;
  }

  if (!entries.empty()) {
    try {
      std::lock_guard lock(run.Mutex);
      std::vector<RefCountLogEntry>& all = run.AllEntries[claimed.DatastoreId];
      const size_t first = all.size();
      all.insert(all.end(), entries.begin(), entries.end());
      run.EntryRanges[path] = {first, entries.size()};
      run.ContextsByDatastore[datastoreId].push_back(LogProcessingShallowCopy(claimed));
    } catch (...) {
      keepHere();
      throw;
    }
    return;
  }
  // Nothing to apply: the file, if any, stays on disk; the registry has
  // nothing left to wait for.
  if (file && claimed.Kind == FileContext::fkFound) {
    std::lock_guard lock(run.Mutex);
    run.EmptyFiles.push_back(path);
  }
  ForgetLogFiles(run, {claimed});
}

void RefCountLogService::ProcessLogEntries(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                                           const boost::uuids::uuid& sessionId) {
  QOR_CRASH_POINT(kApplyLogsCrashPoint);
  auto request = _services.WorkItems.CreateIncrementRefCountInlineFromLogService(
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
      const uint64_t id = datastoreId.ToUInt64();
      // An earlier apply to this datastore that did not end goes first: its
      // record must never be taken for this one's, nor its counts written
      // twice.
      const QorErrorCodes unfinished = FinishUnfinishedApplies(files, id, true);
      if (unfinished != QorDataStructs::QorNoError) {
        throw RefCountLogException(
            unfinished, QorMisc::FormatString("An earlier apply of ref-count logs to DS %s is not finished yet", id));
      }
      RefCountLogApplyRecord record;
      record.DatastoreId = id;
      record.Counts = counts;
      {
        std::lock_guard lock(run.Mutex);
        const auto contexts = run.ContextsByDatastore.find(record.DatastoreId);
        if (contexts != run.ContextsByDatastore.end()) {
          for (const FileContext& context : contexts->second) record.LogPaths.push_back(context.FilePath);
        }
      }
      std::string path;
      try {
        _journal.BeginApply(files, record, &path);
      } catch (...) {
        // Renamed into place before its directory sync failed, the record
        // may be there: left alone, a later replay would write its counts
        // over the apply of these logs and every change since. The apply
        // ends as one whose counts were never written, so the record goes
        // before the datastore's next apply.
        std::lock_guard lock(run.Mutex);
        ProcessingRun::Journal& journal = run.Journals[id];
        journal.Path = path;
        journal.Record = std::move(record);
        throw;
      }
      std::lock_guard lock(run.Mutex);
      ProcessingRun::Journal& journal = run.Journals[id];
      journal.Path = path;
      journal.Record = std::move(record);
    };
    // The counts were never written (or were put back): the record goes, and
    // durably, before the datastore's lock does, or a start after a crash
    // would write its counts over the changes made since. The logs stay
    // pending, to be applied again. Should the removal fail (the datastore
    // then becomes a zombie), the apply is still one whose counts are not in
    // the datastore: never finished as written, which would drop the logs.
    request->ApplySteps.CountsNotWritten = [this, &files, &run](const QorDatastoreId& datastoreId) {
      const uint64_t id = datastoreId.ToUInt64();
      std::string path;
      {
        std::lock_guard lock(run.Mutex);
        const auto found = run.Journals.find(id);
        if (found == run.Journals.end()) return;
        found.value().CountsWritten = false;
        path = found->second.Path;
      }
      if (path.empty()) return;
      _journal.RemoveUnapplied(files, path);
      std::lock_guard lock(run.Mutex);
      run.Journals[id].Path.clear();
    };
    request->ApplySteps.AfterCountsWritten = [this, &files, &run](const QorDatastoreId& datastoreId) {
      const uint64_t id = datastoreId.ToUInt64();
      std::string path;
      {
        std::lock_guard lock(run.Mutex);
        ProcessingRun::Journal& journal = run.Journals[id];
        journal.CountsWritten = true;
        path = journal.Path;
      }
      _services.Targets.Datastores.SyncDatastoreChanges(id);
      const std::string applied = _journal.MarkApplied(files, path);
      std::lock_guard lock(run.Mutex);
      ProcessingRun::Journal& journal = run.Journals[id];
      journal.Path = applied;
      journal.Applied = true;
    };
    // The end failed, and the written counts are about to go back. A
    // ".applied" name (renamed, its sync failed) beside the old counts would
    // have a start delete the logs unapplied: the record goes back to
    // ".redo", durably, first. A start that finds it then writes its counts
    // again, right whatever mix of old and new counts the put-back left.
    request->ApplySteps.BeforeCountsPutBack = [this, &files, &run](const QorDatastoreId& datastoreId) {
      const uint64_t id = datastoreId.ToUInt64();
      std::string path;
      {
        std::lock_guard lock(run.Mutex);
        const auto found = run.Journals.find(id);
        if (found == run.Journals.end()) return;
        path = found->second.Path;
      }
      if (path.empty()) return;
      _journal.UnmarkApplied(files, path);
      std::lock_guard lock(run.Mutex);
      run.Journals[id].PuttingBack = true;
    };
  } else {
    // A peer's logs have no record; what the run must know is whether the
    // counts hold their entries, whatever the entries' codes say.
    request->ApplySteps.AfterCountsWritten = [&run](const QorDatastoreId& datastoreId) {
      std::lock_guard lock(run.Mutex);
      run.Journals[datastoreId.ToUInt64()].CountsWritten = true;
    };
  }
  _services.InlineCounting.DoIncrementRefCountInlineFromLogServiceWork(std::move(request));

  // A datastore that never reported was not applied, and it is not known to
  // have failed: its files stay pending (they are still held).
  std::vector<uint64_t> unreported;
  {
    std::lock_guard lock(run.Mutex);
    for (const auto& [datastoreId, entries] : run.AllEntries) {
      if (run.Reported.count(datastoreId.ToUInt64()) == 0) unreported.push_back(datastoreId.ToUInt64());
    }
  }
  for (const uint64_t id : unreported) {
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error,
            "No outcome came back for the ref-count log entries of DS %s; its files stay for a later run", id);
    OnDatastoreProcessed(files, run, QorDatastoreId::FromUInt64(id), {});
  }
}

void RefCountLogService::OnDatastoreProcessed(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                                              const QorDatastoreId& datastoreId,
                                              const std::vector<QorErrorCodes>& outcomes) {
  const uint64_t id = datastoreId.ToUInt64();
  std::vector<FileContext> contexts;
  size_t expectedOutcomes = 0;
  ProcessingRun::Journal journal;
  {
    std::lock_guard lock(run.Mutex);
    run.Reported.insert(id);
    const auto found = run.ContextsByDatastore.find(id);
    if (found != run.ContextsByDatastore.end()) contexts = found->second;
    const auto entries = run.AllEntries.find(datastoreId);
    if (entries != run.AllEntries.end()) expectedOutcomes = entries->second.size();
    const auto recorded = run.Journals.find(id);
    if (recorded != run.Journals.end()) journal = recorded->second;
  }
  std::vector<std::string> paths;
  for (const FileContext& context : contexts) paths.push_back(context.FilePath);
  QorErrorCodes failure = LogProcessingFailure(outcomes, expectedOutcomes);

  const auto unfinished = [&](UnfinishedApply::Stage stage) {
    UnfinishedApply apply;
    apply.Step = stage;
    apply.Record = journal.Record;
    apply.Failure = failure == QorDataStructs::QorNoError ? QorDataStructs::QorRefCountLogsProcessingFailed : failure;
    std::lock_guard lock(_pendingMutex);
    _unfinishedApplies[journal.Path] = std::move(apply);
  };

  if (run.Journaled && journal.Applied) {
    // Synced and recorded as applied under the datastore's lock: the logs
    // may go, and the record once they are gone.
    bool allDeleted = true;
    for (const std::string& path : paths) allDeleted = DeleteTheFileSafe(files, path) && allDeleted;
    if (allDeleted) {
      try {
        _journal.RemoveAfterLogs(files, journal.Path, paths);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e,
                          "Failed to remove the apply record %s; it is removed later", journal.Path);
        unfinished(UnfinishedApply::Applied);
      }
    } else {
      // Met again, they are skipped; a later pass deletes them.
      {
        std::lock_guard lock(_usageMutex);
        for (const std::string& path : paths) _appliedLogs.insert(path);
      }
      unfinished(UnfinishedApply::Applied);
    }
    ForgetLogFiles(run, contexts);
    return;
  }
  if (run.Journaled && journal.CountsWritten) {
    // The counts hold the entries already: never applied again, the apply is
    // finished later (synced, its record marked applied). Unless putting
    // them back failed: the datastore (a zombie) may hold any mix of old and
    // new counts, and the record's counts are written again first.
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error,
            "The ref-count log entries of DS %s are in its counts, or were partly put back, but its apply record %s "
            "is not marked applied; the apply is finished later",
            id, journal.Path);
    {
      std::lock_guard lock(_usageMutex);
      for (const std::string& path : paths) _appliedLogs.insert(path);
    }
    unfinished(journal.PuttingBack ? UnfinishedApply::RedoNeeded : UnfinishedApply::Written);
    ForgetLogFiles(run, contexts);
    return;
  }
  if (run.Journaled) {
    // The counts were never written: the record goes before the next apply,
    // the logs stay pending.
    if (!journal.Path.empty()) unfinished(UnfinishedApply::NotWritten);
    if (failure == QorDataStructs::QorNoError) failure = QorDataStructs::QorRefCountLogsProcessingFailed;
  } else if (failure == QorDataStructs::QorNoError || journal.CountsWritten) {
    // Written counts stand (an entry the count refused is logged and
    // dropped, as for own logs): kept, the logs would be applied again.
    if (paths.empty()) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "No log files have been found for DS %s", id);
      return;
    }
    // The log is the only durable copy of its entries until the datastore's
    // changed counts are synced: it goes only after them.
    try {
      _services.Targets.Datastores.SyncDatastoreChanges(id);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e,
                        "Failed to sync the counts applied to DS %s; its log files are set aside", id);
      // Applied again, the entries would count twice; lost, they could be
      // erased: only a zombie is safe.
      std::lock_guard lock(run.Mutex);
      run.FailedDatastores.emplace_back(datastoreId, QorMisc::ErrorCodeOf(e));
      run.Failures.emplace(id, QorMisc::ErrorCodeOf(e));
      return;
    }
    std::vector<std::string> undeleted;
    std::vector<std::string> directories;
    for (const std::string& path : paths) {
      if (!DeleteTheFileSafe(files, path)) {
        undeleted.push_back(path);
        continue;
      }
      std::string directory = std::filesystem::path(path).parent_path().string();
      if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
        directories.push_back(std::move(directory));
      }
    }
    // A deletion a crash undoes brings the log back, to be applied again: the
    // take-over is done with it once its directory is synced.
    for (const std::string& directory : directories) {
      try {
        files.SyncDirectory(directory, kLogProcessingNoSession);
      } catch (...) {
        LogProcessingFileFailure("Failed to sync %s after deleting the peer's applied logs", directory);
        for (const std::string& path : paths) {
          if (std::filesystem::path(path).parent_path().string() == directory &&
              std::find(undeleted.begin(), undeleted.end(), path) == undeleted.end()) {
            undeleted.push_back(path);
          }
        }
      }
    }
    if (!undeleted.empty()) RecordUndeletedPeerLogs(files, run, id, undeleted);
    ForgetLogFiles(run, contexts);
    return;
  }

  std::vector<QorErrorCodes> distinct;
  for (const QorErrorCodes code : outcomes) {
    if (std::find(distinct.begin(), distinct.end(), code) == distinct.end()) distinct.push_back(code);
  }
  std::string text = QorMisc::FormatString("Processing ref count for datastore %s failed. Unique errors:\n", id);
  for (const QorErrorCodes code : distinct) text += QorMisc::FormatString("%d, ", code);
  QOR_LOG(LogService::RefCountLogService, LogSeverity::Error, "%s", text);
  // The files stay held: set aside once the datastore is a zombie when the
  // failure lasts, else pending for a later run.
  std::lock_guard lock(run.Mutex);
  if (RefCountFailures::IsLastingApplyFailure(failure)) run.FailedDatastores.emplace_back(datastoreId, failure);
  run.Failures.emplace(id, failure);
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
    // A storage that fails says so: the log may be fine.
    const QorErrorCodes code =
        RefCountFailures::IsStorageFailure(e.GetErrorCode()) ? e.GetErrorCode() : QorDataStructs::QorSystemError;
    throw RefCountLogException(code, QorMisc::FormatString("Failed to open/create log file for ds %s", id));
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, "");
    throw RefCountLogException(QorMisc::ErrorCodeOf(e),
                               QorMisc::FormatString("Failed to open/create log file for ds %s", id));
  }
}

bool RefCountLogService::FailRefCountLogFile(QorMisc::Filesystem::IFileFactory& files, const std::string& path) {
  try {
    const boost::uuids::uuid sessionId = GetSessionIdFromLogFilePath(path);
    std::filesystem::path target(path);
    target.replace_extension(RefCountLogFileName::FailedExtension);
    files.Rename(path, target.string(), sessionId);
    return true;
  } catch (...) {
    LogProcessingFileFailure("Failed to rename bad ref log file %s", path);
  }
  return false;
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

void RefCountLogService::ForgetLogFiles(ProcessingRun& run, const std::vector<FileContext>& contexts) {
  std::vector<std::string> paths;
  for (const FileContext& context : contexts) paths.push_back(context.FilePath);
  try {
    RemoveRefCountLogFromMemory(contexts);
  } catch (...) {
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error, "%s", "Failed to forget applied log files");
  }
  ReleaseLogFiles(run, paths);
}

void RefCountLogService::KeepUnresolvedFiles(ProcessingRun& run) noexcept {
  std::vector<FileContext> held;
  std::vector<std::string> paths;
  try {
    std::lock_guard lock(run.Mutex);
    for (auto it = run.Held.begin(); it != run.Held.end(); ++it) {
      FileContext context = LogProcessingShallowCopy(it->second);
      context.FileSize = it->second.FileSize;
      context.Entries = std::move(it.value().Entries);
      if (context.Entries.empty()) {
        const auto range = run.EntryRanges.find(context.FilePath);
        const auto all = run.AllEntries.find(context.DatastoreId);
        if (range != run.EntryRanges.end() && all != run.AllEntries.end() &&
            range->second.first + range->second.second <= all->second.size()) {
          const auto first = all->second.begin() + static_cast<std::ptrdiff_t>(range->second.first);
          context.Entries.assign(first, first + static_cast<std::ptrdiff_t>(range->second.second));
        }
      }
      const auto failure = run.Failures.find(context.DatastoreId.ToUInt64());
      context.PendingFailure =
          failure != run.Failures.end() ? failure->second : QorDataStructs::QorRefCountLogsProcessingFailed;
      paths.push_back(context.FilePath);
      held.push_back(std::move(context));
    }
  } catch (...) {
  }
  if (held.empty()) return;
  try {
    if (run.Journaled) {
      std::lock_guard lock(_registryMutex);
      for (FileContext& context : held) {
        FilesOfDatastore& registered = _registeredFiles[context.SessionId][context.DatastoreId.ToUInt64()];
        const auto found = registered.find(context.FilePath);
        ContextPointer target;
        if (found != registered.end()) {
          target = found->second;
        } else {
          // A found file: no writer appends to it, its tail is not known.
          target = std::make_shared<FileContext>();
          target->DatastoreId = context.DatastoreId;
          target->FilePath = context.FilePath;
          target->Kind = FileContext::fkOwn;
          target->SessionId = context.SessionId;
          target->Sealed = true;
          registered.emplace(context.FilePath, target);
        }
        target->Entries.insert(target->Entries.begin(), context.Entries.begin(), context.Entries.end());
        target->FileSize = std::max(target->FileSize, context.FileSize);
        target->PendingFailure = context.PendingFailure;
      }
    }
    run.KeptFiles += held.size();
    if (run.KeptFailure == QorDataStructs::QorNoError) run.KeptFailure = held.front().PendingFailure;
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error,
            "%d ref-count log files could not be applied (error %d first); they stay for a later run",
            static_cast<uint64_t>(held.size()), static_cast<uint64_t>(held.front().PendingFailure));
  } catch (...) {
  }
  ReleaseLogFiles(run, paths);
}

bool RefCountLogService::ProcessFailedDatastore(const QorDatastoreId& datastoreId, QorErrorCodes code,
                                                const boost::uuids::uuid& sessionId) {
  try {
    _services.InlineCounting.MakeZombieDatastore(datastoreId, code, sessionId);
    return true;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, "Failed to make datastore %s zombie",
                      datastoreId.ToUInt64());
  } catch (...) {
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error, "Failed to make datastore %s zombie",
            datastoreId.ToUInt64());
  }
  return false;
}

void RefCountLogService::RetryPendingZombies() {
  std::vector<std::pair<uint64_t, QorErrorCodes>> pending;
  {
    std::lock_guard lock(_pendingMutex);
    pending.assign(_pendingZombies.begin(), _pendingZombies.end());
  }
  for (const auto& [datastoreId, code] : pending) {
    if (!ProcessFailedDatastore(QorDatastoreId::FromUInt64(datastoreId), code, kLogProcessingNoSession)) continue;
    std::lock_guard lock(_pendingMutex);
    _pendingZombies.erase(datastoreId);
  }
}

QorErrorCodes RefCountLogService::FinishUnfinishedApplies(QorMisc::Filesystem::IFileFactory& files,
                                                          uint64_t datastoreId, bool underLock) {
  const auto blocks = [datastoreId](const UnfinishedApply& apply) {
    return datastoreId != 0 && apply.Step != UnfinishedApply::Applied;
  };
  QorErrorCodes blocking = QorDataStructs::QorNoError;
  std::vector<std::pair<std::string, UnfinishedApply>> taken;
  {
    std::lock_guard lock(_pendingMutex);
    for (auto it = _unfinishedApplies.begin(); it != _unfinishedApplies.end(); ++it) {
      UnfinishedApply& apply = it.value();
      if (datastoreId != 0 && apply.Record.DatastoreId != datastoreId) continue;
      // Taken by another thread, or its counts need the datastore's lock,
      // which the caller holds.
      if (apply.Claimed || (underLock && apply.Step == UnfinishedApply::RedoNeeded)) {
        if (blocks(apply) && blocking == QorDataStructs::QorNoError) blocking = apply.Failure;
        continue;
      }
      apply.Claimed = true;
      taken.emplace_back(it->first, apply);
    }
  }
  for (auto& [path, apply] : taken) {
    std::string current = path;
    bool finished = false;
    try {
      switch (apply.Step) {
        case UnfinishedApply::NotWritten:
          _journal.Remove(files, current);
          break;
        case UnfinishedApply::RedoNeeded: {
          bool written = false;
          RecordedRewrite rewrite = RecordedRewrite::Written;
          try {
            rewrite = RewriteRecordedCounts(files, apply.Record, current, written);
          } catch (...) {
            // Written but not synced: a retry syncs them.
            if (written) apply.Step = UnfinishedApply::Written;
            throw;
          }
          if (rewrite == RecordedRewrite::RecordRemoved) {
            EndApplyOfRemovedRecord(files, apply.Record, false);
            break;
          }
          if (rewrite == RecordedRewrite::Written) {
            // Written and synced: a retry only marks the record applied. The
            // counts are absolute; written again later, they would undo
            // every change made since.
            apply.Step = UnfinishedApply::Written;
            current = _journal.MarkApplied(files, current);
          }
          // A datastore that is gone has no counts to wait for: its logs and
          // the record go.
          apply.Step = UnfinishedApply::Applied;
          [[fallthrough]];
        }
        case UnfinishedApply::Written:
          if (apply.Step == UnfinishedApply::Written) {
            _services.Targets.Datastores.SyncDatastoreChanges(apply.Record.DatastoreId);
            try {
              current = _journal.MarkApplied(files, current);
            } catch (...) {
              // No retry can mark a record a take-over removed.
              if (!_journal.RemovedUnmarked(files, current)) throw;
              EndApplyOfRemovedRecord(files, apply.Record, true);
              break;
            }
            apply.Step = UnfinishedApply::Applied;
          }
          [[fallthrough]];
        case UnfinishedApply::Applied:
          for (const std::string& log : apply.Record.LogPaths) files.RemoveFile(log, kLogProcessingNoSession);
          _journal.RemoveAfterLogs(files, current, apply.Record.LogPaths);
          break;
      }
      finished = true;
    } catch (...) {
      apply.Failure = LogProcessingFileFailure(
          "Failed to finish the apply of ref-count logs recorded in %s; it is tried again later", current);
    }
    if (finished) {
      std::lock_guard lock(_usageMutex);
      for (const std::string& log : apply.Record.LogPaths) _appliedLogs.erase(log);
    }
    std::lock_guard lock(_pendingMutex);
    _unfinishedApplies.erase(path);
    if (!finished) {
      apply.Claimed = false;
      if (blocks(apply) && blocking == QorDataStructs::QorNoError) blocking = apply.Failure;
      _unfinishedApplies[current] = apply;
    }
  }
  return blocking;
}

QorErrorCodes RefCountLogService::PendingFailureOfDatastore(uint64_t datastoreId) {
  {
    std::lock_guard lock(_registryMutex);
    for (const auto& [session, datastores] : _registeredFiles) {
      const auto found = datastores.find(datastoreId);
      if (found == datastores.end()) continue;
      for (const auto& [path, context] : found->second) {
        return context->PendingFailure != QorDataStructs::QorNoError ? context->PendingFailure
                                                                     : QorDataStructs::QorRefCountLogsProcessingFailed;
      }
    }
  }
  std::lock_guard lock(_pendingMutex);
  const auto zombie = _pendingZombies.find(datastoreId);
  if (zombie != _pendingZombies.end()) return zombie->second;
  for (const auto& [path, apply] : _unfinishedApplies) {
    if (apply.Record.DatastoreId == datastoreId && apply.Step != UnfinishedApply::Applied) return apply.Failure;
  }
  return QorDataStructs::QorNoError;
}

QorErrorCodes RefCountLogService::PendingFailureOfSession(const boost::uuids::uuid& sessionId) {
  std::lock_guard lock(_registryMutex);
  const auto session = _registeredFiles.find(sessionId);
  if (session == _registeredFiles.end()) return QorDataStructs::QorNoError;
  for (const auto& [datastore, registered] : session->second) {
    for (const auto& [path, context] : registered) {
      if (context->PendingFailure != QorDataStructs::QorNoError) return context->PendingFailure;
    }
  }
  return QorDataStructs::QorNoError;
}

// ---------------------------------------------------------------------------
// Leftover and foreign logs

void RefCountLogService::ProcessLeftoverRefCountLogs() {
  QOR_CRASH_POINT(kLeftoverLogsCrashPoint);
  QorMisc::Filesystem::IFileFactory& files = Files();
  // Whether every log below the logs path is registered or gone when the
  // run ends; until then stops are held back.
  bool complete = false;
  {
    std::lock_guard lock(_usageMutex);
    _processingLeftovers.exchange(true);
    _leftoversApplied = false;
  }
  const QorMisc::OnScopeExit resume([this, &complete] {
    std::lock_guard lock(_usageMutex);
    _processingLeftovers.exchange(false);
    _leftoversApplied = complete;
    _usageChanged.notify_all();
  });
  {
    std::unique_lock lock(_usageMutex);
    _usageChanged.wait(lock, [this] { return _filesInUse.empty(); });
  }

  FinishRecordedApplies(files);
  {
    // Every registered file lies below the logs path and is found there
    // again; what stays pending is registered anew by the run.
    std::scoped_lock lock(_directoryMutex, _registryMutex);
    _registeredFiles.clear();
  }
  ProcessingRun run;
  {
    const QorMisc::OnScopeExit keep([&] { KeepUnresolvedFiles(run); });
    ProcessRefCountLogsAtPath(files, _logsPath, kLogProcessingNoSession, run);
  }
  // What stays pending is registered again by now; a log the listing may
  // have missed is unknown still.
  complete = run.UnknownEntries == 0;
  TidyLogsPath(files, run);
}

void RefCountLogService::FinishRecordedApplies(QorMisc::Filesystem::IFileFactory& files) {
  // This process's own unfinished applies first: it knows how far they got.
  FinishUnfinishedApplies(files, 0, false);
  for (RefCountLogApplyJournal::Stored& stored : _journal.List(files)) {
    {
      std::lock_guard lock(_pendingMutex);
      if (_unfinishedApplies.find(stored.Path) != _unfinishedApplies.end()) continue;
    }
    UnfinishedApply apply;
    apply.Step = stored.Applied ? UnfinishedApply::Applied : UnfinishedApply::RedoNeeded;
    apply.Record = stored.Record;
    try {
      if (!stored.Applied) {
        QOR_LOG(LogService::RefCountLogService, LogSeverity::Warning,
                "The apply of ref-count logs to DS %s was interrupted; its counts are written again from %s",
                stored.Record.DatastoreId, stored.Path);
        bool written = false;
        RecordedRewrite rewrite = RecordedRewrite::Written;
        try {
          rewrite = RewriteRecordedCounts(files, stored.Record, stored.Path, written);
        } catch (...) {
          // Written but not synced: a retry syncs them.
          if (written) apply.Step = UnfinishedApply::Written;
          throw;
        }
        if (rewrite == RecordedRewrite::RecordRemoved) {
          EndApplyOfRemovedRecord(files, stored.Record, false);
          continue;
        }
        // Written once: a retry only marks the record applied, never writes
        // these absolute counts over changes made since.
        if (rewrite == RecordedRewrite::Written) apply.Step = UnfinishedApply::Written;
        stored.Path = _journal.MarkApplied(files, stored.Path);
        apply.Step = UnfinishedApply::Applied;
      }
      for (const std::string& path : stored.Record.LogPaths) files.RemoveFile(path, kLogProcessingNoSession);
      _journal.RemoveAfterLogs(files, stored.Path, stored.Record.LogPaths);
      std::lock_guard lock(_usageMutex);
      for (const std::string& path : stored.Record.LogPaths) _appliedLogs.erase(path);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e,
                        "Failed to finish the recorded apply %s; its logs are not applied again", stored.Path);
      {
        std::lock_guard lock(_usageMutex);
        for (const std::string& path : stored.Record.LogPaths) _appliedLogs.insert(path);
      }
      // Tried again by later passes; until then the datastore is not
      // compacted (its counts may lack the record's).
      apply.Failure = QorMisc::CurrentErrorCode();
      std::lock_guard lock(_pendingMutex);
      _unfinishedApplies[stored.Path] = std::move(apply);
    }
  }
}

RefCountLogService::RecordedRewrite RefCountLogService::RewriteRecordedCounts(QorMisc::Filesystem::IFileFactory& files,
                                                                              const RefCountLogApplyRecord& record,
                                                                              const std::string& recordPath,
                                                                              bool& written) {
  std::unique_ptr<RefCountTarget> held;
  try {
    held = std::make_unique<RefCountTarget>(_services.Targets, QorDatastoreId::FromUInt64(record.DatastoreId),
                                            QorRemoteCommon::WriteSession::None(), kRecordedCountsRequester, false);
    held->Metadata();
  } catch (const QorMisc::QorException& e) {
    if (e.GetErrorCode() != QorDataStructs::QorDatastoreDoesNotExist) throw;
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Warning, "DS %s of the apply record %s no longer exists",
            record.DatastoreId, recordPath);
    return RecordedRewrite::DatastoreGone;
  }
  RefCountTarget& target = *held;
  // A take-over removes the record before it applies any of the logs, each
  // under this lock: found here, the record is still this instance's, and
  // whatever the taker applies lands on the counts written below.
  if (_journal.RemovedUnmarked(files, recordPath)) {
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Warning,
            "The apply record %s was removed by a take-over of this instance's ref-count logs; its counts are not "
            "written",
            recordPath);
    return RecordedRewrite::RecordRemoved;
  }
  QorDataStructs::DatastoreMetadata& metadata = target.Metadata();
  std::unordered_set<uint16_t> changed;
  for (const auto& [index, refCount] : record.Counts) {
    const auto found = metadata.RecordsStored.Find(index);
    if (found == metadata.RecordsStored.end()) continue;
    (*found).second.Get<QorDataStructs::QorRecordRawMetadata>().RefCount = refCount;
    changed.insert(index);
  }
  target.WriteBack(changed);
  written = true;
  try {
    _services.Targets.Datastores.SyncDatastoreChanges(record.DatastoreId);
  } catch (...) {
    // The written counts stand: the next change starts from them, not from
    // the cache's copy of the counts before them.
    target.PutIntoCache();
    throw;
  }
  target.PutIntoCache();
  return RecordedRewrite::Written;
}

void RefCountLogService::EndApplyOfRemovedRecord(QorMisc::Filesystem::IFileFactory& files,
                                                 const RefCountLogApplyRecord& record, bool countsWritten) {
  if (!countsWritten) {
    for (const std::string& log : record.LogPaths) {
      if (!files.FileExists(log, kLogProcessingNoSession)) continue;
      throw RefCountLogException(
          QorDataStructs::QorRefCountLogsProcessingFailed,
          QorMisc::FormatString("The ref-count log %s of DS %s, taken over by another instance, is not applied yet",
                                log, record.DatastoreId));
    }
    return;
  }
  for (const std::string& log : record.LogPaths) files.RemoveFile(log, kLogProcessingNoSession);
  _journal.SyncLogDirectories(files, record.LogPaths);
}

void RefCountLogService::TidyLogsPath(QorMisc::Filesystem::IFileFactory& files, const ProcessingRun& run) {
  std::scoped_lock lock(_directoryMutex, _registryMutex, _usageMutex);
  // Files without a whole entry have nothing to give; applied files are gone
  // already, set-aside and pending ones stay.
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
  // New names never meet a file left from before (".failed" ones included).
  uint64_t current = _sequenceNumber.load();
  while (current < run.NextSequenceNumber && !_sequenceNumber.compare_exchange_weak(current, run.NextSequenceNumber)) {
  }
}

void RefCountLogService::RecordUndeletedPeerLogs(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                                                 uint64_t datastoreId, const std::vector<std::string>& paths) {
  // Their entries are in the counts, synced: applied again by the next
  // take-over or by the peer, they would count twice. Recorded as applied in
  // the peer's journal, both delete them unread. A crash before the record
  // is durable leaves that leak.
  QorErrorCodes failure = QorDataStructs::QorRefCountLogsProcessingFailed;
  try {
    QOR_ASSERT(run.PeerJournal != nullptr);
    RefCountLogApplyRecord record;
    record.DatastoreId = datastoreId;
    record.LogPaths = paths;
    const std::string recorded = run.PeerJournal->RecordApplied(files, record);
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Error,
            "%d of the peer's ref-count log files of DS %s were applied but not deleted; %s records them as applied",
            static_cast<uint64_t>(paths.size()), datastoreId, recorded);
  } catch (...) {
    failure = LogProcessingFileFailure(
        "Failed to record the peer's applied but undeleted ref-count logs in %s; they may be applied again",
        run.PeerJournal != nullptr ? run.PeerJournal->Directory() : std::string());
  }
  std::lock_guard lock(run.Mutex);
  run.UndeletedFiles += paths.size();
  if (run.UndeletedFailure == QorDataStructs::QorNoError) run.UndeletedFailure = failure;
}

void RefCountLogService::FinishPeersRecordedApplies(QorMisc::Filesystem::IFileFactory& files,
                                                    RefCountLogApplyJournal& journal, const std::string& logsPath) {
  // A record that names a file outside the peer's logs path is no record
  // of the peer's: nothing is deleted for it.
  std::string root = logsPath;
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  const auto outside = [&root](const RefCountLogApplyRecord& record) {
    return std::any_of(record.LogPaths.begin(), record.LogPaths.end(), [&root](const std::string& path) {
      return path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
             (path[root.size()] != '/' && path[root.size()] != '\\') ||
             path.find("..", root.size()) != std::string::npos;
    });
  };
  // A record that cannot be read throws: no log is applied meanwhile.
  for (const RefCountLogApplyJournal::Stored& stored : journal.List(files)) {
    if (outside(stored.Record)) {
      QOR_LOG(LogService::RefCountLogService, LogSeverity::Error,
              "The peer's ref-count log apply record %s names files outside its logs path; it is left alone",
              stored.Path);
      continue;
    }
    if (stored.Applied) {
      // Its logs are in the counts: deleted unread, as the peer would.
      for (const std::string& log : stored.Record.LogPaths) files.RemoveFile(log, kLogProcessingNoSession);
      journal.RemoveAfterLogs(files, stored.Path, stored.Record.LogPaths);
      continue;
    }
    // Begun: its counts may be partly written. Its absolute counts are stale
    // by now (the peer's locks went with it, others may have changed the
    // counts since) and must never be written, by the peer's restart either:
    // the record goes, durably, before its logs are applied as deltas like
    // any other. A count the peer wrote already then counts twice: a leak,
    // never a loss.
    QOR_LOG(LogService::RefCountLogService, LogSeverity::Warning,
            "The peer's apply of ref-count logs to DS %s was interrupted (%s); its logs are applied as they are",
            stored.Record.DatastoreId, stored.Path);
    journal.Remove(files, stored.Path);
    files.SyncDirectory(journal.Directory(), kLogProcessingNoSession);
  }
}

void RefCountLogService::ProcessForeignRefCountLogsSync(const RefCountLogServiceConfig& config) {
  QOR_ASSERT(config.LogsLocationType() == RefCountLogServiceConfig::ltPageBlobs);
  QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "Processing foreign ref-count logs at path %s",
          config.LogsPath);
  if (_services.ForeignLogs == nullptr) {
    throw QorMisc::InvalidOperationException(
        "Foreign ref-count logs cannot be processed: the storage plug-in gives no factory for them");
  }
  const std::unique_ptr<QorMisc::Filesystem::IFileFactory> files = _services.ForeignLogs->Build(config);
  if (!files) {
    throw QorMisc::InvalidOperationException(
        "Foreign ref-count logs cannot be processed: the storage plug-in gave no factory for them");
  }
  // The peer's journal first, as the peer's own start would, but never
  // writing its recorded counts.
  RefCountLogApplyJournal peerJournal(config.LogsPath);
  FinishPeersRecordedApplies(*files, peerJournal, config.LogsPath);
  ProcessingRun run;
  run.Journaled = false;
  run.PeerJournal = &peerJournal;
  {
    const QorMisc::OnScopeExit keep([&] { KeepUnresolvedFiles(run); });
    ProcessRefCountLogsAtPath(*files, config.LogsPath, kLogProcessingNoSession, run);
  }
  // They stay on the peer's storage; its take-over is tried again.
  if (run.KeptFiles != 0) {
    throw RefCountLogException(
        run.KeptFailure, QorMisc::FormatString("%d of the peer's ref-count log files could not be applied; they stay "
                                               "for a later take-over",
                                               run.KeptFiles));
  }
  if (run.UnknownEntries != 0) {
    throw RefCountLogException(
        QorDataStructs::QorRefCountLogsProcessingFailed,
        QorMisc::FormatString("%d entries below the peer's ref-count logs path could not be told files or folders; "
                              "they stay for a later take-over",
                              run.UnknownEntries));
  }
  if (run.UndeletedFiles != 0) {
    throw RefCountLogException(run.UndeletedFailure,
                               QorMisc::FormatString("%d of the peer's ref-count log files were applied but could not "
                                                     "be deleted; they stay for a later take-over",
                                                     run.UndeletedFiles));
  }
}

}  // namespace QorCore
