#include "server/foundation/files/DataFolderLock.h"

#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace QorMisc::Filesystem {

namespace {

// The process id the holder wrote, or "" when the file holds none.
std::string DataFolderLockHolder(int descriptor) {
  char text[32] = {};
  const ssize_t length = ::pread(descriptor, text, sizeof(text) - 1, 0);
  if (length <= 0) return {};
  std::string holder(text, static_cast<size_t>(length));
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
  if (holder.empty() || holder.find_first_not_of("0123456789") != std::string::npos) return {};
  return holder;
}

constexpr std::string_view kEntryLockSuffix = ".qor-server.lock";

}  // namespace

DataFolderLock::DataFolderLock(const std::filesystem::path& folder)
    : DataFolderLock(std::vector<Folder>{{folder, "data folder", {}}}) {}

bool DataFolderLock::IsLockFile(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name == LockFileName || (name.size() > kEntryLockSuffix.size() &&
                                  name.compare(name.size() - kEntryLockSuffix.size(), std::string::npos,
                                               kEntryLockSuffix) == 0);
}

DataFolderLock::DataFolderLock(const std::vector<Folder>& folders) {
  if (!folders.empty()) folder_ = std::filesystem::absolute(folders.front().Path);
  std::vector<std::filesystem::path> held;
  try {
    for (const Folder& folder : folders) {
      // Made first, so that its canonical form resolves every link on its
      // way: two names of one directory are locked once.
      const std::filesystem::path absolute = std::filesystem::absolute(folder.Path);
      const boost::system::error_code made = FileFactory::CreateDirectoriesDurably(absolute.string());
      if (made) {
        throw FilesystemException::FromSystemError("Making the " + folder.Role, made.value(), absolute.string());
      }
      std::error_code error;
      std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
      if (error) canonical = absolute.lexically_normal();
      canonical /= LockFileNameOf(folder);
      if (std::find(held.begin(), held.end(), canonical) != held.end()) continue;
      Lock({absolute, folder.Role, folder.LockName});
      held.push_back(std::move(canonical));
    }
  } catch (...) {
    Release();
    throw;
  }
}

std::string DataFolderLock::LockFileNameOf(const Folder& folder) {
  return folder.LockName.empty() ? std::string(LockFileName) : folder.LockName + std::string(kEntryLockSuffix);
}

void DataFolderLock::Lock(const Folder& folder) {
  const std::string lockPath = (folder.Path / LockFileNameOf(folder)).string();
  const std::filesystem::path held = folder.LockName.empty() ? folder.Path : folder.Path / folder.LockName;
  // Neither created nor truncated before the lock is ours: a server that
  // finds the folder in use changes nothing in it (the file exists once any
  // server has run there).
  const int descriptor = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) throw FilesystemException::FromSystemError("Opening the lock file", errno, lockPath);
  int locked = 0;
  do {
    locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    const std::string holder = error == EWOULDBLOCK ? DataFolderLockHolder(descriptor) : std::string();
    ::close(descriptor);
    if (error != EWOULDBLOCK) throw FilesystemException::FromSystemError("Locking the lock file", error, lockPath);
    const std::string role = folder.Role.empty() ? std::string("folder") : folder.Role;
    throw QorException(QorDataStructs::QorServiceAlreadyRunning,
                       "The " + role + " " + held.string() + " is in use by another storage server" +
                           (holder.empty() ? std::string() : " (process " + holder + ")") + "; a " + role +
                           " serves one server at a time");
  }
  descriptors_.push_back(descriptor);
  // The lock file of an earlier start opens in a folder that refuses new
  // files since; the server would start and fail every write there.
  if (::faccessat(AT_FDCWD, folder.Path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const std::string role = folder.Role.empty() ? std::string("folder") : folder.Role;
    throw FilesystemException::FromSystemError("Writing in the " + role, errno, folder.Path.string());
  }
  // The holder's id, for whoever finds the folder in use; a failure to write
  // it costs only that hint.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(descriptor, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(descriptor, pid.data(), pid.size(), 0);
  }
}

void DataFolderLock::Release() noexcept {
  for (const int descriptor : descriptors_) ::close(descriptor);
  descriptors_.clear();
}

DataFolderLock::~DataFolderLock() { Release(); }

}  // namespace QorMisc::Filesystem
