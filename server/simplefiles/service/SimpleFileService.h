#pragma once
// The simple file service (ISimpleFileServiceInternal): the open-file table,
// the id counter, the execution queue "SimpleFileIo" and the local working
// copies of backed files.
//
// Construction (start-up): makes the simple-files location exist, writes to
// external storage every working copy a previous run left in the local
// location ("%d uncommitted simple files has been found"), then takes the id
// counter from the instance registry ("SimpleFileId") after a clean shutdown
// with no such leftovers, else the larger of that and the largest number among
// the names in the simple-files location. A failure fails the construction.
// A numbered create saves the counter before it makes the file (a failure to
// save fails the create), so no id is ever handed out twice, not even one
// whose file was deleted before a crash.
//
// Works through SimpleFileServices.
//
// No I/O runs under the table mutex, except a rename's checks and move
// (renames are rare and must not race with opens of either path); the
// write-out of a working copy a failed write-back left runs without it. Reads and writes run on the
// queue's threads; the caller waits.
//
// Durability: once a sync of a simple file failed (a flush, or the sync the
// file makes before a read, size query, resize or close), no later flush of
// that file succeeds in this run, through any open of it, whatever it is
// renamed to; a new file that takes its name or its place is free of that
// (SimpleFileSyncFailures). Reads go on. A working copy's failed sync marks
// the working copy, not the external file.
//
// Names: a file's name is made durable (its directory synced) before the
// first flush of it returns, and for a file the service created before its
// close returns too; a file opened is treated alike at its first flush,
// since a process that ended before that flush may have left its name
// unsynced. Files whose names were made before one sync of their directory
// began share it, and a sync of a directory in flight is joined by the files
// whose names it covers (DirectoryEntrySyncs). A rename makes the new name durable
// (and the old name's removal, in another directory) before it returns; one
// that moved the file but failed before that leaves the old name its row
// until later syncs of both directories, or the stop (MakeRenamesDurable),
// make the move durable. A
// delete makes the removal durable before it returns (no sync when there was
// no file to remove, unless a sync in that directory failed and none has
// covered it since).
//
// Destruction: stops the queue (queued requests still run), then closes the
// open files. Working copies of backed files stay in the local location for
// the next start.

#include "server/foundation/concurrency/ExecutionQueue.h"
#include "server/foundation/files/DirectoryEntrySyncs.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"
#include "server/simplefiles/service/OpenSimpleFileContext.h"
#include "server/simplefiles/service/SimpleFileServiceConfig.h"
#include "server/simplefiles/service/SimpleFileServices.h"
#include "server/simplefiles/service/SimpleFileSyncFailures.h"

#include <tsl/robin_map.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorCore {

class FileSystemObject;

class SimpleFileService final : public ISimpleFileServiceInternal {
 public:
  SimpleFileService(SimpleFileServiceConfig config, const SimpleFileServices& services);
  ~SimpleFileService() override;
  SimpleFileService(const SimpleFileService&) = delete;
  SimpleFileService& operator=(const SimpleFileService&) = delete;

  std::string CreateSimpleFileNamed(const std::string& path, uint64_t initialSize,
                                    const QorDataStructs::CallerInfo& caller) override;
  std::string CreateSimpleFileNamed(const std::string& path, uint64_t initialSize) override;
  uint64_t CreateSimpleFile(uint64_t initialSize, const QorDataStructs::CallerInfo& caller) override;
  uint64_t CreateSimpleFile(uint64_t initialSize) override;
  uint64_t CreateSimpleFileWithBackingLocalFile(uint64_t initialSize,
                                                const QorDataStructs::CallerInfo& caller) override;
  void OpenSimpleFile(const std::string& path, const QorDataStructs::CallerInfo& caller) override;
  void OpenSimpleFile(const std::string& path) override;
  void OpenSimpleFileWithBackingLocalFile(const std::string& path, const QorDataStructs::CallerInfo& caller) override;
  void DeleteSimpleFile(const std::string& path) override;
  void CloseSimpleFile(const std::string& path, const QorDataStructs::CallerInfo& caller) override;
  void CloseSimpleFile(const std::string& path) override;
  void FlushSimpleFile(const std::string& path) override;
  void MakeSimpleFileRegistered(const std::string& path) override;
  uint64_t GetSimpleFileSize(const std::string& path) override;
  void SetSimpleFileSize(const std::string& path, uint64_t size) override;
  bool SimpleFileExists(const std::string& path) override;
  std::string GetSimpleFilePath(const uint64_t& id) override;
  std::vector<std::string> ListSimpleFiles(const QorDataStructs::Uuid& callerId, const std::string& directory,
                                           bool includeFiles, bool includeDirectories, bool recursive,
                                           uint64_t maxCount, uint64_t& cursor) override;
  std::shared_ptr<ExecutionQueueItems::SimpleFileIoResult> DoWriteSimpleFileWorkAsync(
      std::shared_ptr<ExecutionQueueItems::SimpleFileWrite> item) override;
  std::shared_ptr<ExecutionQueueItems::SimpleFileIoResult> DoReadSimpleFileWorkAsync(
      std::shared_ptr<ExecutionQueueItems::SimpleFileRead> item) override;
  void CreateDirectory(const std::string& path) override;
  void DeleteDirectory(const std::string& path) override;
  bool DirectoryExists(const std::string& path) override;
  void HandleConnectionFinished(const QorDataStructs::Uuid& sessionId) override;
  void MakeRenamesDurable() override;

  QorDataStructs::QorErrorCodes ReadSimpleFile(void* buffer, const std::string& path, uint64_t offset, uint32_t size,
                                               QorMisc::Filesystem::FileIoOrigin origin) override;
  QorDataStructs::QorErrorCodes WriteSimpleFile(const void* buffer, const std::string& path, uint64_t offset,
                                                uint32_t size, QorMisc::Filesystem::FileIoOrigin origin) override;
  QorDataStructs::QorErrorCodes RenameSimpleFile(const std::string& oldPath, const std::string& newPath) override;
  void CopySimpleFile(const std::string& from, const std::string& to) override;
  uint64_t GetSimpleFileId(const std::string& path) override;

  // The chunks in list order, back to back in the buffer (each chunk's length
  // is its low 32 bits); failures as ReadSimpleFile. A failing chunk ends the
  // request; the chunks before it stay transferred.
  QorDataStructs::QorErrorCodes ReadSimpleFileChunked(void* buffer, const std::vector<SimpleFileChunk>& chunks,
                                                      const std::string& path);
  QorDataStructs::QorErrorCodes WriteSimpleFileChunked(const void* buffer, const std::vector<SimpleFileChunk>& chunks,
                                                       const std::string& path);

 private:
  using Context = OpenSimpleFileContext;
  using ContextPtr = std::shared_ptr<OpenSimpleFileContext>;
  using FilePtr = std::shared_ptr<QorMisc::Filesystem::IFile>;
  using Queue = QorMisc::ExecutionQueue<ExecutionQueueItems::SimpleFileIo, ExecutionQueueItems::SimpleFileIoResult>;

  bool BackingConfigured() const;
  // The working copy's path: the local location joined with the path made
  // relative to the simple-files location (8 for a path outside it, or one
  // that names no file).
  std::string LocalPathOf(const std::string& path) const;
  // The directory that holds the entry of `path` ("." for a bare name).
  static std::string DirectoryOf(const std::string& path);
  // The same; false for a path outside the simple-files location.
  bool FindLocalPath(const std::string& path, std::string& localPath) const;

  // Creates the file and opens it for the caller. With backing only the
  // working copy is created, and the external file must not exist either.
  void CreateAtPath(const std::string& path, const std::string& localPath, uint64_t initialSize,
                    const QorDataStructs::CallerInfo& caller, bool backed);
  uint64_t CreateNumbered(uint64_t initialSize, const QorDataStructs::CallerInfo& caller, bool backingAsked);
  void Open(const std::string& path, const QorDataStructs::CallerInfo& caller, bool backed);
  // With the table mutex held in `table`: the context of `path` in state
  // Open, its mutex then held in `contextLock`; null when the path is not in
  // the table. While the context is Preparing or Closing it waits without the
  // table mutex and looks again.
  ContextPtr LockOpen(std::unique_lock<std::mutex>& table, const std::string& path,
                      std::unique_lock<std::mutex>& contextLock);
  // With the table mutex held: takes a context out of the table for good.
  void DetachLocked(const ContextPtr& context);
  // The first opener's part, without locks: the file object of a new
  // context, for a backed file its working copy filled from external
  // storage. A working copy a failed write-back left is written out first,
  // also for an open without backing, and also when it is the only copy.
  FilePtr OpenFileObject(const ContextPtr& context);
  // The file object the service keeps for an opened file named `name`: one
  // that marks a failed sync (SyncCheckedFile). `local`: a working copy.
  // `created`: a new file, unmarked whatever file had its id before.
  FilePtr Checked(std::unique_ptr<QorMisc::Filesystem::IFile> file, const std::string& name, bool local,
                  bool created);
  // The file object of the open file at `path`; 82 with `notOpenText`.
  FilePtr OpenFileOf(const std::string& path, const char* notOpenText);
  // The same, with its context; `change`: counted in its Changes.
  ContextPtr OpenContextOf(const std::string& path, const char* notOpenText, FilePtr& file, bool change = false);
  // A write or resize of the file object of the open file at `path` (82
  // with `notOpenText` when not open): counted in its context's Changes
  // while this lives. One thread's scope.
  class ChangeOfOpenFile {
   public:
    ChangeOfOpenFile(SimpleFileService& service, const std::string& path, const char* notOpenText);
    ~ChangeOfOpenFile();
    ChangeOfOpenFile(const ChangeOfOpenFile&) = delete;
    ChangeOfOpenFile& operator=(const ChangeOfOpenFile&) = delete;
    QorMisc::Filesystem::IFile& File() const { return *file_; }

   private:
    FilePtr file_;
    ContextPtr context_;
  };
  // Makes the registry row of a file this service created durable, once:
  // before the file's first sync (a flush, or the close of a written file).
  void MakeRegistered(Context& context);
  // Makes the name of the context's file durable when it may not be yet
  // (NameStamp); a failed sync throws and leaves it to the next try.
  void MakeNameDurable(Context& context);
  // Adds the registry row of a new name, durable or unsynced (its mark
  // returned, 0 when durable). A row of that name left by a run that ended
  // before its file's name was durable, or by a rename that ended before its
  // move, is taken over (the caller has made sure no file has that name and
  // none can come to have it meanwhile). Registry failures propagate.
  uint64_t RegisterNewName(const FileSystemObject& object, bool durable);
  // Removes the registry row of `path`, under the name a row is made with
  // (any spelling of the path finds it) and under `path` as spelled.
  // Registry failures propagate.
  void RemoveRows(const std::string& path);
  // Makes a delete's removal from `directory` durable when it `removed` a
  // name there, or when a sync there failed and none has covered it since
  // (a delete of a name with nothing left costs no sync otherwise). A failed
  // sync throws; the directory then owes one to the next delete.
  void MakeRemovalDurable(QorMisc::Filesystem::DirectoryEntrySyncs& names, const std::string& directory, bool removed);
  // Removes the registry row of `path` for a rename; a failure is logged with
  // `failureText` and leaves at most a row of a name without a file.
  void DropRenameRow(const std::string& path, const char* failureText);
  // Once the move of a rename from `oldPath` is durable: drops the old
  // name's row unless a file of that name came meanwhile (created, or moved
  // there), whose row it is now. Failures are logged.
  void DropMovedRow(const std::string& oldPath);
  // Drops the old names' rows of the renames that moved their file but could
  // not make the move durable, once later syncs of both directories did.
  void SettleRenames();
  // Writes a backed context back (state Closing), once the writes and
  // resizes in flight ended, and detaches it; detached also when the
  // write-back fails, which then reaches the caller.
  void FinishClosing(const ContextPtr& context);

  // Runs a transfer; a failure is logged with `failedText` and the path and
  // returned as its code.
  template <typename Transfer>
  QorDataStructs::QorErrorCodes RunTransfer(const char* failedText, const std::string& path, Transfer&& transfer);
  std::shared_ptr<ExecutionQueueItems::SimpleFileIoResult> RunOnQueue(
      std::shared_ptr<ExecutionQueueItems::SimpleFileIo> item, bool write);

  // Fills a new, empty working copy from the external file; on failure the
  // working copy is closed and removed, durably.
  void PopulateBackingFileWithChanges(const ContextPtr& context, FilePtr& local);
  // Copies the working copy to the external file when it was changed, when
  // a create made it and the external file is still missing, or `force`;
  // makes that durable, under its name, then closes and removes the working
  // copy, durably.
  // Nothing is caught: a working copy not yet removed stays for later.
  void FlushBackingFile(const ContextPtr& context, bool force);
  // Whether a working copy of `path` is left in the local location (by a
  // failed write-back, or a run that ended first); `localPath` is its path.
  bool LeftoverOf(const std::string& path, std::string& localPath) const;
  // Writes out, forced, a working copy found in the local location.
  void FlushLeftover(const std::string& path, const std::string& localPath);
  // Start-up: every working copy left in the local location; true when there
  // was any.
  bool FlushBackedWithLocalFiles();
  void ReadOrRestoreCurrentSimpleFileId(bool uncommittedFound);
  // The largest number that begins a file name in the simple-files location.
  uint64_t RestoreCurrentSimpleFileId();

  const SimpleFileServiceConfig config_;
  const SimpleFileServices services_;
  // Shared with the file objects, which may outlive the table's hold.
  const std::shared_ptr<SimpleFileSyncFailures> syncFailures_ = std::make_shared<SimpleFileSyncFailures>();
  // Names made in the simple-files location, and of working copies in the
  // local location.
  QorMisc::Filesystem::DirectoryEntrySyncs simpleNames_{services_.SimpleFiles};
  QorMisc::Filesystem::DirectoryEntrySyncs localNames_{services_.LocalFiles};
  // Renames that moved their file but failed before the move was durable:
  // the old name keeps its row (a power loss may still put the file back
  // there) until syncs of both directories that began after the move
  // returned (SettleRenames, after each sync of names in the location).
  struct UnsettledRename {
    std::string OldPath;
    std::string From;
    std::string To;
    uint64_t Stamp = 0;
  };
  std::mutex unsettledMutex_;
  std::vector<UnsettledRename> unsettled_;
  std::atomic<bool> anyUnsettled_{false};
  tsl::robin_map<std::string, ContextPtr> table_;
  std::mutex tableMutex_;
  std::unique_ptr<Queue> queue_;
  uint64_t currentId_ = 0;
  std::mutex idMutex_;
};

}  // namespace QorCore
