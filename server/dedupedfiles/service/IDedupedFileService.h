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
// root or names the service's own files).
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

#include "include/qor/CallerInfo.h"
#include "include/qor/DedupedFileInfo.h"
#include "include/qor/DedupedFileTypes.h"
#include "include/qor/Uuid.h"
#include "include/qor/WriteSession.h"
#include "server/workitems/DedupedFileAskKeysIncrementRefs.h"
#include "server/workitems/DedupedFileRead.h"
#include "server/workitems/DedupedFileWrite.h"

#include <cstdint>
#include <memory>
#include <string>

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
