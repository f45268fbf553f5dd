#pragma once
// The one file-system interface of the services: open and create files, walk,
// create and remove directories, rename, and ask for existence, size and time
// stamps, always by path (UTF-8).
//
// Most operations take last the caller's 16-byte write-session id (the
// WriteSession's Id; all zero outside any session). Local factories ignore it; a cloud factory charges its
// storage calls to that session's statistics.
//
// Files come back as uniquely owned pointers; the caller destroys them through
// the interface. Failures are QorMisc::FilesystemException (code 14) unless an
// operation says otherwise. Implementations are safe to call from any thread.

#include "server/foundation/files/IFile.h"
#include "server/foundation/files/IFileMmf.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace QorMisc::Filesystem {

enum class OpenMode : int32_t {
  Read = 0,
  Write = 1,
  ReadWrite = 2,
};

enum class CreateMode : int32_t {
  CreateNew = 0,     // the file must not exist
  OpenExisting = 1,  // the file must exist
  CreateAlways = 2,  // created when missing, cut to length 0 when present
};

using WriteSessionId = boost::uuids::uuid;

class IFileFactory {
 public:
  virtual ~IFileFactory() = default;

  // Opens the file for reading and writing, creating it and every missing
  // parent directory; `created` tells whether the file is new. An existing
  // file keeps its content. `expectedSize` is the size the caller expects the
  // file to reach (a hint; local files ignore it).
  virtual std::unique_ptr<IFile> OpenOrCreateWithParents(const std::string& path, uint64_t expectedSize,
                                                         bool& created, const WriteSessionId& session) = 0;
  // Read and Write need OpenExisting (anything else fails an assertion and
  // touches nothing); ReadWrite takes any create mode.
  virtual std::unique_ptr<IFile> OpenOrCreateFile(const std::string& path, OpenMode openMode, CreateMode createMode,
                                                  const WriteSessionId& session) = 0;
  virtual std::unique_ptr<IFileMmf> OpenOrCreateMemoryMappedFile(const std::string& path, OpenMode openMode,
                                                                 CreateMode createMode,
                                                                 const WriteSessionId& session) = 0;
  // Opens an existing file for reading only, without taking it for this
  // object alone: readers of one file never refuse each other or its one
  // exclusive holder. Reads of the returned file may run on several threads
  // at once. "File '<path>' does not exist." when it is missing.
  virtual std::unique_ptr<IFile> OpenSharedForReading(const std::string& path, const WriteSessionId& session) = 0;
  // OpenOrCreateWithParents without creating directories.
  virtual std::unique_ptr<IFile> OpenOrCreateSimple(const std::string& path, uint64_t expectedSize, bool& created,
                                                    const WriteSessionId& session) = 0;
  // A missing path is not an error; an empty directory goes like a file.
  virtual void RemoveFile(const std::string& path, const WriteSessionId& session) = 0;
  virtual uint64_t GetFileSize(const std::string& path, const WriteSessionId& session) = 0;
  // Creates every missing directory of the path; a path that exists in any
  // form is left alone.
  virtual void MakeSurePathExist(const std::string& path, const WriteSessionId& session) = 0;
  // Removes a tree; a missing path is not an error.
  virtual void RemoveAll(const std::string& path, const WriteSessionId& session) = 0;
  // True when no regular file lies anywhere below the path.
  virtual bool IsDirectoryEmpty(const std::string& path, const WriteSessionId& session) = 0;
  virtual bool FileExists(const std::string& path, const WriteSessionId& session) = 0;
  virtual bool DirectoryExists(const std::string& path, const WriteSessionId& session) = 0;
  // Creates the target's parent directories, then renames, replacing an
  // existing target.
  virtual void Rename(const std::string& sourcePath, const std::string& targetPath,
                      const WriteSessionId& session) = 0;
  // Makes the entries of the directory (names created, renamed or removed in
  // it) durable. Storage without directories to sync does nothing.
  virtual void SyncDirectory(const std::string& directory, const WriteSessionId& session) {
    static_cast<void>(directory);
    static_cast<void>(session);
  }
  // Calls `callback` with the path of every entry of `directory` (recursively
  // when asked; a directory comes before its content): regular files when
  // `includeFiles`, except those whose extension (from the last dot of the
  // name, dot included, case-sensitive) equals a non-empty
  // `excludedExtension`; directories when `includeDirectories`. A missing
  // directory calls nothing. A failure while handling one entry, the
  // callback's own included, is logged and the walk goes on.
  virtual void ForEachFile(const std::string& directory, const std::string& excludedExtension,
                           std::function<void(const std::string&)> callback, const WriteSessionId& session,
                           bool includeFiles, bool includeDirectories, bool recursive) = 0;
  // The regular files of `directory` (not below it), for a caller that must
  // not miss one: `callback` gets each file's path, and `unknown` each entry
  // whose type could not be told (it may be a file) with that failure, where
  // ForEachFile logs the entry and skips it. A failure of the listing or of
  // either callback ends the walk with it. A missing directory calls nothing.
  // By default ForEachFile, for storage whose listing tells every entry's
  // type (a failing listing fails whole).
  virtual void ForEachFileOrUnknown(const std::string& directory,
                                    const std::function<void(const std::string&)>& callback,
                                    const std::function<void(const std::string&, const std::exception&)>& unknown,
                                    const WriteSessionId& session) {
    static_cast<void>(unknown);
    std::exception_ptr failure;
    ForEachFile(
        directory, "",
        [&](const std::string& path) {
          if (failure) return;
          try {
            callback(path);
          } catch (...) {
            failure = std::current_exception();
          }
        },
        session, true, false, false);
    if (failure) std::rethrow_exception(failure);
  }
  // Seconds since 1970-01-01 00:00 UTC.
  virtual std::time_t GetLastWriteTime(const std::string& path) = 0;
  // Returns once the factory's background work has ended.
  virtual void WaitForPendingOperations() = 0;
};

}  // namespace QorMisc::Filesystem
