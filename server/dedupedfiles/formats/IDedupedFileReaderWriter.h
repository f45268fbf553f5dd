#pragma once
// One open deduped file, as the deduped file service works on it: the data
// operations of its work queue, flush and close, naming, marking for deletion
// and deletion with release of every record reference the file holds.
//
// A reader/writer is writable when its file was created by it and read-only
// when it opened an existing file; files of formats 1 and 2 are written only
// by the object that created them. The writable object holds one reference
// to every record id its index holds (one per id written, and for format 1
// one per position). A write stores its batch as a transaction of two calls
// with one transaction id: MatchKeysIncRefs (ids of records found by key go
// to the index, or wait under the id while some are missing) and
// WriteRawData (the missing records' data; their new ids complete the
// waiting list). Refusals are InvalidOperationException with codes 7, 8 and
// 83 to 104; failures of storage carry the simple file service's code.
//
// Ownership: the deduped file service owns each object through its open-file
// context; the destructor closes a file still open and never throws.
// Thread safety: every operation may be called from any thread; the object
// guards its own state. The destructor must not run while another thread is
// inside an operation.

#include "qor/DedupedFileInfo.h"
#include "qor/WriteSession.h"
#include "server/workitems/DedupedFileAskKeysIncrementRefs.h"
#include "server/workitems/DedupedFileRead.h"
#include "server/workitems/DedupedFileWrite.h"

#include <memory>
#include <string>

namespace QorCore::DedupedFileIo {

class IDedupedFileReaderWriter {
 public:
  virtual ~IDedupedFileReaderWriter() = default;

  // Reads what the format keeps beside the header (nothing for formats 1, 2).
  virtual void Load() = 0;
  // The first call of a write transaction: the keys' records found get one
  // reference each; ids go to the index when all were found, else wait
  // under the transaction id (88 when that id waits already).
  virtual std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> MatchKeysIncRefs(
      std::shared_ptr<ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> item) = 0;
  // The second call: writes the missing records and stores the completed
  // ids. A write that stores nothing takes back the references it added.
  virtual std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> WriteRawData(
      std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> item) = 0;
  // Reads records by position into the item's buffer, back to back.
  virtual std::shared_ptr<ExecutionQueueItems::DedupedFileReadResult> ReadRawData(
      std::shared_ptr<ExecutionQueueItems::DedupedFileRead> item) = 0;
  // Makes the records written durable (the session's datastores, committed
  // when `final`), then the index with its header. 87 for a read-only
  // object, 88 while a transaction waits.
  virtual void Flush(const QorRemoteCommon::WriteSession& session, bool final) = 0;
  // Drops every waiting transaction and gives back the references its
  // records got; for a writer whose owner is gone. Failures to give a
  // reference back are logged.
  virtual void AbandonTransactions() = 0;
  // Closes the index file; a read-only object writes its header first (the
  // access time). A writable object's header is written by Flush only.
  virtual void Close() = 0;
  // Closes and deletes the index file, releasing no reference.
  virtual void DeleteFiles() = 0;
  // Releases the reference of every record id of the index, then deletes
  // the files; failed releases are logged, only DeleteFiles' failure throws.
  virtual void Delete(const QorRemoteCommon::WriteSession& session) = 0;
  virtual bool IsReadOnly() const = 0;
  virtual bool IsOpen() const = 0;
  virtual bool IsMarkedForDeletion() const = 0;
  // The entry information of the file, Handle -1 and Mode 0.
  virtual QorDataStructs::DedupedFileInfo GetInfo() const = 0;
  // The name relative to the root.
  virtual std::string GetName() const = 0;
  // Renames the index file on storage; the session is for formats that
  // move relatives along. A move that reports a failure but happened (its
  // sync failed) is moved back before the failure is thrown. `replacesAFile`:
  // a file of the new name was marked for deletion for it, which a failure
  // brings back only by further moves that may fail too, so a move made
  // stands where only a side file could not follow.
  virtual void Rename(const std::string& newName, const QorRemoteCommon::WriteSession& session,
                      bool replacesAFile = false) = 0;
  // Moves the file to its deletion name (`deletionName`, one of
  // MakeDeletionName; empty: a new one) and sets the header's mark. Once
  // the move is made the file is marked: a failure to write the header's
  // mark is logged, not thrown.
  virtual void MarkForDeletion(const QorRemoteCommon::WriteSession& session, const std::string& deletionName = {}) = 0;
  // Takes back the mark of a file this process marked and whose deletion
  // has not run (it is still held): the header's mark is cleared, then the
  // file moves back to `name`, durably, the cleared mark with it. A failure
  // throws and leaves the file marked, in the deletion folder (79 when
  // `name` is taken again), where a crash before the move leaves it too: the
  // next start deletes it.
  virtual void UnmarkForDeletion(const std::string& name, const QorRemoteCommon::WriteSession& session) = 0;
  // Closes the index file and holds every file operation until Resume, which
  // reopens it under the current name. A close that fails leaves the file
  // open (reopened) and not suspended, and throws.
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  // A new name without touching storage (its directory was renamed).
  virtual void SetName(const std::string& name) = 0;
};

}  // namespace QorCore::DedupedFileIo
