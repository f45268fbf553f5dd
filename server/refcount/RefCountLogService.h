#pragma once
// The ref-count log service (IRefCountLogService).
//
// Writing: a batch of increments is split by datastore; each datastore's
// share runs as one item on the service's queue ("WriteRefCountLogs"), which
// checks the records against the datastore's metadata (present; with keys,
// the same key and not marked corrupted) and appends the good ones to a log
// file of the session and datastore, named "<datastore
// id>-<sequence number>" in the session's directory "<logs path>/<session
// uuid>". Every appended entry is also kept in memory with the file's entry in
// the registry of written files, so that applying own files needs no read.
//
// Applying: a processing run claims files (registered ones, or files found
// below a path), reads their entries, hands all entries of a datastore to
// inline reference counting as one list, and then per datastore:
//   - applied (its counts written and, for own logs, its journal record
//     marked applied): its files are deleted;
//   - failed lastingly (RefCountFailures: damaged metadata, a zombie, a
//     damaged log): the datastore becomes a zombie with that code (not again
//     when it already is one), and only then are its files renamed
//     "<name>.failed" for analysis;
//   - failed otherwise (the storage cannot be reached, the datastore's work
//     ended without an answer, ...), or failed lastingly while the zombie
//     mark or the rename failed: its files stay pending, registered with
//     their entries and the failure's code, for the next run (background
//     pass, flush, stop, shutdown, next start).
// Whatever way a run ends, a file it claimed is either done (applied,
// set aside, empty) or pending again: no entry is dropped.
// Once a datastore's counts are written, its entries are never applied
// again: an apply whose journal record could not be marked applied, or whose
// logs could not be deleted, is finished later (unfinished applies), and a
// datastore's next apply first finishes or removes the one before.
// A datastore with pending logs, an unfinished apply or a pending zombie
// mark is not stopped for compaction (StopRefCountLogs throws), so no count
// its logs would raise can be erased meanwhile; nor is any datastore before
// leftover processing has found the logs a crash left (stops wait while it
// runs, and throw before it first ended and after it failed). A finalizing flush whose
// logs stay pending throws with the failure's code.
// A file that cannot be opened or read because the storage fails stays
// pending too; a damaged one (code 77) is set aside once its datastore is a
// zombie. Files whose name is not a log file name, or that do not lie in a
// session directory, are left alone with a warning. ".failed" files are
// never listed for processing again.
//
// Runs: the background thread every processing interval (20 s) over every
// registered file; FlushRefCountLogs over one session's; StopRefCountLogs
// over one datastore's; ProcessLeftoverRefCountLogs over everything below the
// logs path (at start-up and shutdown), which first forgets every registered
// file (they are all found again on disk), registers what stays pending, and
// ends by removing the files it applied, found files without entries and
// empty session directories; ProcessForeignRefCountLogsSync over a peer's
// logs through the plug-in's foreign-logs factory builder, which throws when
// any of them stays pending or could not be deleted (the peer is taken over
// again later). A take-over first finishes the peer's journal without
// writing recorded counts (FinishPeersRecordedApplies) and applies the
// peer's logs without records of its own, except for logs it applied but
// could not delete: those it records as applied in the peer's journal.
//
// A file belongs to at most one writer or run at a time (the set of files in
// use). A writer never waits for a run: when the run holds its file it starts
// a new one. Writers wait while leftovers are processed and while their
// datastore's logs are stopped.
//
// Failures: per-record outcomes of a batch come back in the result (see
// DoMakeRefCountLogsWorkAsync); a datastore whose log cannot be written gets
// the failure's code on its records and becomes a zombie, unless the storage
// failed (RefCountFailures): a passing outage must not leave zombies behind.
// A zombie mark that fails is retried by the background passes. Runs throw
// what escapes them after putting back every file they claimed.
//
// Locks: _usageMutex with _registryMutex (taken together, or the registry
// inside the usage mutex), _directoryMutex with _registryMutex (together),
// all three together in leftover processing; a session's reader-writer lock
// held exclusively comes before _directoryMutex; every other mutex is taken
// alone. No lock of the service is held while inline reference counting runs.
//
// Lifetime: the services (see RefCountLogServices) must outlive the
// service. The service must not be destroyed while one of its operations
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
#include "server/refcount/RefCountLogServices.h"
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

class RefCountLogService : public IRefCountLogService {
 public:
  using FileContext = ProcessedRefCountLogFileContext;

  // The pause of the processing thread before each pass.
  static constexpr std::chrono::milliseconds DefaultProcessingInterval{20000};

  // Copies the queue size, the logs path and the location type of `config`
  // and makes sure the logs path exists (a failure propagates). The thread is
  // not started here. `processingInterval` is for tests.
  RefCountLogService(const RefCountLogServiceConfig& config, const RefCountLogServices& services,
                     std::chrono::milliseconds processingInterval = DefaultProcessingInterval);
  // Stops the processing thread, then the queue (after its running items).
  ~RefCountLogService() override;
  RefCountLogService(const RefCountLogService&) = delete;
  RefCountLogService& operator=(const RefCountLogService&) = delete;

  void ProcessLeftoverRefCountLogs() override;
  void ClearRefCountLogs() override;
  // Outcomes per record: 0 logged; 1 an empty id or a record its datastore
  // does not hold; 4 the request's key differs from the stored one; 2 the
  // request has keys and the record is marked corrupted; 59 the datastore is
  // a zombie; 56 the datastore does not exist; the failure's code when the
  // datastore's log could not be written. A RefDeltas or RecordKeys list of
  // the wrong length fails an assertion.
  std::shared_ptr<ExecutionQueueItems::MakeRefCountLogsResult> DoMakeRefCountLogsWorkAsync(
      std::shared_ptr<ExecutionQueueItems::MakeRefCountLogs> item) override;
  // Throws RefCountLogException with the failure's code when logs of the
  // session stay pending; the session's directory and lock then stay too.
  void FlushRefCountLogs(const boost::uuids::uuid& sessionId, bool finalize) override;
  // A configuration that is not for page blobs fails the assertion
  // "config.LogsLocationType() == RefCountLogServiceConfig::ltPageBlobs";
  // without a foreign-logs factory builder throws InvalidOperationException
  // before any file is touched.
  void ProcessForeignRefCountLogsSync(const RefCountLogServiceConfig& config) override;
  // Throws RefCountLogException (and clears the stop) when the datastore's
  // logs, an unfinished apply or its zombie mark stay pending, and (code 78)
  // before the first ProcessLeftoverRefCountLogs or ClearRefCountLogs has
  // ended or after a leftover processing failed: logs a crash left are not
  // known before. While leftover logs are processed it waits (within
  // waitMs).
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
  // A registered file of the session and datastore that is neither in use
  // nor sealed, else a new name. The caller holds _usageMutex.
  std::string GetLogFilePathForWrite(const QorDataStructs::QorDatastoreId& datastoreId,
                                     const boost::uuids::uuid& sessionId);
  ContextPointer RegisterLogFile(const QorDataStructs::QorDatastoreId& datastoreId, const boost::uuids::uuid& sessionId,
                                 const std::string& path);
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
  // Applies what the run read, then makes its lastingly failed datastores
  // zombies and sets their files aside.
  void FinishRun(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run, const boost::uuids::uuid& sessionId);
  bool AcquireLogFileForProcessing(const FileContext& context, bool own, ProcessingRun& run, FileContext& claimed);
  void ReadRefCountLogEntries(QorMisc::Filesystem::IFileFactory& files, FileContext& claimed, ProcessingRun& run);
  void ProcessLogEntries(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                         const boost::uuids::uuid& sessionId);
  void OnDatastoreProcessed(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                            const QorDataStructs::QorDatastoreId& datastoreId,
                            const std::vector<QorDataStructs::QorErrorCodes>& outcomes);
  void SetAsideFailedDatastores(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run,
                                const boost::uuids::uuid& sessionId);
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenDatastoreLogFileUnsafe(QorMisc::Filesystem::IFileFactory& files,
                                                                         const FileContext& context);
  // False (logged) when the file could not be renamed.
  bool FailRefCountLogFile(QorMisc::Filesystem::IFileFactory& files, const std::string& path);
  // False (logged) when the file could not be deleted.
  bool DeleteTheFileSafe(QorMisc::Filesystem::IFileFactory& files, const std::string& path);
  // At the start of leftover processing: finishes the applies this process
  // left unfinished, then those the journal holds from before (writes the
  // counts of ".redo" ones again, deletes their logs, then the records);
  // what cannot be finished stays an unfinished apply.
  void FinishRecordedApplies(QorMisc::Filesystem::IFileFactory& files);
  enum class RecordedRewrite { Written, RecordRemoved, DatastoreGone };
  // Writes the counts of the ".redo" record at `recordPath` under the
  // datastore's lock, and syncs them; nothing when, under that lock, the
  // record is found removed by a take-over of this instance's logs (its
  // counts went stale: the taker applies the logs as deltas) or the
  // datastore no longer exists (its counts mean nothing). `written` is set
  // once the counts are written, also when it throws after that (their sync
  // failed): they stand and the cache holds them, and being absolute they
  // must never be written again over the changes made since.
  RecordedRewrite RewriteRecordedCounts(QorMisc::Filesystem::IFileFactory& files, const RefCountLogApplyRecord& record,
                                        const std::string& recordPath, bool& written);
  // A begun apply whose record a take-over removed ends here. With
  // `countsWritten` its logs are in this instance's counts: they are
  // deleted, durably, so that neither the taker nor a restart applies them
  // once more. Otherwise they are the taker's to apply: throws while one of
  // them is still there, for until it is gone the counts may lack it.
  void EndApplyOfRemovedRecord(QorMisc::Filesystem::IFileFactory& files, const RefCountLogApplyRecord& record,
                               bool countsWritten);
  // A peer's take-over, before its logs are listed: logs its ".applied"
  // records name are deleted unread and the records removed; a ".redo"
  // record is removed (durably) without writing its counts, so that its logs
  // are applied as deltas and the peer's restart never writes counts that
  // went stale. Throws when a record cannot be read or finished.
  void FinishPeersRecordedApplies(QorMisc::Filesystem::IFileFactory& files, RefCountLogApplyJournal& journal,
                                  const std::string& logsPath);
  // A peer's logs applied but not deleted: recorded as applied in the
  // peer's journal (logged when that fails) and counted against the run.
  void RecordUndeletedPeerLogs(QorMisc::Filesystem::IFileFactory& files, ProcessingRun& run, uint64_t datastoreId,
                               const std::vector<std::string>& paths);
  void RemoveRefCountLogFromMemory(const std::vector<FileContext>& contexts);
  // Drops the listed files from the files in use, those the run still holds.
  void ReleaseLogFiles(ProcessingRun& run, const std::vector<std::string>& paths);
  // Done with the files: forgotten by the registry (own ones) and released.
  void ForgetLogFiles(ProcessingRun& run, const std::vector<FileContext>& contexts);
  // The end of every run, however it ends: each file it still holds goes
  // back to the registry with its entries and the failure's code (own logs;
  // a peer's stay where they are), and is released. Never throws.
  void KeepUnresolvedFiles(ProcessingRun& run) noexcept;
  // False (logged) when the zombie mark failed.
  bool ProcessFailedDatastore(const QorDataStructs::QorDatastoreId& datastoreId, QorDataStructs::QorErrorCodes code,
                              const boost::uuids::uuid& sessionId);
  // Zombie marks of log writes that failed, tried again.
  void RetryPendingZombies();
  // Finishes the unfinished applies, those of one datastore when
  // `datastoreId` is not 0. Under that datastore's lock (`underLock`) an
  // apply whose counts must be written again cannot be finished: it stays.
  // Returns the failure of one of the datastore's applies that stays
  // unfinished and blocks a new one; 0 when none does.
  QorDataStructs::QorErrorCodes FinishUnfinishedApplies(QorMisc::Filesystem::IFileFactory& files, uint64_t datastoreId,
                                                        bool underLock);
  // 0 when the datastore has nothing pending; else the code that keeps it.
  QorDataStructs::QorErrorCodes PendingFailureOfDatastore(uint64_t datastoreId);
  QorDataStructs::QorErrorCodes PendingFailureOfSession(const boost::uuids::uuid& sessionId);
  // Leftover processing's end: removes what was applied or held nothing and
  // the empty session directories, keeps the logs path.
  void TidyLogsPath(QorMisc::Filesystem::IFileFactory& files, const ProcessingRun& run);

  const RefCountLogsWriterFactory _writersFactory{};
  const QorMisc::ExecutionQueueSize _queueSize;
  const std::string _logsPath;
  RefCountLogApplyJournal _journal;
  // Logs whose entries are in the counts (their journal record says so) but
  // that are not deleted yet: never applied again. Guarded by _usageMutex.
  std::unordered_set<std::string> _appliedLogs;
  // An apply whose journal record exists but that did not end. Stages:
  //   NotWritten: the counts were never written; the record goes before the
  //     datastore's next apply, the logs stay pending;
  //   Written: the counts are written; the datastore is synced and the record
  //     marked applied (or, when a take-over removed it, the logs deleted);
  //   RedoNeeded: the record's counts are written again (a record found at
  //     start-up, or one whose written counts could not all be put back
  //     after its apply's end failed: its datastore is made a zombie, to
  //     take no other change), then marked applied; once they are written the apply is
  //     Written, for they are absolute and must not undo later changes. A
  //     record a take-over removed is never written: the apply ends once its
  //     logs are gone; a datastore that no longer exists needs no counts;
  //   Applied: only the logs and the record wait to be deleted.
  struct UnfinishedApply {
    enum Stage { NotWritten, Written, RedoNeeded, Applied };
    Stage Step = NotWritten;
    RefCountLogApplyRecord Record;
    QorDataStructs::QorErrorCodes Failure = QorDataStructs::QorRefCountLogsProcessingFailed;
    // Taken by a thread finishing it.
    bool Claimed = false;
  };
  // Guards _unfinishedApplies and _pendingZombies; never held across I/O.
  std::mutex _pendingMutex;
  // By the record's current path.
  tsl::robin_map<std::string, UnfinishedApply, RefCountLogPathHash> _unfinishedApplies;
  // Datastores a failed log write should have made zombies, with the code.
  tsl::robin_map<uint64_t, QorDataStructs::QorErrorCodes> _pendingZombies;
  const uint32_t _locationType;
  const RefCountLogServices _services;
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
  // Whether the registry knows every log on disk: only once leftover
  // processing (or clearing) has ended without a failure. Until then no stop
  // is granted. Guarded by _usageMutex.
  bool _leftoversApplied = false;

  std::atomic<uint64_t> _sequenceNumber{0};

  std::mutex _registryMutex;
  RegisteredFiles _registeredFiles;

  std::thread _processingThread;
  std::atomic<bool> _stopProcessing{false};
  std::mutex _stopMutex;
  std::condition_variable _stopCondition;
};

}  // namespace QorCore
