#pragma once
// The deduped file service (IDedupedFileService, and for the cumulative
// formats IDedupedFileServiceInternal): the table of open files keyed by
// handle, the entry locks, the execution queue "DedupedFileIo" of the data
// operations, and the deletion queue with its thread, which deletes files
// marked for deletion once nobody holds them.
//
// Construction: makes the root directory exist, queues every file a
// previous run left in the deletion folder (".stortmp", each opened
// read-only; one that cannot be opened is logged "Failed to open file %s for
// deletion" and left there) and starts the deletion thread. A file whose
// deletion a crash interrupted resumes where its release journal says
// (FinishInterruptedReleases must have run before).
//
// Uses the services its files work through (ReaderWriterServices): itself
// the simple file service (storage) and the simple files' file factory
// (directory metadata); none is called from its destructor, which stops its
// own queue and deletion thread.
//
// Locks: one recursive mutex guards the tables and every context; it is
// held for the checks of every operation and for opens, closes,
// directory and metadata operations (their storage steps included), but not
// while data move, while a file is flushed (on request or by its writer's
// close, which holds the file's own close mutex instead), while a file is
// renamed or marked for deletion, or while the deletion thread deletes. A
// file's rename or mark runs under the moves mutex, which a directory rename
// or deletion holds throughout, and only while the file still has the name
// it was looked up by: whatever moved it meanwhile (another rename, a
// deletion, its directory's rename) came first; custom metadata requests
// wait for a move in progress, so that none meets a file halfway through
// its move. A file of index format 1 or 2 is created
// without it, its name reserved: an open of the name meanwhile answers as for
// a file open for writing, another create of it as for an existing file, and
// the operations on entries by name (directories, locks, renames, metadata,
// information, listing, deletion, a connection's end, the closing of all
// files) wait until no create is in progress. Reader/writers guard
// themselves. Lock order: the moves mutex, the relatives mutex, a file's
// close mutex, a file's own lock, the service mutex; the deletion queue's
// mutex is taken last and alone.
//
// Shutdown: Stop, then FlushPendingFiles; the destructor stops the queue
// (waiting for running items) before anything else goes.

#include "qor/CallerInfo.h"
#include "server/config/ExecutionQueueSize.h"
#include "server/dedupedfiles/formats/EntryMetadataFiles.h"
#include "server/dedupedfiles/formats/IDedupedFileServiceInternal.h"
#include "server/dedupedfiles/formats/ReaderWriterFactory.h"
#include "server/dedupedfiles/service/FileSystemEntryLockContext.h"
#include "server/dedupedfiles/service/IDedupedFileService.h"
#include "server/dedupedfiles/service/OpenDedupedFileContext.h"
#include "server/foundation/concurrency/ExecutionQueue.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace QorCore::DedupedFileIo {
struct MoveNote;
}  // namespace QorCore::DedupedFileIo

namespace QorCore {

class DedupedFileService final : public IDedupedFileService, public DedupedFileIo::IDedupedFileServiceInternal {
 public:
  // `queueSize`: the configured size of queue 10 "DedupedFileIo"; `rootPath`
  // the "DedupedFilesLocation"; `services` (whose Relatives is this service)
  // outlive it.
  DedupedFileService(const QorMisc::ExecutionQueueSize& queueSize, std::string rootPath,
                     const DedupedFileIo::ReaderWriterServices& services);
  ~DedupedFileService() override;
  DedupedFileService(const DedupedFileService&) = delete;
  DedupedFileService& operator=(const DedupedFileService&) = delete;

  QorDataStructs::DedupedFileHandle CreateDedupedFile(const std::string& name,
                                                      const QorDataStructs::DedupedFileInfo& request,
                                                      const QorDataStructs::CallerInfo& caller) override;
  QorDataStructs::DedupedFileInfo OpenDedupedFile(const std::string& name, const QorDataStructs::CallerInfo& caller,
                                                  int32_t openMode) override;
  void FlushDedupedFile(const QorDataStructs::DedupedFileHandle& handle,
                        const QorRemoteCommon::WriteSession& session) override;
  void CloseDedupedFile(const QorDataStructs::DedupedFileHandle& handle,
                        const QorRemoteCommon::WriteSession& session) override;
  void SetDedupedFileSize(const QorDataStructs::DedupedFileHandle& handle, uint64_t size,
                          const QorRemoteCommon::WriteSession& session) override;
  QorDataStructs::DedupedFileHandle CreateDedupedFileChild(const QorDataStructs::DedupedFileHandle& parent,
                                                           const std::string& name,
                                                           const QorDataStructs::CallerInfo& caller) override;
  void FlushPendingFiles() override;
  void Stop() override;
  void HandleConnectionFinished(const QorDataStructs::Uuid& sessionId) override;

  void CreateDirectory(const QorDataStructs::DedupedFileSystemEntry& entry,
                       const QorRemoteCommon::WriteSession& session) override;
  void DeleteDirectory(const QorDataStructs::DedupedFileSystemEntry& entry,
                       const QorRemoteCommon::WriteSession& session) override;
  void LockFileSystemEntry(const QorDataStructs::DedupedFileSystemEntry& entry, int32_t lockType,
                           const QorDataStructs::CallerInfo& caller) override;
  void UnlockFileSystemEntry(const QorDataStructs::DedupedFileSystemEntry& entry,
                             const QorDataStructs::CallerInfo& caller) override;
  void Rename(const QorDataStructs::DedupedFileSystemEntry& oldEntry,
              const QorDataStructs::DedupedFileSystemEntry& newEntry,
              const QorRemoteCommon::WriteSession& session) override;
  void GetCustomMetadata(const QorDataStructs::DedupedFileSystemEntry& entry,
                         DedupedFileIo::CustomMetadataBlock& destination,
                         const QorRemoteCommon::WriteSession& session) override;
  std::string GetMetadataValue(const std::string& key, const QorDataStructs::DedupedFileSystemEntry& entry,
                               const QorRemoteCommon::WriteSession& session) override;
  void SetMetadataValue(const std::string& key, const std::string& value,
                        const QorDataStructs::DedupedFileSystemEntry& entry,
                        const QorRemoteCommon::WriteSession& session) override;
  void DeleteMetadataValue(const std::string& key, const QorDataStructs::DedupedFileSystemEntry& entry,
                           const QorRemoteCommon::WriteSession& session) override;
  QorDataStructs::DedupedFileInfo GetDedupedFileSystemEntryInfo(
      const QorRemoteCommon::WriteSession& session, const QorDataStructs::DedupedFileSystemEntry& entry) override;
  std::shared_ptr<ExecutionQueueItems::DedupedFileGetFilesInfoResult> GetDedupedFilesInfo(
      std::shared_ptr<ExecutionQueueItems::DedupedFileGetFilesInfo> item) override;
  std::vector<QorDataStructs::DedupedFileSystemEntry> ListDedupedFiles(const QorRemoteCommon::WriteSession& session,
                                                                       const std::string& directory,
                                                                       const std::set<int32_t>& kinds, bool recursive,
                                                                       uint64_t maxCount,
                                                                       uint64_t& startIndex) override;
  std::shared_ptr<ExecutionQueueItems::DedupedFileDeleteFilesResult> DeleteDedupedFiles(
      std::shared_ptr<ExecutionQueueItems::DedupedFileDeleteFiles> item) override;
  void ForceDeletion() override;

  std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> WriteRawData(
      std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> item) override;
  std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> MatchKeysIncRefs(
      std::shared_ptr<ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> item) override;
  std::shared_ptr<ExecutionQueueItems::DedupedFileReadResult> ReadRawData(
      std::shared_ptr<ExecutionQueueItems::DedupedFileRead> item) override;

  void OpenRelatives(const std::string& parentName, DedupedFileIo::IDedupeFileCumulative*& parent,
                     const std::vector<std::string>& childNames,
                     std::vector<DedupedFileIo::IDedupeFileCumulative*>& children,
                     const QorRemoteCommon::WriteSession& session) override;
  void CloseRelatives(const std::string& parentName, const std::vector<std::string>& childNames,
                      const QorRemoteCommon::WriteSession& session) override;
  void CloseRelatives(DedupedFileIo::IDedupeFileCumulative* parent,
                      const std::vector<DedupedFileIo::IDedupeFileCumulative*>& children,
                      const QorRemoteCommon::WriteSession& session) override;
  std::unique_lock<std::mutex> LockRelatives() override;

  // Finishes the reference changes of deletions that a crash interrupted
  // under `rootPath` (ReleaseJournal::FinishInterrupted over its deletion
  // folder). The server runs it at start before anything can change a count,
  // ref-count logs left by the crash included. Failures are logged; those of
  // reading the journals (FinishInterrupted says which) are thrown, and the
  // start must stop.
  static void FinishInterruptedReleases(const std::string& rootPath,
                                        const DedupedFileIo::ReaderWriterServices& services);

  const std::string& RootPath() const { return rootPath_; }
  // The number of files in the open-file table (waiting deletions included).
  size_t OpenFileCount();
  // The owners of the lock on `name` (normalised), in the order they took
  // it; empty when it is not locked.
  std::vector<QorDataStructs::CallerInfo> LockOwners(const std::string& name);

 private:
  using ContextPtr = std::shared_ptr<OpenDedupedFileContext>;
  using ServiceItem = ExecutionQueueItems::DedupedFileServiceItem;
  using Queue = QorMisc::ExecutionQueue<ServiceItem, ServiceItem>;

  struct OpenFile {
    QorDataStructs::DedupedFileHandle Handle;
    ContextPtr Context;
  };

  // --- Open files (mutex_ held) ---
  // A normalised and checked client name; with `allowRoot` "\\" passes.
  std::string ClientName(const std::string& name, bool allowRoot = false) const;
  std::string EntryName(const QorDataStructs::DedupedFileSystemEntry& entry, bool allowRoot) const;
  // The storage path of a normalised name.
  std::string FullPath(const std::string& name) const;
  // The storage functions of entry headers and metadata (7 without the
  // simple files' file factory).
  DedupedFileIo::EntryMetadataFiles Metadata() const;
  ContextPtr FindOpenFileByName(const std::string& name);
  OpenFile& FindOpenFile(uint64_t handle);
  // 103 "Directory has been locked" unless the caller may change (or read)
  // entries of `directory`.
  void RequireModifyUnderLock(const QorDataStructs::Uuid& callerId, const std::string& directory);
  void RequireReadUnderLock(const QorDataStructs::Uuid& callerId, const std::string& directory);
  bool CanModifyUnderLock(const QorDataStructs::Uuid& callerId, const std::string& name);
  bool CanReadUnderLock(const QorDataStructs::Uuid& callerId, const std::string& name);
  // 0 nothing, 1 file, 2 directory at the name's storage path.
  int32_t GetEntryType(const std::string& name);
  // The open cumulative reader/writer of `name`, or null.
  DedupedFileIo::IDedupeFileCumulative* OpenCumulative(const std::string& name, ContextPtr& context);
  void RenameFile(const std::string& oldName, const std::string& newName, const std::string& newPath,
                  const QorRemoteCommon::WriteSession& session, std::unique_lock<std::recursive_mutex>& lock);
  // Brings `target`, marked for a rename onto its name that then failed or
  // found its source gone, back to `name`; a failure is logged and leaves it marked (deleted with
  // its last hold). With movesMutex_ held.
  void RestoreReplaced(OpenDedupedFileContext& target, const std::string& name,
                       const QorRemoteCommon::WriteSession& session);
  void RenameDirectory(const std::string& oldName, const std::string& newName,
                       const QorRemoteCommon::WriteSession& session);
  bool TryDeleteDirectory(const std::string& name, const QorRemoteCommon::WriteSession& session);
  void DeleteDirectoryInternal(const std::string& name, const QorRemoteCommon::WriteSession& session);
  void ReadHeadersAlong(const std::string& name, bool withRoot);
  std::vector<QorDataStructs::DedupedFileSystemEntry> ListInternal(const QorRemoteCommon::WriteSession& session,
                                                                   const std::string& directory,
                                                                   const std::set<int32_t>& kinds, bool recursive,
                                                                   uint64_t maxCount, uint64_t& startIndex);
  std::shared_ptr<ExecutionQueueItems::DedupedFileGetFilesInfoResult> GetDedupedFilesInfoInternal(
      const ExecutionQueueItems::DedupedFileGetFilesInfo& item);
  std::shared_ptr<ExecutionQueueItems::DedupedFileDeleteFilesResult> DeleteDedupedFilesInternal(
      const ExecutionQueueItems::DedupedFileDeleteFiles& item);
  void DeleteDedupedFile(const std::string& name, const QorRemoteCommon::WriteSession& session);
  // When no open file or creation holds `name` and no flush ever reached its
  // index (shorter than a header or a header of zeros: a creation a power
  // loss cut short), removes it, with the side files of its name, and
  // answers true; false otherwise, changing nothing. With the service's
  // mutex held.
  bool RemoveHeaderlessFile(const std::string& name);
  ContextPtr OpenInternal(const std::string& name, const QorDataStructs::CallerInfo& caller, int32_t openMode,
                          bool load, bool asRelative);
  // `flushed`: the caller has flushed the writer already.
  void CloseInternal(uint64_t handle, const QorRemoteCommon::WriteSession& session, bool final, bool asRelative,
                     bool flushed = false);
  // Puts a context into the table under a new handle.
  void Insert(const ContextPtr& context);
  // mutex_ held: the create of `name` is over (made or failed).
  void EndCreate(const std::string& name);
  // The service's mutex for an operation that reads or changes entries by
  // name: taken once no create is in progress (creates that arrive meanwhile
  // wait for it). Only for an outermost hold: waiting lets go of one level.
  std::unique_lock<std::recursive_mutex> NamespaceLock();
  // The moves mutex, for a custom metadata request by name (taken before
  // NamespaceLock): a file's metadata moves after its index, and a request
  // in between would find the file without it, or make an empty metadata
  // file where the moved one is to land.
  std::unique_lock<std::mutex> WaitForMoves();
  // The writer is gone: its waiting transactions go and its header is
  // written as a flush would; failures are logged.
  void AbandonWriter(OpenDedupedFileContext& context, const QorRemoteCommon::WriteSession& ownerSession);
  // A file nobody holds any more leaves the table: one marked for deletion
  // is queued (kept in the table until deleted), any other is closed.
  // Failures are logged.
  void Release(uint64_t handle, const ContextPtr& context);

  // --- Data operations ---
  // The context of an open file for a write or match by `session` (86, 87,
  // 89 in this order).
  ContextPtr WritableContext(uint64_t handle, const QorRemoteCommon::WriteSession& session);
  ContextPtr ReadableContext(uint64_t handle);
  template <typename Result>
  std::shared_ptr<Result> RunOnQueue(std::shared_ptr<ServiceItem> item,
                                     std::function<std::shared_ptr<ServiceItem>()> work);

  // --- Deletion ---
  // mutex_ held: 104 while the context has a writer or read-only openers;
  // 15 once the deletion queue takes no more (after Stop).
  void QueueForDeletion(const ContextPtr& context);
  void FillDeletionQueue();
  // What SettleMoves found: whether any note was there, and the folder
  // entries to leave alone this start (the notes it could not settle, and
  // their files' indexes in the folder).
  struct SettledMoves {
    bool Found = false;
    std::unordered_set<std::string> Kept;
  };
  // At start, before anything else looks at the deletion folder: each move
  // a crash cut short (MoveNote) has its side files join its index, and its
  // note goes. Failures are logged.
  SettledMoves SettleMoves(const std::vector<std::string>& entries);
  // A cumulative file whose move a crash cut short may have relatives whose
  // links still name the move's other name: they name it again wherever its
  // index lies (nothing when the index is under both names or neither).
  void RelinkMoved(const DedupedFileIo::MoveNote& note);
  // At start, before the deletion folder's files are queued: each file that
  // a rename onto it marked (ReplacedFileNote), whose rename a crash cut
  // short, goes back under its name; every note goes. Answers the folder
  // entries of the files brought back, and of those whose bring-back failed
  // (storage failing): these stay where they are, with their notes, for a
  // later start to try again. A note whose file cannot come back (its name
  // taken or no client name, its deletion begun) goes, and the file is
  // deleted as any other there. Failures are logged.
  std::unordered_set<std::string> BringBackReplacedFiles(const std::vector<std::string>& entries);
  // At start: side files in the deletion folder whose index is gone (a
  // deletion or a move back whose side file could not follow left them;
  // the index goes first, once every record is released) are removed.
  // Failures are logged.
  void RemoveOrphanedSideFiles(const std::vector<std::string>& entries);
  void DeletionLoop();
  // Deletes a queued file and takes it out of the table; failures are
  // logged under `functionName`.
  void DeleteQueued(const ContextPtr& context, const char* functionName);
  void StartDeletionThread();
  void StopDeletionThread();

  const std::string rootPath_;
  std::unique_ptr<Queue> executionQueue_;
  std::unique_ptr<DedupedFileIo::ReaderWriterFactory> readerWriterFactory_;
  // The factory's services, this service as their relatives.
  const DedupedFileIo::ReaderWriterServices& services_;
  std::unordered_map<uint64_t, OpenFile> openFiles_;
  std::unordered_map<std::string, std::shared_ptr<FileSystemEntryLockContext>> entryLocks_;
  std::recursive_mutex mutex_;
  // The names of files of format 1 and 2 whose storage is being made
  // without mutex_, and the operations waiting for them (NamespaceLock).
  std::unordered_set<std::string> creating_;
  uint32_t createWaiters_ = 0;
  std::condition_variable_any createsEnded_;
  std::mutex relativesMutex_;
  // Taken first: the moves of single files and of directories, one at a time.
  std::mutex movesMutex_;
  std::atomic<bool> stopped_{false};
  // The deletion queue. The loop takes a file only while no ForceDeletion
  // runs (paused) and marks itself busy while it deletes one, so a
  // ForceDeletion that waited for it sees every queued file gone.
  std::mutex deletionMutex_;
  std::condition_variable deletionChanged_;
  std::deque<ContextPtr> deletionQueue_;
  bool deletionPaused_ = false;
  bool deletionBusy_ = false;
  std::mutex forceDeletionMutex_;
  std::thread deletionThread_;
  // Handles are never reused: a closed handle stays unknown.
  uint64_t nextHandle_ = 1;
};

}  // namespace QorCore
