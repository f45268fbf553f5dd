#pragma once
// The ref-count log service (IRefCountLogService).
//
// Writing: a batch of increments is split by datastore; each datastore's
// share runs as one item on the service's queue ("WriteRefCountLogs"), which
// checks the records against the datastore's metadata and appends the good
// ones to a log file of the session and datastore, named "<datastore
// id>-<sequence number>" in the session's directory "<logs path>/<session
// uuid>". Every appended entry is also kept in memory with the file's entry in
// the registry of written files, so that applying own files needs no read.
//
// Applying: a processing run claims files (registered ones, or files found
// below a path), reads their entries, hands all entries of a datastore to
// inline reference counting as one list, and then per datastore:
//   - applied (every entry answered 0, or 1 for a record no longer stored):
//     its files are deleted;
//   - failed (any other code, taken in entry order; 78
//     QorRefCountLogsProcessingFailed when the datastore's work ended before
//     it answered every entry): its files are renamed "<name>.failed" and
//     stay for analysis, and the datastore becomes a zombie with that code
//     (not again when it already is one, 59);
//   - no outcome at all: its files stay as they are for a later run.
// A file that cannot be opened or read (damaged: code 77) becomes ".failed"
// and its datastore a zombie. Files whose name is not a log file name, or
// that do not lie in a session directory, are left alone with a warning.
// ".failed" files are never listed for processing again.
//
// Runs: the background thread every processing interval (20 s) over every
// registered file; FlushRefCountLogs over one session's; StopRefCountLogs
// over one datastore's; ProcessLeftoverRefCountLogs over everything below the
// logs path (at start-up and shutdown), which ends by removing the files it
// applied, found files without entries and empty session directories, and by
// forgetting every registered file; ProcessForeignRefCountLogsSync over a
// peer's logs through the plug-in's foreign-logs factory builder.
//
// A file belongs to at most one writer or run at a time (the set of files in
// use). A writer never waits for a run: when the run holds its file it starts
// a new one. Writers wait while leftovers are processed and while their
// datastore's logs are stopped.
//
// Failures: per-record outcomes of a batch come back in the result (see
// DoMakeRefCountLogsWorkAsync); a datastore whose log cannot be written
// becomes a zombie and its records get the failure's code. Runs throw what
// escapes them after releasing every file they claimed.
//
// Locks: _usageMutex with _registryMutex (taken together, or the registry
// inside the usage mutex), _directoryMutex with _registryMutex (together),
// all three together in leftover processing; a session's reader-writer lock
// held exclusively comes before _directoryMutex; every other mutex is taken
// alone. No lock of the service is held while inline reference counting runs.
//
// Lifetime: `services` (not owned) must outlive the service and hold the
// ref-count log file factory, the data reading service (its internal view),
// the work-item factory and the inline service (its internal view, for
// zombies). The service must not be destroyed while one of its operations
// runs; leftover processing must not run beside the processing thread.

#include "qor/QorDatastoreId.h"
#include "server/foundation/concurrency/ExecutionQueue.h"
#include "server/foundation/concurrency/ReadWriteLock.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/workitems/MakeRefCountLogs.h"
#include "server/workitems/ServiceItemMarkers.h"
#include "server/workitems/WriteDatastoreRefCountLogs.h"
#include "server/refcount/IRefCountLogService.h"
#include "server/refcount/ProcessedRefCountLogFileContext.h"
#include "server/refcount/RefCountLogApplyJournal.h"
#include "server/refcount/RefCountLogServiceConfig.h"
#include "server/refcount/RefCountLogsWriterFactory.h"

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>
#include <tsl/robin_map.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace QorCore {

struct ServiceContext;

class RefCountLogService : public IRefCountLogService {
 public:
  using FileContext = ProcessedRefCountLogFileContext;

  // The pause of the processing thread before each pass.
  static constexpr std::chrono::milliseconds DefaultProcessingInterval{20000};

  // Copies the queue size, the logs path and the location type of `config`
  // and makes sure the logs path exists (a failure propagates). The thread is
  // not started here. `processingInterval` is for tests.
  RefCountLogService(const RefCountLogServiceConfig& config, ServiceContext* services,
                     std::chrono::milliseconds processingInterval = DefaultProcessingInterval);
  // Stops the processing thread, then the queue (after its running items).
  ~RefCountLogService() override;
  RefCountLogService(const RefCountLogService&) = delete;
  RefCountLogService& operator=(const RefCountLogService&) = delete;

  void ProcessLeftoverRefCountLogs() override;
  void ClearRefCountLogs() override;
  // Outcomes per record: 0 logged; 1 an empty id or a record its datastore
  // does not hold; 4 the request's key differs from the stored one; 56 the
  // datastore does not exist; the failure's code when the datastore's log
  // could not be written. A RefDeltas or RecordKeys list of the wrong length
  // fails an assertion.
  std::shared_ptr<ExecutionQueueItems::MakeRefCountLogsResult> DoMakeRefCountLogsWorkAsync(
      std::shared_ptr<ExecutionQueueItems::MakeRefCountLogs> item) override;
  void FlushRefCountLogs(const boost::uuids::uuid& sessionId, bool finalize) override;
  // A configuration that is not for page blobs fails the assertion
  // "config.LogsLocationType() == RefCountLogServiceConfig::ltPageBlobs"; a
  // services structure without a foreign-logs factory builder throws
  // InvalidOperationException before any file is touched.
  void ProcessForeignRefCountLogsSync(const RefCountLogServiceConfig& config) override;
  bool StopRefCountLogs(const uint64_t& datastoreId, const QorRemoteCommon::OverNetworkStructures::ClientId& clientId,
                        uint32_t waitMs) override;
  void ResumeRefCountLogs(const uint64_t& datastoreId,
                          const QorRemoteCommon::OverNetworkStructures::ClientId& clientId) override;
  // A second start while the thread runs does nothing.
  void StartRefCountLogsProcessing() override;
  // Without a running thread returns at once; once stopped, a new start runs
  // a thread that ends at once.
  void StopRefCountLogsProcessing() override;

  std::chrono::milliseconds GetProcessingInterval() const { return _processingInterval; }
  // "<logs path>/<session uuid>".
  std::string GetSessionLogsDirectory(const boost::uuids::uuid& sessionId) const;
  // The session whose directory holds the file; throws std::runtime_error when
  // the directory's name is no uuid text.
  static boost::uuids::uuid GetSessionIdFromLogFilePath(const std::string& path);

 private:
  using Item = ExecutionQueueItems::RefCountLogServiceItem;
  using Queue = QorMisc::ExecutionQueue<Item, Item>;
  using ContextPointer = std::shared_ptr<FileContext>;
  using FilesOfDatastore = tsl::robin_map<std::string, ContextPointer, RefCountLogPathHash>;
  using FilesOfSession = tsl::robin_map<uint64_t, FilesOfDatastore>;
  using RegisteredFiles = tsl::robin_map<boost::uuids::uuid, FilesOfSession, boost::hash<boost::uuids::uuid>>;
  using FilesInUse = tsl::robin_map<std::string, FileContext, RefCountLogPathHash>;
  struct ProcessingRun;

  QorMisc::Filesystem::IFileFactory& Files() const;

  // Writing.
  std::shared_ptr<Item> WriteRefCountForDatastore(const Item& item);
  std::string GetLogFilePathForWrite(const QorDataStructs::QorDatastoreId& datastoreId,
                                     const boost::uuids::uuid& sessionId);
  ContextPointer RegisterLogFile(const QorDataStructs::QorDatastoreId& datastoreId,
                                 const boost::uuids::uuid& sessionId, const std::string& path);
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenDatastoreLogFile(QorMisc::Filesystem::IFileFactory& files,
                                                                   const FileContext& context, bool& created);
  bool FinalizeAndStopProcessingRefCountLogsInternal(const uint64_t& datastoreId,
                                                     const QorRemoteCommon::OverNetworkStructures::ClientId& clientId,
                                                     uint32_t waitMs);
  std::shared_ptr<ReadWriteLock> GetSessionLock(const boost::uuids::uuid& sessionId, bool createDirectory);
  void RemoveSessionLock(const boost::uuids::uuid& sessionId);
  // Waits until no writer or run holds a file of the session.
  void WaitForSessionFiles(const boost::uuids::uuid& sessionId);

  // Processing.
  void RefCountLogsProcessingLoop();
  void ProcessRegisteredRefCountLogs(QorMisc::Filesystem::IFileFactory& files, const boost::uuids::uuid& sessionId);
  void ProcessSessionRefCountLogs(QorMisc::Filesystem::IFileFactory& files, const boost::uuids::uuid& sessionId);
  void ProcessLogsForDatastores(QorMisc::Filesystem::IFileFactory& files, const std::vector<uint64_t>& datastoreIds,
                                const boost::uuids::uuid& sessionId);
  // One run over copies of registered files; `oneDatastore` asserts that
  // they all belong to one datastore.
  void ProcessOwnFiles(QorMisc::Filesystem::IFileFactory& files, const std::vector<FileContext>& copies,
                       const boost::uuids::uuid& sessionId, bool oneDatastore);
  void ProcessRefCountLogsAtPath(QorMisc::Filesystem::IFileFactory& files, const std::string& path,
                                 const boost::uuids::uuid& sessionId, ProcessingRun& run);
  // Applies what the run read, then makes its failed datastores zombies.
  void FinishRun(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run, const boost::uuids::uuid& sessionId);
  bool AcquireLogFileForProcessing(const FileContext& context, bool own, ProcessingRun& run, FileContext& claimed);
  void ReadRefCountLogEntries(QorMisc::Filesystem::IFileFactory& files, FileContext& claimed, ProcessingRun& run);
  void ProcessLogEntries(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                         const boost::uuids::uuid& sessionId);
  void OnDatastoreProcessed(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                            const QorDataStructs::QorDatastoreId& datastoreId,
                            const std::vector<QorDataStructs::QorErrorCodes>& outcomes);
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenDatastoreLogFileUnsafe(QorMisc::Filesystem::IFileFactory& files,
                                                                         const FileContext& context);
  uint64_t FailRefCountLogFile(QorMisc::Filesystem::IFileFactory& files, const std::string& path);
  // False (logged) when the file could not be deleted.
  bool DeleteTheFileSafe(QorMisc::Filesystem::IFileFactory& files, const std::string& path);
  // At the start of leftover processing: finishes the applies the journal
  // holds (writes the counts of unfinished ones again, deletes their logs,
  // then the records).
  void FinishRecordedApplies(QorMisc::Filesystem::IFileFactory& files);
  void RewriteRecordedCounts(const RefCountLogApplyRecord& record);
  void RemoveRefCountLogFromMemory(const std::vector<FileContext>& contexts);
  // Drops the listed files from the files in use, those the run still holds.
  void ReleaseLogFiles(ProcessingRun& run, const std::vector<std::string>& paths);
  // Whatever way a run ends, no file stays claimed by it: writers, flushes
  // and leftover processing wait for the files in use to go.
  void ReleaseAllHeld(ProcessingRun& run);
  void ProcessFailedDatastore(const QorDataStructs::QorDatastoreId& datastoreId, QorDataStructs::QorErrorCodes code,
                              const boost::uuids::uuid& sessionId);
  // Leftover processing's end: removes what was applied or held nothing and
  // the empty session directories, keeps the logs path.
  void TidyLogsPath(QorMisc::Filesystem::IFileFactory& files, const ProcessingRun& run);

  const RefCountLogsWriterFactory _writersFactory{};
  const QorMisc::ExecutionQueueSize _queueSize;
  const std::string _logsPath;
  RefCountLogApplyJournal _journal;
  // Logs whose entries are applied (their journal record says so) but whose
  // deletion failed: never applied again. Guarded by _usageMutex.
  std::unordered_set<std::string> _appliedLogs;
  const uint32_t _locationType;
  ServiceContext* const _services;
  const std::chrono::milliseconds _processingInterval;
  Queue _queue;

  std::mutex _directoryMutex;
  std::mutex _sessionLocksMutex;
  tsl::robin_map<boost::uuids::uuid, std::shared_ptr<ReadWriteLock>, boost::hash<boost::uuids::uuid>> _sessionLocks;

  std::mutex _usageMutex;
  std::condition_variable _usageChanged;
  std::condition_variable _filesReleased;
  tsl::robin_map<uint64_t, QorRemoteCommon::OverNetworkStructures::ClientId> _stoppedDatastores;
  FilesInUse _filesInUse;
  std::atomic<bool> _processingLeftovers{false};

  std::atomic<uint64_t> _sequenceNumber{0};

  std::mutex _registryMutex;
  RegisteredFiles _registeredFiles;

  std::thread _processingThread;
  std::atomic<bool> _stopProcessing{false};
  std::mutex _stopMutex;
  std::condition_variable _stopCondition;
};

}  // namespace QorCore
