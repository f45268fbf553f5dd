#pragma once
// The exclusive hold of one server on its folders (its data folder and the
// folders of its storage): an advisory lock (flock) on the file
// "qor-server.lock" in each folder (or "<name>.qor-server.lock" beside an
// entry <name> held alone), which records the holder's process id. A
// second server that meets a lock held stops before it has read or written
// anything else there; the locks go with the holder's process, however that
// process ends, so a crashed server never leaves its folders locked.
//
// Each folder is made when it is missing (as the server's databases and
// storage would make it), each directory made synced into its parent, so that
// the folder outlasts a power loss. Folders that name the same directory are
// locked once (a second lock of the same file in one process would conflict
// with the first). The folders are locked in the order given; a failure
// releases those locked before it. Failures throw QorMisc::QorException:
// - a lock is held by another holder (another process, or another server
//   of this process): code 6 (QorServiceAlreadyRunning), "The <role> <folder>
//   is in use by another storage server (process <pid>)"; the pid when the
//   holder recorded one. The lock file is left as it was.
// - the folder cannot be made or the lock file not opened (a read-only or
//   missing parent, no permission): FilesystemException naming the path and
//   the system's reason; so does a failed sync of a directory made, and a
//   folder this process may not write in (its lock file opens all the same
//   when an earlier start made it).
//
// Thread safety: an object is used by one owner; different objects may be
// made and released on any threads.

#include <filesystem>
#include <string>
#include <vector>

namespace QorMisc::Filesystem {

class DataFolderLock {
 public:
  static constexpr const char* LockFileName = "qor-server.lock";

  // A folder to hold, and what it is to the server, for the refusal's text
  // ("data folder", "storage folder"). `LockName`, when set, names the lock
  // file in `Path` instead of LockFileName: "<name>.qor-server.lock" holds
  // only the entry <name> of a folder others share (the ref-count logs of one
  // server beside another's), the refusal then naming `Path / name`.
  struct Folder {
    std::filesystem::path Path;
    std::string Role;
    std::string LockName;
  };

  // The data folder alone.
  explicit DataFolderLock(const std::filesystem::path& folder);
  // Every folder of `folders`; the first is the one GetFolder names.
  explicit DataFolderLock(const std::vector<Folder>& folders);
  // Releases the locks; the lock files stay (a later holder reuses them).
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  const std::filesystem::path& GetFolder() const { return folder_; }

  // Whether a file of a held folder, met by a walk of that folder, is a lock
  // file rather than the folder's own content.
  static bool IsLockFile(const std::filesystem::path& path);

 private:
  static std::string LockFileNameOf(const Folder& folder);
  void Lock(const Folder& folder);
  void Release() noexcept;

  std::filesystem::path folder_;
  std::vector<int> descriptors_;
};

}  // namespace QorMisc::Filesystem
