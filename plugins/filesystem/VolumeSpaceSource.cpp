/*
 * Asks statvfs about a path's volume and turns its block counts into bytes.
 */
#include "plugins/filesystem/VolumeSpaceSource.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

namespace QorFilesystem {

VolumeSpace StatvfsVolumeSpaceSource::Query(const std::string& path) {
  struct statvfs status {};
  int result = 0;
  // A signal may interrupt the call: only EINTR is retried, any other error throws.
  do {
    result = ::statvfs(path.c_str(), &status);
  } while (result != 0 && errno == EINTR);
  if (result != 0) throw std::system_error(errno, std::generic_category(), "statvfs");
  // Block counts are in f_frsize units; a zero there would make every size zero, so f_bsize
  // replaces it.
  const uint64_t unit = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
  VolumeSpace space;
  space.Capacity = static_cast<uint64_t>(status.f_blocks) * unit;
  space.Free = static_cast<uint64_t>(status.f_bfree) * unit;
  space.Available = static_cast<uint64_t>(status.f_bavail) * unit;
  return space;
}

}  // namespace QorFilesystem
