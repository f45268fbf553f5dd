#pragma once
// Where the space-information service learns how big a volume is and how
// much of it is free, so that tests can stand in for a disk of any size.

#include <cstdint>
#include <string>

namespace QorFilesystem {

struct VolumeSpace {
  uint64_t Capacity = 0;
  // Free bytes, including those reserved for the superuser.
  uint64_t Free = 0;
  // Free bytes an unprivileged caller may use.
  uint64_t Available = 0;
};

class IVolumeSpaceSource {
 public:
  virtual ~IVolumeSpaceSource() = default;

  // The volume holding `path`. Throws std::system_error when it cannot be
  // asked. Called from the measuring thread only.
  virtual VolumeSpace Query(const std::string& path) = 0;
};

// statvfs(3).
class StatvfsVolumeSpaceSource : public IVolumeSpaceSource {
 public:
  VolumeSpace Query(const std::string& path) override;
};

}  // namespace QorFilesystem
