#pragma once
// The file factory of local disks: POSIX files and boost.filesystem.
//
// Files are opened with an exclusive, non-blocking flock: while one File of a
// path is open, every other open of it through any factory (this process or
// another) fails. Opening never truncates unless asked to (CreateAlways), and
// creating a new file is one atomic step (O_CREAT|O_EXCL).
//
// Directories it creates (for a path, on the way to a file or a rename's
// target) last across a power loss: the parent of each is synced before the
// call returns. A call that finds a directory of its path that another call
// of this process is still making waits until that one is synced too. Names
// of files are the callers' to sync (SyncDirectory).
//
// Stateless: any number of threads may call one instance. Partial effects on
// disk stay after a failure (directories made before a failing open or rename).
// boost::filesystem::filesystem_error escapes where noted.

#include "server/foundation/files/IFileFactory.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace QorMisc::Filesystem {

class FileFactory : public IFileFactory {
 public:
  // The parent directory is created with boost.filesystem's throwing calls: a
  // path without a directory part fails there and creates nothing.
  // "CreateFileA failed with <errno> for <path>" when the file cannot be opened.
  std::unique_ptr<IFile> OpenOrCreateWithParents(const std::string& path, uint64_t expectedSize, bool& created,
                                                 const WriteSessionId& session) override;
  // "File '<path>' already exists." (CreateNew), "File '<path>' does not
  // exist." (OpenExisting), else "Failed to open file '<path>'. Error code: <errno>."
  std::unique_ptr<IFile> OpenOrCreateFile(const std::string& path, OpenMode openMode, CreateMode createMode,
                                          const WriteSessionId& session) override;
  // Maps the whole existing file, read-only for Read and writable for Write;
  // the mapping is never created or grown here. ReadWrite is refused
  // (InvalidOperationException) before anything is opened. A failed mapping is
  // the library's std::ios_base::failure ("failed mapping file: ...").
  std::unique_ptr<IFileMmf> OpenOrCreateMemoryMappedFile(const std::string& path, OpenMode openMode,
                                                         CreateMode createMode, const WriteSessionId& session) override;
  // A SharedReadFile; "File '<path>' does not exist." when missing, else
  // "Failed to open file '<path>'. Error code: <errno>.".
  std::unique_ptr<IFile> OpenSharedForReading(const std::string& path, const WriteSessionId& session) override;
  std::unique_ptr<IFile> OpenOrCreateSimple(const std::string& path, uint64_t expectedSize, bool& created,
                                            const WriteSessionId& session) override;
  void RemoveFile(const std::string& path, const WriteSessionId& session) override;
  uint64_t GetFileSize(const std::string& path, const WriteSessionId& session) override;
  void MakeSurePathExist(const std::string& path, const WriteSessionId& session) override;
  void RemoveAll(const std::string& path, const WriteSessionId& session) override;
  // boost::filesystem::filesystem_error when the walk fails.
  bool IsDirectoryEmpty(const std::string& path, const WriteSessionId& session) override;
  // "exists failed with <errno> for <path>" when the answer cannot be had
  // (access denied included), as DirectoryExists.
  bool FileExists(const std::string& path, const WriteSessionId& session) override;
  bool DirectoryExists(const std::string& path, const WriteSessionId& session) override;
  void Rename(const std::string& sourcePath, const std::string& targetPath, const WriteSessionId& session) override;
  // fsync of the directory; " failed with %d for %s" on failure.
  void SyncDirectory(const std::string& directory, const WriteSessionId& session) override;
  // boost::filesystem::filesystem_error when opening or advancing the walk fails.
  void ForEachFile(const std::string& directory, const std::string& excludedExtension,
                   std::function<void(const std::string&)> callback, const WriteSessionId& session,
                   bool includeFiles, bool includeDirectories, bool recursive) override;
  // An entry whose status cannot be read goes to `unknown` with a
  // FilesystemException naming it.
  void ForEachFileOrUnknown(const std::string& directory, const std::function<void(const std::string&)>& callback,
                            const std::function<void(const std::string&, const std::exception&)>& unknown,
                            const WriteSessionId& session) override;
  std::time_t GetLastWriteTime(const std::string& path) override;
  // Local files have no background work: returns at once.
  void WaitForPendingOperations() override {}

  // Creates the missing directories of `directory`, outermost first, syncing
  // the parent of each one it made, as the operations above do: for code that
  // makes its files by other means. Returns the error of the creation that
  // failed (the directories before it stay; EINVAL for an empty path); a
  // failed sync throws FilesystemException.
  static boost::system::error_code CreateDirectoriesDurably(const std::string& directory);
};

// The last access time of a file as 100-ns intervals since 1601-01-01 00:00
// UTC. "FindFirstFileW of file <path> failed with error <errno>" on failure.
uint64_t GetLastAccessTime(const std::string& path);

}  // namespace QorMisc::Filesystem
