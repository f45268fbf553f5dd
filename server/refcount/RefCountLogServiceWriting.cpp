// The ref-count log service, writing side: batches of increments into log
// files, session flushes, stopping and resuming a datastore's logs, clearing.

#include "server/refcount/RefCountLogService.h"

#include "qor/QorRecordRawMetadata.h"
#include "platform/crash/CrashPoints.h"
#include "server/coordination/client/ConnectionRefusedException.h"
#include "server/coordination/client/IQorResourceLockServiceClient.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/FunctionName.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/stats/IWriteSessionStatService.h"
#include "server/foundation/stats/StatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/foundation/util/Semaphore.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/refcount/RefCountFailures.h"
#include "server/refcount/RefCountLogException.h"
#include "server/refcount/RefCountLogFileName.h"
#include "server/refcount/RefCountRules.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>

namespace QorCore {

namespace {

using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorErrorCodes;
using QorLogger::LogService;
using QorLogger::LogSeverity;
namespace LogItems = ExecutionQueueItems;

constexpr uint32_t kMakeLogsCrashPoint = 24;
constexpr uint32_t kWriteDatastoreLogsCrashPoint = 30;
constexpr uint32_t kOpenLogFileCrashPoint = 28;
constexpr uint32_t kFlushLogsCrashPoint = 25;
constexpr uint32_t kStopLogsCrashPoint = 26;
constexpr uint32_t kResumeLogsCrashPoint = 27;
constexpr uint32_t kClearLogsCrashPoint = 23;

const boost::uuids::uuid kLogWritingNoSession{};

using RecordGroups =
    tsl::robin_map<QorDatastoreId, std::vector<RefCountLogRecordEntry>, QorDataStructs::QorDatastoreIdHash>;

QorMisc::IStatService* LogWritingStatistics(const RefCountLogServices& services) {
  if (services.Stats != nullptr) return services.Stats;
  return QorMisc::StatService::GetInstance();
}

}  // namespace

// ---------------------------------------------------------------------------
// Batches

std::shared_ptr<LogItems::MakeRefCountLogsResult> RefCountLogService::DoMakeRefCountLogsWorkAsync(
    std::shared_ptr<LogItems::MakeRefCountLogs> workItem) {
  QOR_CRASH_POINT(kMakeLogsCrashPoint);
  if (!workItem) throw QorMisc::ArgumentException("item");
  const uint64_t count = workItem->RecordIds.size();
  std::vector<QorErrorCodes> codes(count, QorDataStructs::QorNoError);
  if (!(workItem->RecordKeys.size() == count || workItem->RecordKeys.empty())) {
    QorMisc::FailAssertion(QOR_FUNCTION_NAME,
                           "workItem->RecordKeys().size() == workItem->RecordIds().size() || "
                           "workItem->RecordKeys().empty()");
  }
  // One reference change per record is read for every id.
  QOR_ASSERT(workItem->RefDeltas.size() == workItem->RecordIds.size());

  // Complete before any item is queued: items point into the values, which
  // a later insertion could move.
  RecordGroups groups;
  for (uint64_t i = 0; i < count; ++i) {
    const QorDataStructs::QorRecordId recordId = workItem->RecordIds[i];
    if (recordId.IsEmpty()) {
      codes[i] = QorDataStructs::QorNoRecord;
      continue;
    }
    RefCountLogRecordEntry entry;
    entry.Position = i;
    entry.RecordId = recordId;
    entry.Refs = workItem->RefDeltas[i];
    entry.ExpectedKey = workItem->RecordKeys.empty() ? nullptr : &workItem->RecordKeys[i];
    groups[recordId.GetDatastoreId()].push_back(entry);
  }
  if (groups.empty()) return std::make_shared<LogItems::MakeRefCountLogsResult>(std::move(codes));

  std::mutex mutex;
  tsl::robin_map<uint64_t, bool> failedGroups;
  QorMisc::Semaphore semaphore(groups.size());
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    const QorDatastoreId datastoreId = it->first;
    semaphore.Wait();
    auto work = std::make_shared<LogItems::WriteDatastoreRefCountLogs>(datastoreId, &it.value(), workItem->Session);
    auto onFailure = [&, datastoreId](QorErrorCodes code) {
      std::lock_guard lock(mutex);
      std::fill(codes.begin(), codes.end(), code);
      failedGroups[datastoreId.ToUInt64()] = true;
    };
    try {
      _queue.Push(
          std::move(work), [this](const Item& item) { return WriteRefCountForDatastore(item); },
          [&, onFailure](std::shared_ptr<Item>, std::exception_ptr error) {
            if (error) {
              // The queue hands callbacks a std::exception only.
              try {
                std::rethrow_exception(error);
              } catch (const std::exception& e) {
                QOR_LOG(LogService::RefCountLogService, LogSeverity::Fatal,
                        "Got exception where it should not appear %s", e.what());
                onFailure(QorMisc::ErrorCodeOf(e));
              }
            }
            semaphore.Release();
          });
    } catch (const std::exception& e) {
      // Not queued (the service is stopping): the group's records say so.
      semaphore.Release();
      QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e,
                        "Failed to queue the ref-count logs of DS %s", datastoreId.ToUInt64());
      const QorErrorCodes code = QorMisc::CurrentErrorCode();
      std::lock_guard lock(mutex);
      for (auto& entry : it.value()) entry.Error = code;
    }
  }
  semaphore.WaitAll();

  for (const auto& [datastoreId, entries] : groups) {
    const bool failed = failedGroups.find(datastoreId.ToUInt64()) != failedGroups.end();
    for (const RefCountLogRecordEntry& entry : entries) {
      // A group whose item failed never reports success.
      if (failed && entry.Error == QorDataStructs::QorNoError) continue;
      codes[entry.Position] = entry.Error;
    }
  }
  return std::make_shared<LogItems::MakeRefCountLogsResult>(std::move(codes));
}

std::shared_ptr<RefCountLogService::Item> RefCountLogService::WriteRefCountForDatastore(const Item& base) {
  QOR_CRASH_POINT(kWriteDatastoreLogsCrashPoint);
  const auto& item = dynamic_cast<const LogItems::WriteDatastoreRefCountLogs&>(base);
  const QorDatastoreId datastoreId = item.DatastoreId;
  const uint64_t id = datastoreId.ToUInt64();
  const boost::uuids::uuid sessionId = QorMisc::ToBoostUuid(item.Session.Id);
  std::vector<RefCountLogRecordEntry>& entries = *item.Entries;
  QorMisc::Filesystem::IFileFactory& files = Files();

  // Choose a file and take it under one hold of the usage mutex: a file
  // chosen before may have been applied, deleted and forgotten since, and a
  // new log under its name would be taken for the applied one (skipped, then
  // deleted by what is left of that apply). A file in use is not chosen.
  std::string path;
  {
    std::unique_lock lock(_usageMutex);
    _usageChanged.wait(lock, [&] {
      return !_processingLeftovers.load() && _stoppedDatastores.find(id) == _stoppedDatastores.end();
    });
    path = GetLogFilePathForWrite(datastoreId, sessionId);
    FileContext writing;
    writing.DatastoreId = datastoreId;
    writing.FilePath = path;
    writing.Kind = FileContext::fkWriting;
    writing.SessionId = sessionId;
    _filesInUse.emplace(path, std::move(writing));
  }
  const ContextPointer registered = RegisterLogFile(datastoreId, sessionId, path);
  const QorMisc::OnScopeExit release([&] {
    std::lock_guard lock(_usageMutex);
    _filesInUse.erase(path);
    _filesReleased.notify_all();
    _usageChanged.notify_all();
  });

  std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata;
  bool active = false;
  std::vector<QorDataStructs::QorRecordId> recordIds;
  recordIds.reserve(entries.size());
  for (const RefCountLogRecordEntry& entry : entries) recordIds.push_back(entry.RecordId);
  // Not handled here: such a failure reaches the item's completion.
  _services.DataReading.ReadRecordsMetadataFromDatastore(datastoreId, recordIds, metadata, active, item.Session);
  // An active datastore's metadata holds the asked entries alone: its header
  // tells whether it holds any record.
  const bool holdsNoRecord = !metadata || (active ? metadata->Header.EntryCount == 0 : metadata->RecordsStored.Empty());
  if (holdsNoRecord) {
    std::string text = QorMisc::FormatString(
        "Cannot generate ref-count logs for records in DS %s that does not exist:\n", id);
    for (RefCountLogRecordEntry& entry : entries) {
      if (entry.Error == QorDataStructs::QorNoError) entry.Error = QorDataStructs::QorDatastoreDoesNotExist;
      text += QorMisc::FormatString("Rec %llu add refs %d, ", entry.RecordId.Record, entry.Refs);
    }
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%s", text);
    return std::make_shared<LogItems::WriteDatastoreRefCountLogsResult>(&entries);
  }
  // A zombie's counts are never changed, so an entry logged for it would be
  // a reference acknowledged and then dropped when the log is applied: the
  // caller hears 59, as inline counting answers, and stores a fresh copy.
  if (metadata->Header.IsZombie()) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
            "Datastore %s is zombie because of error %d. Will skip ref count logging for it.", id,
            static_cast<uint64_t>(metadata->Header.ZombieErrorCode));
    for (RefCountLogRecordEntry& entry : entries) {
      if (entry.Error == QorDataStructs::QorNoError) entry.Error = QorDataStructs::QorDatastoreZombie;
    }
    return std::make_shared<LogItems::WriteDatastoreRefCountLogsResult>(&entries);
  }

  QorErrorCodes failure = QorDataStructs::QorNoError;
  try {
    std::vector<RefCountLogEntry> toWrite;
    toWrite.reserve(entries.size());
    std::string problems;
    uint64_t missing = 0;
    uint64_t collisions = 0;
    uint64_t corrupted = 0;
    for (RefCountLogRecordEntry& entry : entries) {
      const auto found = metadata->RecordsStored.Find(entry.RecordId.GetRecordIndex());
      if (found == metadata->RecordsStored.end()) {
        entry.Error = QorDataStructs::QorNoRecord;
        problems += QorMisc::FormatString("Rec %llu add refs %d err %d, ", entry.RecordId.Record, entry.Refs,
                                          QorDataStructs::QorNoRecord);
        ++missing;
        continue;
      }
      const auto& stored = (*found).second.Get<QorDataStructs::QorRecordRawMetadata>();
      if (RefCountRules::KeysCollide(entry.ExpectedKey, stored.Key)) {
        entry.Error = QorDataStructs::QorBadKey;
        problems += QorMisc::FormatString("Rec %llu add refs %d err %d, ", entry.RecordId.Record, entry.Refs,
                                          QorDataStructs::QorBadKey);
        ++collisions;
        continue;
      }
      // As inline counting answers a match: a corrupted record's reads fail,
      // so the caller stores the data anew instead.
      if (entry.ExpectedKey != nullptr && stored.IsCorrupted()) {
        entry.Error = QorDataStructs::QorRecordCorrupted;
        problems += QorMisc::FormatString("Rec %llu add refs %d err %d, ", entry.RecordId.Record, entry.Refs,
                                          QorDataStructs::QorRecordCorrupted);
        ++corrupted;
        continue;
      }
      RefCountLogEntry logEntry;
      logEntry.RecordId = entry.RecordId;
      logEntry.RefDelta = entry.Refs;
      toWrite.push_back(logEntry);
    }

    if (missing != 0 || collisions != 0 || corrupted != 0) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
              "Cannot generate ref-count logs for the following records in DS %s:\n%s", id, problems);
    }
    if (QorMisc::IStatService* stats = LogWritingStatistics(_services); stats != nullptr) {
      if (collisions != 0) {
        stats->AddHashCollisions(collisions);
        if (auto* sessions = stats->GetWriteSessionStatService(); sessions != nullptr) {
          sessions->UpdateWriteSessionStats(sessionId, [collisions](QorDataStructs::WriteSessionStats& stats) {
            stats.HashCollisions += collisions;
          });
        }
      }
      if (missing != 0) stats->AddMissingRecords(missing);
    }

    if (!toWrite.empty()) {
      std::unique_ptr<QorMisc::Filesystem::IFile> file;
      bool created = false;
      {
        const std::shared_ptr<ReadWriteLock> sessionLock = GetSessionLock(sessionId, true);
        const ReadWriteLock::ReadGuard shared = sessionLock->LockShared();
        file = OpenDatastoreLogFile(files, *registered, created);
      }
      const QorMisc::OnScopeExit close([&] { file->Close(); });
      // Where the last durable append ended.
      uint64_t before = 0;
      try {
        before = file->GetSize();
        _writersFactory.Create(*file)->Write(datastoreId, toWrite, *file, created);
        // A new log's name must last as its entries do, before they are
        // acknowledged.
        if (created) files.SyncDirectory(GetSessionLogsDirectory(sessionId), sessionId);
      } catch (...) {
        // Whatever part of the append reached the file, its end is no place
        // to append to any more; the entries kept so far still count.
        std::lock_guard lock(_registryMutex);
        registered->Sealed = true;
        throw;
      }
      uint64_t size = 0;
      try {
        // The local file syncs before it answers: the append lasts once this
        // returns.
        size = file->GetSize();
      } catch (...) {
        // The failed sync may have dropped the append's bytes, and a later
        // sync of the file would succeed without them: the file takes no
        // more appends, and goes back to the end of its last durable append,
        // so that a zeroed tail after a power loss does not make a reader
        // refuse the entries before it. Not acknowledged: the append is not
        // kept for processing either.
        {
          std::lock_guard lock(_registryMutex);
          registered->Sealed = true;
        }
        try {
          file->Resize(before);
        } catch (const std::exception& e) {
          QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e,
                            "Failed to cut log file %s back after its sync failed", registered->FilePath);
        }
        throw;
      }
      // The logs are this instance's only while it holds their lock: a lock
      // server that lost the instance drops it after its grace period, and a
      // peer that takes it applies and deletes the logs, so an entry appended
      // after the peer read them would be acknowledged and lost. While the
      // lease holds, no peer can have read them yet: the entries, durable
      // now, are in what it will read. Once the lease ended they are refused
      // and the file takes no more appends; a peer may still apply them (a
      // count too many, never one too few).
      if (!_services.Targets.Locks.IsLeaseValid()) {
        {
          std::lock_guard lock(_registryMutex);
          registered->Sealed = true;
        }
        throw QorMisc::ConnectionRefusedException();
      }
      registered->Entries.insert(registered->Entries.end(), toWrite.begin(), toWrite.end());
      registered->FileSize = size;
    }
  } catch (...) {
    const QorMisc::Failure caught = QorMisc::ClassifyCurrentFailure();
    if (caught.Exception != nullptr) {
      QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, *caught.Exception,
                        "Failed to write %d log entries for ds %s", static_cast<uint64_t>(entries.size()), id);
    } else {
      QOR_LOG(LogService::RefCountLogService, LogSeverity::Error, "Failed to write %d log entries for ds %s",
              static_cast<uint64_t>(entries.size()), id);
    }
    failure = caught.Code;
  }
  if (failure != QorDataStructs::QorNoError) {
    // A storage that failed, or a lease that ended, says nothing about the
    // datastore: nothing was acknowledged, and a zombie would refuse its
    // records for good. Any other failure makes it one, now or at a later
    // pass.
    if (!RefCountFailures::IsStorageFailure(failure) && failure != QorDataStructs::QorResourceLockConnectionRefused &&
        !ProcessFailedDatastore(datastoreId, failure, sessionId)) {
      std::lock_guard lock(_pendingMutex);
      _pendingZombies.emplace(id, failure);
    }
    for (RefCountLogRecordEntry& entry : entries) {
      if (entry.Error == QorDataStructs::QorNoError) entry.Error = failure;
    }
  }
  return std::make_shared<LogItems::WriteDatastoreRefCountLogsResult>(&entries);
}

std::string RefCountLogService::GetLogFilePathForWrite(const QorDatastoreId& datastoreId,
                                                       const boost::uuids::uuid& sessionId) {
  std::lock_guard lock(_registryMutex);
  FilesOfDatastore& registered = _registeredFiles[sessionId][datastoreId.ToUInt64()];
  for (const auto& [path, context] : registered) {
    if (_filesInUse.find(path) == _filesInUse.end() && !context->Sealed) return path;
  }
  // A name an unfinished apply still lists (a session of an earlier process
  // may write again) would have its new entries skipped and its file deleted.
  for (;;) {
    const std::string name = RefCountLogFileName::Make(datastoreId.ToUInt64(), _sequenceNumber.fetch_add(1));
    std::string path = (std::filesystem::path(GetSessionLogsDirectory(sessionId)) / name).string();
    if (_appliedLogs.count(path) == 0 && _filesInUse.find(path) == _filesInUse.end()) return path;
  }
}

RefCountLogService::ContextPointer RefCountLogService::RegisterLogFile(const QorDatastoreId& datastoreId,
                                                                      const boost::uuids::uuid& sessionId,
                                                                      const std::string& path) {
  std::lock_guard lock(_registryMutex);
  FilesOfDatastore& registered = _registeredFiles[sessionId][datastoreId.ToUInt64()];
  const auto found = registered.find(path);
  if (found != registered.end()) return found->second;
  auto context = std::make_shared<FileContext>();
  context->DatastoreId = datastoreId;
  context->FilePath = path;
  context->Kind = FileContext::fkOwn;
  context->SessionId = sessionId;
  registered.emplace(path, context);
  return context;
}

std::unique_ptr<QorMisc::Filesystem::IFile> RefCountLogService::OpenDatastoreLogFile(
    QorMisc::Filesystem::IFileFactory& files, const FileContext& context, bool& created) {
  QOR_CRASH_POINT(kOpenLogFileCrashPoint);
  const uint64_t id = RefCountLogFileName::ExpectedDatastoreId(context.FilePath);
  try {
    return files.OpenOrCreateWithParents(context.FilePath, context.FileSize, created, context.SessionId);
  } catch (const QorMisc::QorException& e) {
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, "");
    // The caller hears that the storage failed, when it did.
    const QorErrorCodes code =
        RefCountFailures::IsStorageFailure(e.GetErrorCode()) ? e.GetErrorCode() : QorDataStructs::QorSystemError;
    throw RefCountLogException(code, QorMisc::FormatString("Failed to open/create log file for ds %s", id));
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e, "");
    throw RefCountLogException(QorMisc::ErrorCodeOf(e),
                               QorMisc::FormatString("Failed to open/create log file for ds %s", id));
  }
}

// ---------------------------------------------------------------------------
// Sessions, stops, clearing

void RefCountLogService::FlushRefCountLogs(const boost::uuids::uuid& sessionId, bool finalize) {
  QOR_CRASH_POINT(kFlushLogsCrashPoint);
  QorMisc::Filesystem::IFileFactory& files = Files();
  WaitForSessionFiles(sessionId);
  ProcessSessionRefCountLogs(files, sessionId);
  WaitForSessionFiles(sessionId);
  // Kept for a later run, with the session's directory and lock: the caller
  // must not take the session's references for counted.
  const QorErrorCodes pending = PendingFailureOfSession(sessionId);
  if (pending != QorDataStructs::QorNoError) {
    throw RefCountLogException(
        pending, QorMisc::FormatString("The ref-count logs of session %s could not all be applied; they are kept and "
                                       "applied later",
                                       boost::uuids::to_string(sessionId)));
  }
  if (!finalize) return;

  const std::shared_ptr<ReadWriteLock> sessionLock = GetSessionLock(sessionId, false);
  {
    const ReadWriteLock::WriteGuard exclusive = sessionLock->LockExclusive();
    std::lock_guard lock(_directoryMutex);
    // A directory that still holds files (set aside, or kept for a later
    // run) stays.
    const std::string directory = GetSessionLogsDirectory(sessionId);
    if (files.DirectoryExists(directory, sessionId) && files.IsDirectoryEmpty(directory, sessionId)) {
      files.RemoveAll(directory, sessionId);
    }
  }
  RemoveSessionLock(sessionId);
}

bool RefCountLogService::StopRefCountLogs(const uint64_t& datastoreId,
                                          const QorRemoteCommon::OverNetworkStructures::ClientId& clientId,
                                          uint32_t waitMs) {
  QOR_CRASH_POINT(kStopLogsCrashPoint);
  return FinalizeAndStopProcessingRefCountLogsInternal(datastoreId, clientId, waitMs);
}

bool RefCountLogService::FinalizeAndStopProcessingRefCountLogsInternal(
    const uint64_t& datastoreId, const QorRemoteCommon::OverNetworkStructures::ClientId& clientId, uint32_t waitMs) {
  const uint64_t id = datastoreId;
  std::unique_lock lock(_usageMutex);
  // A leftover run forgets the registered files and finds them again on
  // disk: until it ends, the registry does not show what is pending.
  const auto notStopped = [&] {
    return !_processingLeftovers.load() && _stoppedDatastores.find(id) == _stoppedDatastores.end();
  };
  if (waitMs > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    if (!_usageChanged.wait_until(lock, deadline, notStopped)) return false;
  } else {
    _usageChanged.wait(lock, notStopped);
  }
  // Logs a crash left behind are on disk only, unknown to the registry until
  // leftover processing lists them: a count they raise may read 0 until then.
  const auto leftoversUnknown = [&] {
    return RefCountLogException(
        QorDataStructs::QorRefCountLogsProcessingFailed,
        QorMisc::FormatString("The leftover ref-count logs are not applied yet; DS %s is not compacted until they are",
                              id));
  };
  if (!_leftoversApplied) throw leftoversUnknown();
  _stoppedDatastores[id] = clientId;

  const auto noneOfKind = [&](uint32_t kind) {
    for (const auto& [path, context] : _filesInUse) {
      if (context.DatastoreId.ToUInt64() == id && context.Kind == kind) return false;
    }
    return true;
  };
  try {
    // Writers that started before the stop finish first.
    _usageChanged.wait(lock, [&] { return noneOfKind(FileContext::fkWriting); });
    lock.unlock();
    ProcessLogsForDatastores(Files(), {id}, kLogWritingNoSession);
    lock.lock();
    // A run of the processing thread holding the datastore's files ends too.
    _usageChanged.wait(lock, [&] { return noneOfKind(FileContext::fkOwn); });
    lock.unlock();
    // Its counts lack what is pending: compacting it now could erase a
    // record that a pending log still raises.
    const QorErrorCodes pending = PendingFailureOfDatastore(id);
    if (pending != QorDataStructs::QorNoError) {
      throw RefCountLogException(
          pending, QorMisc::FormatString("Ref-count logs of DS %s could not be applied; it is not compacted until they "
                                         "are",
                                         id));
    }
    // A leftover run that began meanwhile may have emptied the registry
    // before it was read.
    lock.lock();
    if (_processingLeftovers.load() || !_leftoversApplied) throw leftoversUnknown();
    lock.unlock();
  } catch (const std::exception& e) {
    if (!lock.owns_lock()) lock.lock();
    _stoppedDatastores.erase(id);
    _usageChanged.notify_all();
    lock.unlock();
    QOR_LOG_EXCEPTION(LogService::RefCountLogService, LogSeverity::Error, e,
                      "Failed to process logs for datastore %s. Lock has been cleared", id);
    throw;
  }
  return true;
}

void RefCountLogService::ResumeRefCountLogs(const uint64_t& datastoreId,
                                            const QorRemoteCommon::OverNetworkStructures::ClientId& clientId) {
  try {
    QOR_CRASH_POINT(kResumeLogsCrashPoint);
    std::unique_lock lock(_usageMutex);
    const auto found = _stoppedDatastores.find(datastoreId);
    if (found == _stoppedDatastores.end()) {
      lock.unlock();
      QOR_LOG(LogService::RefCountLogService, LogSeverity::Error,
              "Ref-count logs have not been stopped for DS %s at all", datastoreId);
      return;
    }
    if (found->second.ServiceId != clientId.ServiceId) {
      lock.unlock();
      QOR_LOG(LogService::RefCountLogService, LogSeverity::Error,
              "Ref-count logs have not been stopped for DS %s by client %d", datastoreId,
              static_cast<int32_t>(clientId.ServiceId));
      return;
    }
    _stoppedDatastores.erase(found);
    _usageChanged.notify_all();
  } catch (...) {
    // A resume that cannot even log has nothing left to undo.
  }
}

void RefCountLogService::ClearRefCountLogs() {
  QOR_CRASH_POINT(kClearLogsCrashPoint);
  QorMisc::Filesystem::IFileFactory& files = Files();
  {
    std::lock_guard lock(_directoryMutex);
    files.RemoveAll(_logsPath, kLogWritingNoSession);
    files.MakeSurePathExist(_logsPath, kLogWritingNoSession);
  }
  std::lock_guard lock(_usageMutex);
  _leftoversApplied = true;
}

}  // namespace QorCore
