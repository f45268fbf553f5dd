#pragma once
// Simple files: plain byte files in the simple-files location, read and
// written by offset. Storage API callers name them by 64-bit ids (the path is
// GetSimpleFilePath of the id); the server's own users name them by path.
//
// A file is open while it has openers: every create and every open adds the
// caller as one opener, every close removes one opener with the caller's
// CallerId, and the end of a remoting session removes that session's
// openers. Reads, writes, sizes and flushes need the file open (by anyone);
// a file with openers cannot be deleted.
//
// With "SimpleFilesLocationType" 2 the operations "with backing" work on a
// local working copy of the file (under "SimpleFilesTempLocalLocation"),
// filled from the external file at the first open and written back when the
// last opener goes; with any other type they behave as the plain ones.
//
// Paths are checked by CheckSimpleFilePath (8 for a path that breaks its
// rules). Spellings of one path ("d/f", "d/./f", "d//f": SimpleFilePathKey)
// name one file: one open file, whose openers, delete and rename they share,
// and one registry row, made under the path's lexically normal spelling
// (a delete or rename also drops a row under its own spelling, as earlier
// runs made them). Failures are exceptions:
// InvalidOperationException with 79 (QorSimpleFileExists), 80 (QorSimpleFileDoesNotExist), 81
// (QorSimpleFileCurrentlyOpen) or 82 (QorSimpleFileNotOpen) as each operation
// says, and the file factories' FilesystemException (14) and the registry's
// failures unchanged; the work-item operations report through their results.
//
// Thread safety: every operation may be called from any thread at once.

#include "qor/CallerInfo.h"
#include "qor/Uuid.h"
#include "server/simplefiles/service/SimpleFileIo.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QorCore {

class ISimpleFileService {
 public:
  virtual ~ISimpleFileService() = default;

  // Creates the file at `path` (and its directories) with `initialSize` zero
  // bytes, registers it and opens it for the caller; returns the path. 79
  // "File %s already exists." when a file is there (left as it was) or the
  // name is open or being created. A registry row of the name whose file is
  // gone (a power loss took the name of a file never flushed) is replaced.
  // 8 for a path ending in a separator or "." (it names no file).
  virtual std::string CreateSimpleFileNamed(const std::string& path, uint64_t initialSize,
                                            const QorDataStructs::CallerInfo& caller) = 0;
  virtual std::string CreateSimpleFileNamed(const std::string& path, uint64_t initialSize) = 0;
  // Creates the next numbered file, opened for the caller; returns its id
  // (never 0). Ids grow by one and survive restarts.
  virtual uint64_t CreateSimpleFile(uint64_t initialSize, const QorDataStructs::CallerInfo& caller) = 0;
  virtual uint64_t CreateSimpleFile(uint64_t initialSize) = 0;
  virtual uint64_t CreateSimpleFileWithBackingLocalFile(uint64_t initialSize,
                                                        const QorDataStructs::CallerInfo& caller) = 0;
  // Adds the caller as an opener: 80 when no file is there, 81 when the file
  // is open with the other backing choice.
  virtual void OpenSimpleFile(const std::string& path, const QorDataStructs::CallerInfo& caller) = 0;
  virtual void OpenSimpleFile(const std::string& path) = 0;
  // With backing configured, 8 for a path ending in a separator or "." (it
  // names no file, and has no working copy).
  virtual void OpenSimpleFileWithBackingLocalFile(const std::string& path,
                                                  const QorDataStructs::CallerInfo& caller) = 0;
  // Unregisters and removes a file nobody has open (81 otherwise, also while
  // a create of the name runs); a missing file is no error. An open or a
  // create of the name that comes meanwhile waits for the delete to end. The
  // removal of a file (or of the working copy a failed write-back left of
  // it) is durable when the delete returns.
  virtual void DeleteSimpleFile(const std::string& path) = 0;
  // Removes the caller's first opener entry (its first one of the caller's
  // session, if any): 82 when the file is not open or the caller has no
  // entry. The last close closes the file (a backed file is
  // written back first; a failure of that reaches the caller, the file is
  // closed all the same and its working copy is written at the next open or
  // start). The last close of a file created here syncs what is unsynced of
  // it and its name, and a failure of those syncs is the close's (the file
  // is closed all the same); unless a read or write of it still runs: the
  // file is then synced when that ends, and a failure is only logged. A file
  // a failed rename could not open again is closed with 82 by that close.
  virtual void CloseSimpleFile(const std::string& path, const QorDataStructs::CallerInfo& caller) = 0;
  virtual void CloseSimpleFile(const std::string& path) = 0;
  // These three need the file open (82). A flush makes the file durable,
  // under its name (as does the last close of a file created here); a backed
  // file's flush makes its working copy durable. Once a sync of a file failed (a flush, or the sync
  // a read, size query, resize or close makes first), every later flush of
  // it fails, through this open or any later one and under any name it is
  // renamed to, until a new file takes its place or the service restarts:
  // FilesystemException "Simple file %s cannot be made durable until it is
  // deleted or the service restarts: an earlier sync of it failed (<the
  // first failure>)", with the first failure's errno and code (14, or 107
  // for a full disk). Reads go on.
  virtual void FlushSimpleFile(const std::string& path) = 0;
  virtual uint64_t GetSimpleFileSize(const std::string& path) = 0;
  virtual void SetSimpleFileSize(const std::string& path, uint64_t size) = 0;
  // Whether a regular file is at the path, or the working copy a failed
  // write-back left of one (which an open or a create finds there too); the
  // open files are not consulted.
  virtual bool SimpleFileExists(const std::string& path) = 0;
  // The path of a numbered file, whether or not it exists.
  virtual std::string GetSimpleFilePath(const uint64_t& id) = 0;
  // One page of the entries of `directory` (regular files and/or directories,
  // recursively when asked), as paths relative to it: skips `cursor` entries,
  // returns at most `maxCount` and advances `cursor` by the number returned.
  // A missing directory gives nothing.
  virtual std::vector<std::string> ListSimpleFiles(const QorDataStructs::Uuid& callerId, const std::string& directory,
                                                   bool includeFiles, bool includeDirectories, bool recursive,
                                                   uint64_t maxCount, uint64_t& cursor) = 0;
  // Run one request on the service's queue "SimpleFileIo" and wait for it; the
  // result holds the request's code (82 for a file that is not open). Throws
  // InvalidOperationException (7) once the service is stopping.
  virtual std::shared_ptr<ExecutionQueueItems::SimpleFileIoResult> DoWriteSimpleFileWorkAsync(
      std::shared_ptr<ExecutionQueueItems::SimpleFileWrite> item) = 0;
  virtual std::shared_ptr<ExecutionQueueItems::SimpleFileIoResult> DoReadSimpleFileWorkAsync(
      std::shared_ptr<ExecutionQueueItems::SimpleFileRead> item) = 0;
  virtual void CreateDirectory(const std::string& path) = 0;
  virtual void DeleteDirectory(const std::string& path) = 0;
  virtual bool DirectoryExists(const std::string& path) = 0;
  // Removes every opener that came in on this remoting session; a backed
  // file that loses its last opener is written back as by a last close. An
  // all-zero id names no session and removes nothing.
  virtual void HandleConnectionFinished(const QorDataStructs::Uuid& sessionId) = 0;
  // For a stop, while the objects registry still takes changes: makes durable
  // the moves of the renames that failed before theirs was, and drops their
  // old names' rows, which nothing after the stop would. A move whose sync
  // fails again keeps its old name's row (logged). By default nothing.
  virtual void MakeRenamesDurable() {}
};

}  // namespace QorCore
