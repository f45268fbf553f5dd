#pragma once
// The deduped file service: deduped files under the configured deduped-files
// root, created, opened, written, read, flushed and closed for client
// sessions.
//
// Callers. Create and open name their caller with a CallerInfo: the file
// keeps it as its writer (create) or as one of its read-only openers (open of
// a file of index format 1 or 2, which always opens read-only). Operations
// on an open file name their caller by its write session; a caller is the
// same as a file's writer or opener when the write session's id equals the
// CallerInfo's CallerId. The end of a remoting session
// (HandleConnectionFinished) releases everything whose CallerInfo carries
// that SessionId.
//
// Handles. Every create or first open of a file gets a new 64-bit handle
// from a counter that never repeats, so a closed handle answers 86 for good.
// Sessions that open a read-only file share its handle.
//
// Names are normalised ("/" becomes "\", one leading and one trailing
// separator go) and checked (CheckClientName: 8 for a name that leaves the
// root or names the service's own files). The root "\" is a valid entry
// name wherever a directory is (not for deletion or rename).
//
// Entry locks (LockFileSystemEntry): exclusive (1) or shared (2), held by
// callers, in memory only. Under a lock on an entry only its owners may read
// it; an exclusive owner may also change it and what lies directly in it;
// under a shared lock nobody may change it. Refused: 103.
//
// Data. WriteRawData, MatchKeysIncRefs and ReadRawData run on the service's
// execution queue "DedupedFileIo" (one worker by default: one at a time, in
// posting order); the caller blocks until the item is done and receives its
// result or its failure with the same code. Every other operation runs on
// the caller's thread.
//
// Refusals are InvalidOperationException with codes 83 to 104 (and 7, 8 for
// requests the service does not take); failures of storage carry the simple
// file service's code.
//
// Thread safety: every operation may be called from any thread at once.

#include "qor/CallerInfo.h"
#include "qor/CustomMetadataBlock.h"
#include "qor/DedupedFileInfo.h"
#include "qor/DedupedFileSystemEntry.h"
#include "qor/DedupedFileTypes.h"
#include "qor/Uuid.h"
#include "qor/WriteSession.h"
#include "server/workitems/DedupedFileAskKeysIncrementRefs.h"
#include "server/workitems/DedupedFileListItems.h"
#include "server/workitems/DedupedFileRead.h"
#include "server/workitems/DedupedFileWrite.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace QorCore {

class IDedupedFileService {
 public:
  virtual ~IDedupedFileService() = default;

  // A new file of the request's index format, open read/write for `caller`.
  // 76 (assertion) for format 0; 83 "Deduped file %s exists unexpectedly"
  // while a file of the name is open; 103 in a directory another session
  // has locked.
  virtual QorDataStructs::DedupedFileHandle CreateDedupedFile(const std::string& name,
                                                              const QorDataStructs::DedupedFileInfo& request,
                                                              const QorDataStructs::CallerInfo& caller) = 0;
  // Opens an existing file for `caller` (`openMode` 1 read/write or 2
  // read-only; files of formats 1 and 2 open read-only whatever it says)
  // and returns its information with Handle and Mode set. 85 when the file
  // is open read/write, 89 when the caller has it open already.
  virtual QorDataStructs::DedupedFileInfo OpenDedupedFile(const std::string& name,
                                                          const QorDataStructs::CallerInfo& caller,
                                                          int32_t openMode) = 0;
  // Makes what the writer wrote durable; 86 for a handle not open, 89 for
  // another session's file, 87 for a read-only file, 88 while a transaction
  // waits for its write.
  virtual void FlushDedupedFile(const QorDataStructs::DedupedFileHandle& handle,
                                const QorRemoteCommon::WriteSession& session) = 0;
  // The writer's close flushes first: when the flush fails the file stays
  // open, so the close can be tried again. A read-only opener's close removes
  // its open (86 when it has none); the last one closes the file.
  virtual void CloseDedupedFile(const QorDataStructs::DedupedFileHandle& handle,
                                const QorRemoteCommon::WriteSession& session) = 0;
  // Cumulative files only: 97 for the other formats.
  virtual void SetDedupedFileSize(const QorDataStructs::DedupedFileHandle& handle, uint64_t size,
                                  const QorRemoteCommon::WriteSession& session) = 0;
  // Makes a child of the open cumulative file `parent` and opens it for the
  // caller's writing. Other calls go on while it is made; an open of its
  // name meanwhile is refused (85), and the parent stays open until it is.
  virtual QorDataStructs::DedupedFileHandle CreateDedupedFileChild(const QorDataStructs::DedupedFileHandle& parent,
                                                                   const std::string& name,
                                                                   const QorDataStructs::CallerInfo& caller) = 0;
  // At shutdown, after Stop: closes every open file; writers drop their
  // waiting transactions (their references go back) and get their header
  // written as a flush would. Never throws; failures are logged, and a file
  // marked for deletion that cannot be queued any more stays in the
  // deletion folder for the next start.
  virtual void FlushPendingFiles() = 0;
  // Ends the deletion thread (files waiting stay for the next start). The
  // queue keeps running until the service is destroyed. Idempotent.
  virtual void Stop() = 0;
  // Releases what the remoting session left: its read-only opens go, its
  // writers' files close as in FlushPendingFiles; files of other sessions
  // stay. An all-zero id names no session.
  virtual void HandleConnectionFinished(const QorDataStructs::Uuid& sessionId) = 0;

  // --- Directories, entry locks, rename ---
  // Makes every missing level of `entry`'s name, each with its header file
  // (the root's included). 98 when it exists (the root always does).
  virtual void CreateDirectory(const QorDataStructs::DedupedFileSystemEntry& entry,
                               const QorRemoteCommon::WriteSession& session) = 0;
  // Removes a directory holding nothing but its two metadata files; 99
  // otherwise. The directory's lock, if any, stays.
  virtual void DeleteDirectory(const QorDataStructs::DedupedFileSystemEntry& entry,
                               const QorRemoteCommon::WriteSession& session) = 0;
  // 100 for a name that is neither file nor directory; 101 unless both the
  // held and the asked lock are shared (a caller may then hold it twice).
  virtual void LockFileSystemEntry(const QorDataStructs::DedupedFileSystemEntry& entry, int32_t lockType,
                                   const QorDataStructs::CallerInfo& caller) = 0;
  // Removes every hold of the caller: 100, 102 "File system entry is not
  // locked", 104 "Invaid lock owner" (the lock stays as it was).
  virtual void UnlockFileSystemEntry(const QorDataStructs::DedupedFileSystemEntry& entry,
                                     const QorDataStructs::CallerInfo& caller) = 0;
  // Renames a file (its open handle keeps working; a file at the target is
  // marked for deletion) or a directory with everything in it (open files
  // inside follow, locks below it move, an empty directory at the target is
  // replaced: 98 for a non-empty one or a file). A name that is neither, or
  // the same name, changes nothing; so does a file deleted or moved away
  // while it is renamed (the file at the target keeps its name). A failure puts back what it can: a file
  // rename's files all go back, the file it would have replaced to its name
  // (deleted only when that move fails too; a renamed file whose custom
  // metadata alone could not follow stays renamed, the failure logged); a
  // directory that moved stays moved, and its open files carry the new names.
  virtual void Rename(const QorDataStructs::DedupedFileSystemEntry& oldEntry,
                      const QorDataStructs::DedupedFileSystemEntry& newEntry,
                      const QorRemoteCommon::WriteSession& session) = 0;

  // --- Custom metadata, information, listing ---
  // An open cumulative file answers from its reader/writer (unflushed
  // values included); anything else from storage (a directory's metadata
  // file is made on first use). Set and delete change an open cumulative
  // file in memory and its stored metadata both; 87 when it is open
  // read-only. Keys: 92 empty or over 127 bytes; values over 1023 bytes: 8;
  // 90 "Key has not been found"; 91 when all 512 entries are taken.
  virtual void GetCustomMetadata(const QorDataStructs::DedupedFileSystemEntry& entry,
                                 DedupedFileIo::CustomMetadataBlock& destination,
                                 const QorRemoteCommon::WriteSession& session) = 0;
  virtual std::string GetMetadataValue(const std::string& key, const QorDataStructs::DedupedFileSystemEntry& entry,
                                       const QorRemoteCommon::WriteSession& session) = 0;
  virtual void SetMetadataValue(const std::string& key, const std::string& value,
                                const QorDataStructs::DedupedFileSystemEntry& entry,
                                const QorRemoteCommon::WriteSession& session) = 0;
  virtual void DeleteMetadataValue(const std::string& key, const QorDataStructs::DedupedFileSystemEntry& entry,
                                   const QorRemoteCommon::WriteSession& session) = 0;
  // An open file: its reader/writer's record with its handle and mode; a
  // closed one or a directory (format 5): from storage, Handle -1, Mode 0.
  // A missing entry answers the empty record (all zero, Handle -1); other
  // failures throw their code.
  virtual QorDataStructs::DedupedFileInfo GetDedupedFileSystemEntryInfo(
      const QorRemoteCommon::WriteSession& session, const QorDataStructs::DedupedFileSystemEntry& entry) = 0;
  // On the queue: one record and one code per name (84 for a missing entry,
  // 103 under another caller's lock, 8 for a name refused); never fails for
  // one name.
  virtual std::shared_ptr<ExecutionQueueItems::DedupedFileGetFilesInfoResult> GetDedupedFilesInfo(
      std::shared_ptr<ExecutionQueueItems::DedupedFileGetFilesInfo> item) = 0;
  // The entries of `directory` of the kinds asked (1 files, 2 directories),
  // by name relative to it, without the deletion folder, the directory
  // metadata files and side files. `startIndex` raw names are skipped and at
  // most `maxCount` raw names looked at; `startIndex` advances by those. A
  // file no flush ever reached (shorter than its header or with a header of
  // zeros: a creation a power loss cut short) is
  // listed with no times and file id 0; any other entry whose header cannot
  // be read fails the listing.
  virtual std::vector<QorDataStructs::DedupedFileSystemEntry> ListDedupedFiles(
      const QorRemoteCommon::WriteSession& session, const std::string& directory, const std::set<int32_t>& kinds,
      bool recursive, uint64_t maxCount, uint64_t& startIndex) = 0;

  // --- Deletion ---
  // On the queue: marks each named file for deletion (it leaves its
  // directory at once) and queues it once nobody holds it; one code per
  // name. A file no flush ever reached (shorter than its header or with a
  // header of zeros: a creation a power loss cut short) is removed at once,
  // releasing nothing.
  virtual std::shared_ptr<ExecutionQueueItems::DedupedFileDeleteFilesResult> DeleteDedupedFiles(
      std::shared_ptr<ExecutionQueueItems::DedupedFileDeleteFiles> item) = 0;
  // Deletes every queued file on the caller's thread before it returns (the
  // deletion loop pauses meanwhile). One at a time; 7 after Stop.
  virtual void ForceDeletion() = 0;

  // The data operations, on the queue. Write and match: 86 for a handle not
  // open, 87 for a read-only file, 89 for another session's file, in that
  // order. Read: 86 only; any session may read an open file.
  virtual std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> WriteRawData(
      std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> item) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> MatchKeysIncRefs(
      std::shared_ptr<ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> item) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::DedupedFileReadResult> ReadRawData(
      std::shared_ptr<ExecutionQueueItems::DedupedFileRead> item) = 0;
};

}  // namespace QorCore
