#pragma once
// The exclusive hold of one server on its data folder: an advisory lock
// (flock) on the file "qor-server.lock" in the folder, which records the
// holder's process id. A second server that meets the lock held stops before it
// has read or written anything else there; the lock goes with the holder's
// process, however that process ends, so a crashed server never leaves its
// folder locked.
//
// The folder is made when it is missing (as the server's databases would make
// it), each directory made synced into its parent, so that the folder outlasts
// a power loss. Failures throw QorMisc::QorException:
// - the lock is held by another holder (another process, or another server
//   of this process): code 6 (QorServiceAlreadyRunning), "The data folder
//   <folder> is in use by another storage server (process <pid>)"; the pid
//   when the holder recorded one. The lock file is left as it was.
// - the folder cannot be made or the lock file not opened (a read-only or
//   missing parent, no permission): FilesystemException naming the path and
//   the system's reason; so does a failed sync of a directory made.
//
// Thread safety: an object is used by one owner; different objects may be
// made and released on any threads.

#include <filesystem>
#include <string>

namespace QorMisc::Filesystem {

class DataFolderLock {
 public:
  static constexpr const char* LockFileName = "qor-server.lock";

  explicit DataFolderLock(const std::filesystem::path& folder);
  // Releases the lock; the lock file stays (a later holder reuses it).
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  const std::filesystem::path& GetFolder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  int descriptor_ = -1;
};

}  // namespace QorMisc::Filesystem
