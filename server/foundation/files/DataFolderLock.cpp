#include "server/foundation/files/DataFolderLock.h"

#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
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

}  // namespace

DataFolderLock::DataFolderLock(const std::filesystem::path& folder) : folder_(std::filesystem::absolute(folder)) {
  // Durably: the stores made in the folder sync their own names into it, and
  // a power loss must not take the folder itself.
  const boost::system::error_code made = FileFactory::CreateDirectoriesDurably(folder_.string());
  if (made) throw FilesystemException::FromSystemError("Making the data folder", made.value(), folder_.string());
  const std::string lockPath = (folder_ / LockFileName).string();
  // Neither created nor truncated before the lock is ours: a server that
  // finds the folder in use changes nothing in it (the file exists once any
  // server has run there).
  descriptor_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor_ < 0) throw FilesystemException::FromSystemError("Opening the lock file", errno, lockPath);
  int locked = 0;
  do {
    locked = ::flock(descriptor_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    const std::string holder = error == EWOULDBLOCK ? DataFolderLockHolder(descriptor_) : std::string();
    ::close(descriptor_);
    descriptor_ = -1;
    if (error != EWOULDBLOCK) throw FilesystemException::FromSystemError("Locking the lock file", error, lockPath);
    throw QorException(QorDataStructs::QorServiceAlreadyRunning,
                       "The data folder " + folder_.string() + " is in use by another storage server" +
                           (holder.empty() ? std::string() : " (process " + holder + ")") +
                           "; a data folder serves one server at a time");
  }
  // The holder's id, for whoever finds the folder in use; a failure to write
  // it costs only that hint.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(descriptor_, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(descriptor_, pid.data(), pid.size(), 0);
  }
}

DataFolderLock::~DataFolderLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace QorMisc::Filesystem
