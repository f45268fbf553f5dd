#pragma once
// One open volume of ixo: an image file, a block device or a directory,
// opened read-only for the duration of one call.
//
// Errors: Open returns an errno value instead of throwing; the queries return
// 0 or an errno value and write their out-values only on success. Reads past
// the end are zero-filled, never an error.
//
// Ownership and threads: the object owns its descriptor and closes it; it may
// be used by one thread at a time.

#include <sys/stat.h>

#include <cstdint>
#include <memory>

namespace HostVolume {

enum class VolumeKind { ImageFile, BlockDevice, Directory };

struct VolumeSizes {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t BlockSize = 0;
};

class VolumeFile {
 public:
  // 0 and the open volume in `volume`, or an errno value (ENODEV for a path
  // that is none of the three kinds, such as a FIFO).
  static int Open(const char* path, std::unique_ptr<VolumeFile>& volume);
  ~VolumeFile();
  VolumeFile(const VolumeFile&) = delete;
  VolumeFile& operator=(const VolumeFile&) = delete;

  VolumeKind Kind() const { return kind_; }
  int Sizes(VolumeSizes& sizes) const;
  // A power of two of at least 512; 0 when it cannot be found out.
  uint32_t UnbufferedAlignment() const;
  // Fills `length` bytes at `buffer` from `offset`: what the volume holds,
  // zeros past its end. EISDIR for a directory.
  int ReadAt(uint64_t offset, void* buffer, uint64_t length) const;

 private:
  VolumeFile(int descriptor, VolumeKind kind, const struct stat& status)
      : descriptor_(descriptor), kind_(kind), status_(status) {}
  int DeviceSize(uint64_t& size) const;
  int SectorSize(uint32_t& size) const;

  int descriptor_;
  VolumeKind kind_;
  struct stat status_;
};

}  // namespace HostVolume
