#include "server/foundation/files/FileFactory.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/File.h"
#include "server/foundation/files/FileMmf.h"
#include "server/foundation/files/SharedReadFile.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

namespace fs = boost::filesystem;

namespace QorMisc::Filesystem {

namespace {

constexpr mode_t NewFilePermissions = 0666;  // narrowed by the process umask

// An open descriptor, or -1 with the errno in `error`.
int OpenDescriptor(const std::string& path, int flags, int& error) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, NewFilePermissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) error = errno;
  return fd;
}

// Makes an open descriptor this process's exclusive use of the file: a
// directory is refused (it opens read-only on POSIX, never as a file), and a
// second holder fails with EWOULDBLOCK. Closes the descriptor on failure.
int MakeExclusive(int fd, int& error) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
  } else {
    int result = 0;
    do {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return fd;
    error = errno;
  }
  ::close(fd);
  return -1;
}

// Opens the file for reading and writing, creating it when missing; tells
// whether this call created it. Race-free: creation is O_EXCL, and a file that
// disappears between the two opens is simply created on the next round.
int OpenAlways(const std::string& path, bool& created, int& error) {
  for (;;) {
    int fd = OpenDescriptor(path, O_RDWR | O_CREAT | O_EXCL, error);
    if (fd >= 0) {
      created = true;
      return MakeExclusive(fd, error);
    }
    if (error != EEXIST) return -1;
    fd = OpenDescriptor(path, O_RDWR, error);
    if (fd >= 0) {
      created = false;
      return MakeExclusive(fd, error);
    }
    if (error != ENOENT) return -1;
  }
}

std::unique_ptr<IFile> OpenOrCreate(const std::string& path, bool& created) {
  int error = 0;
  bool isNew = false;
  const int fd = OpenAlways(path, isNew, error);
  if (fd < 0) throw FilesystemException::FromSystemError("CreateFileA", error, path);
  created = isNew;
  return std::make_unique<File>(fd, path, isNew);
}

// The errors of a status query that only mean "there is nothing at that path".
bool IsNotFound(const boost::system::error_code& error) {
  return error.value() == ENOENT || error.value() == ENOTDIR;
}

// fsync of a directory. Some file systems cannot sync a directory and say so
// with EINVAL: that is no failure.
void SyncDirectoryEntries(const std::string& directory) {
  int fd = -1;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw FilesystemException::FromSystemError("open", errno, directory);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0 && error != EINVAL) throw FilesystemException::FromSystemError("fsync", error, directory);
}

// The directories this process is making, from just before their creation
// until they are synced into their parents. Another call finds such a
// directory on disk before it lasts across a power loss: it waits for the
// maker, or it would return with its file in a directory a power loss may
// still take. The mutex is never held across a system call.
class DirectoriesBeingMade {
 public:
  // Absolute, without "." or "..", without a trailing separator.
  static std::filesystem::path Normal(const fs::path& path) {
    std::error_code ignored;
    std::filesystem::path normal = std::filesystem::absolute(path.string(), ignored).lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
  }

  void Add(const std::vector<std::filesystem::path>& directories) {
    std::lock_guard lock(mutex_);
    making_.insert(directories.begin(), directories.end());
  }

  void Remove(const std::vector<std::filesystem::path>& directories) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& directory : directories) making_.erase(making_.find(directory));
    }
    made_.notify_all();
  }

  // Returns once no directory that `path` lies at or below is being made.
  void WaitUntilDurable(const fs::path& path) {
    std::unique_lock lock(mutex_);
    if (making_.empty()) return;
    const std::filesystem::path at = Normal(path);
    made_.wait(lock, [&] {
      for (const auto& making : making_) {
        if (std::mismatch(making.begin(), making.end(), at.begin(), at.end()).first == making.end()) {
          QOR_SYNC_POINT("FileFactory::WaitsForDirectory");
          return false;
        }
      }
      return true;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable made_;
  std::multiset<std::filesystem::path> making_;
};

DirectoriesBeingMade& BeingMade() {
  static DirectoriesBeingMade directories;
  return directories;
}

// Creates the missing directories of `directory`, outermost first, and syncs
// the parent of each one it created: a directory made here lasts across a
// power loss, like the names the callers then sync into it. Also waits for
// the directories of the path other calls are making. Returns the error of
// the creation that failed (the directories before it stay), EINVAL for an
// empty path; a failed sync throws FilesystemException.
boost::system::error_code MakeDirectoriesDurably(const fs::path& directory) {
  // As boost.filesystem's create_directories: there is no directory to make.
  if (directory.empty()) return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  std::vector<fs::path> missing;
  for (fs::path at = directory; !at.empty(); at = at.parent_path()) {
    boost::system::error_code error;
    const fs::file_status status = fs::status(at, error);
    if (error && !IsNotFound(error)) return error;
    if (!error && fs::exists(status)) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::vector<std::filesystem::path> making;
  for (const auto& at : missing) making.push_back(DirectoriesBeingMade::Normal(at));
  boost::system::error_code error;
  if (!making.empty()) {
    BeingMade().Add(making);
    try {
      std::vector<fs::path> created;
      for (auto at = missing.rbegin(); at != missing.rend() && !error; ++at) {
        if (fs::create_directory(*at, error)) created.push_back(*at);
      }
      QOR_SYNC_POINT("FileFactory::DirectoriesMade");
      for (const auto& made : created) {
        const fs::path parent = made.parent_path();
        SyncDirectoryEntries(parent.empty() ? std::string(".") : parent.string());
      }
    } catch (...) {
      BeingMade().Remove(making);
      throw;
    }
    BeingMade().Remove(making);
    if (error) return error;
  }
  BeingMade().WaitUntilDurable(directory);
  return error;
}

}  // namespace

std::unique_ptr<IFile> FileFactory::OpenOrCreateWithParents(const std::string& path, uint64_t, bool& created,
                                                            const WriteSessionId&) {
  const fs::path parent = fs::path(path).parent_path();
  if (!fs::exists(fs::status(parent))) {
    if (const auto error = MakeDirectoriesDurably(parent)) {
      throw fs::filesystem_error("boost::filesystem::create_directories", parent, error);
    }
  } else {
    BeingMade().WaitUntilDurable(parent);
  }
  return OpenOrCreate(path, created);
}

std::unique_ptr<IFile> FileFactory::OpenOrCreateSimple(const std::string& path, uint64_t, bool& created,
                                                       const WriteSessionId&) {
  return OpenOrCreate(path, created);
}

std::unique_ptr<IFile> FileFactory::OpenOrCreateFile(const std::string& path, OpenMode openMode,
                                                     CreateMode createMode, const WriteSessionId&) {
  QOR_ASSERT(!((openMode == OpenMode::Read || openMode == OpenMode::Write) && createMode != CreateMode::OpenExisting));
  int flags = 0;
  switch (openMode) {
    case OpenMode::Read:
      flags = O_RDONLY;
      break;
    case OpenMode::Write:
    case OpenMode::ReadWrite:
      flags = O_RDWR;
      break;
    default:
      QOR_ASSERT(false);
  }
  switch (createMode) {
    case CreateMode::CreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    case CreateMode::OpenExisting:
      break;
    case CreateMode::CreateAlways:
      // Cut only once the file is ours: O_TRUNC would cut it under another holder.
      flags |= O_CREAT;
      break;
    default:
      QOR_ASSERT(false);
  }

  int error = 0;
  int fd = OpenDescriptor(path, flags, error);
  if (fd < 0) {
    if (createMode == CreateMode::CreateNew && error == EEXIST) {
      throw FilesystemException(FormatString("File '%s' already exists.", path));
    }
    if (createMode == CreateMode::OpenExisting && error == ENOENT) {
      throw FilesystemException(FormatString("File '%s' does not exist.", path));
    }
  } else {
    fd = MakeExclusive(fd, error);
    if (fd >= 0 && createMode == CreateMode::CreateAlways && ::ftruncate(fd, 0) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) throw FilesystemException::FromSystemError("open", error, path);
  return std::make_unique<File>(fd, path, createMode != CreateMode::OpenExisting);
}

std::unique_ptr<IFile> FileFactory::OpenSharedForReading(const std::string& path, const WriteSessionId&) {
  int error = 0;
  const int fd = OpenDescriptor(path, O_RDONLY, error);
  if (fd < 0) {
    if (error == ENOENT) throw FilesystemException(FormatString("File '%s' does not exist.", path));
    throw FilesystemException::FromSystemError("open", error, path);
  }
  return std::make_unique<SharedReadFile>(fd, path);
}

std::unique_ptr<IFileMmf> FileFactory::OpenOrCreateMemoryMappedFile(const std::string& path, OpenMode openMode,
                                                                    CreateMode createMode, const WriteSessionId&) {
  QOR_ASSERT(!((openMode == OpenMode::Read || openMode == OpenMode::Write) && createMode != CreateMode::OpenExisting));
  if (createMode == CreateMode::CreateNew && fs::exists(fs::status(path))) {
    throw FilesystemException(FormatString("File '%s' already exists.", path));
  }
  if (createMode == CreateMode::OpenExisting && !fs::exists(fs::status(path))) {
    throw FilesystemException(FormatString("File '%s' does not exist.", path));
  }
  boost::iostreams::mapped_file_params parameters(path);
  switch (openMode) {
    case OpenMode::Read:
      parameters.flags = boost::iostreams::mapped_file::readonly;
      break;
    case OpenMode::Write:
      parameters.flags = boost::iostreams::mapped_file::readwrite;
      break;
    case OpenMode::ReadWrite:
      // A mapping is never created or grown here, and asking it to shrink an
      // existing file to 0 always fails: refuse before touching anything.
      throw InvalidOperationException(
          FormatString("File '%s' cannot be mapped for ReadWrite: map an existing file for Read or Write.", path));
    default:
      QOR_ASSERT(false);
  }
  parameters.offset = 0;
  parameters.length = boost::iostreams::mapped_file::max_length;  // the whole file
  parameters.new_file_size = 0;
  boost::iostreams::mapped_file mapping(parameters);
  return std::make_unique<FileMmf>(std::move(mapping), path);
}

void FileFactory::RemoveFile(const std::string& path, const WriteSessionId&) {
  boost::system::error_code error;
  fs::remove(path, error);
  if (error) throw FilesystemException::FromSystemError("remove", error.value(), path);
}

void FileFactory::RemoveAll(const std::string& path, const WriteSessionId&) {
  boost::system::error_code error;
  fs::remove_all(path, error);
  if (error) throw FilesystemException::FromSystemError("remove_all", error.value(), path);
}

uint64_t FileFactory::GetFileSize(const std::string& path, const WriteSessionId&) {
  boost::system::error_code error;
  const uint64_t size = fs::file_size(path, error);
  if (error) throw FilesystemException::FromSystemError("file_size", error.value(), path);
  return size;
}

void FileFactory::MakeSurePathExist(const std::string& path, const WriteSessionId&) {
  boost::system::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error && !IsNotFound(error)) {
    throw FilesystemException::FromSystemError("exists", error.value(), path);
  }
  if (!error && fs::exists(status)) {
    BeingMade().WaitUntilDurable(path);
    return;
  }
  error = MakeDirectoriesDurably(path);
  if (error) throw FilesystemException::FromSystemError("create_directories", error.value(), path);
}

bool FileFactory::FileExists(const std::string& path, const WriteSessionId&) {
  boost::system::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) {
    // A denied query says nothing about the file: callers that took it for
    // "absent" would create a file of that name, or skip the one there.
    if (IsNotFound(error)) return false;
    throw FilesystemException::FromSystemError("exists", error.value(), path);
  }
  if (!fs::exists(status)) return false;
  return fs::is_regular_file(fs::status(path));
}

bool FileFactory::DirectoryExists(const std::string& path, const WriteSessionId&) {
  boost::system::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) {
    if (IsNotFound(error)) return false;
    throw FilesystemException::FromSystemError("exists", error.value(), path);
  }
  if (!fs::exists(status)) return false;
  return fs::is_directory(fs::status(path));
}

bool FileFactory::IsDirectoryEmpty(const std::string& path, const WriteSessionId&) {
  for (fs::recursive_directory_iterator entry(path), end; entry != end; ++entry) {
    if (fs::is_regular_file(entry->status())) return false;
  }
  return true;
}

void FileFactory::Rename(const std::string& sourcePath, const std::string& targetPath, const WriteSessionId&) {
  const fs::path parent = fs::path(targetPath).parent_path();
  boost::system::error_code error = MakeDirectoriesDurably(parent);
  if (error) {
    throw FilesystemException::FromSystemError("create_directories", error.value(), parent.string());
  }
  fs::rename(sourcePath, targetPath, error);
  if (error) {
    throw FilesystemException::FromSystemError("rename", error.value(), sourcePath + " to " + targetPath);
  }
}

boost::system::error_code FileFactory::CreateDirectoriesDurably(const std::string& directory) {
  return MakeDirectoriesDurably(fs::path(directory));
}

void FileFactory::SyncDirectory(const std::string& directory, const WriteSessionId&) {
  SyncDirectoryEntries(directory);
}

void FileFactory::ForEachFile(const std::string& directory, const std::string& excludedExtension,
                              std::function<void(const std::string&)> callback, const WriteSessionId& session,
                              bool includeFiles, bool includeDirectories, bool recursive) {
  if (!DirectoryExists(directory, session)) return;
  const fs::path excluded(excludedExtension);
  auto handleEntry = [&](const fs::directory_entry& entry) {
    try {
      const fs::file_status status = entry.status();
      if (includeFiles && fs::is_regular_file(status)) {
        if (!excludedExtension.empty() && entry.path().extension() == excluded) return;
        callback(entry.path().string());
      } else if (includeDirectories && fs::is_directory(status)) {
        callback(entry.path().string());
      }
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, e,
                        "Failed to get status of dir entry %s", entry.path().string());
    } catch (...) {
      QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, "Failed to get status of dir entry %s",
              entry.path().string());
    }
  };
  if (recursive) {
    for (fs::recursive_directory_iterator entry(directory), end; entry != end; ++entry) handleEntry(*entry);
  } else {
    for (fs::directory_iterator entry(directory), end; entry != end; ++entry) handleEntry(*entry);
  }
}

void FileFactory::ForEachFileOrUnknown(const std::string& directory,
                                       const std::function<void(const std::string&)>& callback,
                                       const std::function<void(const std::string&, const std::exception&)>& unknown,
                                       const WriteSessionId& session) {
  if (!DirectoryExists(directory, session)) return;
  for (fs::directory_iterator entry(directory), end; entry != end; ++entry) {
    const std::string path = entry->path().string();
    boost::system::error_code error;
    const fs::file_status status = entry->status(error);
    // An entry gone since the listing is no file.
    if (error && !IsNotFound(error)) {
      unknown(path, FilesystemException::FromSystemError("stat", error.value(), path));
      continue;
    }
    if (fs::is_regular_file(status)) callback(path);
  }
}

std::time_t FileFactory::GetLastWriteTime(const std::string& path) {
  boost::system::error_code error;
  const std::time_t time = fs::last_write_time(path, error);
  if (error) throw FilesystemException::FromSystemError("last_write_time", error.value(), path);
  return time;
}

uint64_t GetLastAccessTime(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw FilesystemException::FromSystemError("stat", errno, path);
  }
  // 100-ns intervals between 1601-01-01 and 1970-01-01.
  constexpr uint64_t UnixEpochInFileTime = 116444736000000000ULL;
  constexpr uint64_t TicksPerSecond = 10000000ULL;
  return UnixEpochInFileTime + static_cast<uint64_t>(status.st_atim.tv_sec) * TicksPerSecond +
         static_cast<uint64_t>(status.st_atim.tv_nsec) / 100;
}

}  // namespace QorMisc::Filesystem
