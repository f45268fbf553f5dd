#include "platform/hostvolume/VolumeFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

namespace HostVolume {

namespace {

constexpr uint32_t kMinimumAlignment = 512;

uint32_t NormalisedAlignment(uint64_t value) {
  if (value == 0) return 0;
  // Anything the kernel or the file system reports is rounded up to what
  // O_DIRECT callers can use as a mask.
  const uint64_t aligned = std::bit_ceil(std::max<uint64_t>(value, kMinimumAlignment));
  return aligned > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(aligned);
}

}  // namespace

int VolumeFile::Open(const char* path, std::unique_ptr<VolumeFile>& volume) {
  if (path == nullptr || *path == '\0') return EINVAL;
  // O_NONBLOCK keeps a FIFO from blocking the open until a writer comes; reads
  // of regular files and block devices ignore it.
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return errno;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    const int error = errno;
    ::close(descriptor);
    return error;
  }
  VolumeKind kind;
  if (S_ISREG(status.st_mode)) {
    kind = VolumeKind::ImageFile;
  } else if (S_ISBLK(status.st_mode)) {
    kind = VolumeKind::BlockDevice;
  } else if (S_ISDIR(status.st_mode)) {
    kind = VolumeKind::Directory;
  } else {
    ::close(descriptor);
    return ENODEV;
  }
  volume.reset(new VolumeFile(descriptor, kind, status));
  return 0;
}

VolumeFile::~VolumeFile() { ::close(descriptor_); }

int VolumeFile::DeviceSize(uint64_t& size) const {
  uint64_t bytes = 0;
  if (::ioctl(descriptor_, BLKGETSIZE64, &bytes) != 0) return errno;
  size = bytes;
  return 0;
}

int VolumeFile::SectorSize(uint32_t& size) const {
  int bytes = 0;
  if (::ioctl(descriptor_, BLKSSZGET, &bytes) != 0) return errno;
  if (bytes <= 0) return EIO;
  size = static_cast<uint32_t>(bytes);
  return 0;
}

int VolumeFile::Sizes(VolumeSizes& sizes) const {
  VolumeSizes result;
  switch (kind_) {
    case VolumeKind::ImageFile: {
      result.TotalBytes = static_cast<uint64_t>(status_.st_size);
      // st_blocks counts 512-byte units whatever the file system's block size.
      const uint64_t allocated = static_cast<uint64_t>(status_.st_blocks) * 512u;
      result.UsedBytes = std::min(allocated, result.TotalBytes);
      result.FreeBytes = result.TotalBytes - result.UsedBytes;
      result.BlockSize = static_cast<uint64_t>(status_.st_blksize);
      break;
    }
    case VolumeKind::BlockDevice: {
      if (const int error = DeviceSize(result.TotalBytes); error != 0) return error;
      uint32_t sector = 0;
      if (const int error = SectorSize(sector); error != 0) return error;
      result.UsedBytes = result.TotalBytes;
      result.BlockSize = sector;
      break;
    }
    case VolumeKind::Directory: {
      struct statvfs fileSystem {};
      if (::fstatvfs(descriptor_, &fileSystem) != 0) return errno;
      const uint64_t unit = fileSystem.f_frsize != 0 ? fileSystem.f_frsize : fileSystem.f_bsize;
      result.TotalBytes = static_cast<uint64_t>(fileSystem.f_blocks) * unit;
      result.UsedBytes = static_cast<uint64_t>(fileSystem.f_blocks - fileSystem.f_bfree) * unit;
      result.FreeBytes = static_cast<uint64_t>(fileSystem.f_bavail) * unit;
      result.BlockSize = unit;
      break;
    }
  }
  sizes = result;
  return 0;
}

uint32_t VolumeFile::UnbufferedAlignment() const {
  if (kind_ == VolumeKind::BlockDevice) {
    uint32_t sector = 0;
    return SectorSize(sector) == 0 ? NormalisedAlignment(sector) : 0;
  }
  struct statx extended {};
  if (::statx(descriptor_, "", AT_EMPTY_PATH, STATX_DIOALIGN, &extended) == 0 &&
      (extended.stx_mask & STATX_DIOALIGN) != 0 && extended.stx_dio_offset_align != 0) {
    return NormalisedAlignment(std::max(extended.stx_dio_offset_align, extended.stx_dio_mem_align));
  }
  // Kernels and file systems that do not report it: the block size is what
  // direct I/O needs on every local file system we know.
  struct statvfs fileSystem {};
  if (::fstatvfs(descriptor_, &fileSystem) == 0 && fileSystem.f_bsize != 0) {
    return NormalisedAlignment(fileSystem.f_bsize);
  }
  return NormalisedAlignment(static_cast<uint64_t>(status_.st_blksize));
}

int VolumeFile::ReadAt(uint64_t offset, void* buffer, uint64_t length) const {
  if (kind_ == VolumeKind::Directory) return EISDIR;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // The kernel refuses (EINVAL) a read whose end passes the largest offset,
  // while nothing can be stored there: read up to it, zeros beyond.
  constexpr auto kLargestOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  uint64_t done = 0;
  while (done < length) {
    const uint64_t position = offset + done;
    if (position >= kLargestOffset) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>({length - done, 1u << 30, kLargestOffset - position}));
    const ssize_t got = ::pread(descriptor_, bytes + done, want, static_cast<off_t>(position));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;  // the end of the volume
    done += static_cast<uint64_t>(got);
  }
  std::memset(bytes + done, 0, static_cast<size_t>(length - done));
  return 0;
}

}  // namespace HostVolume
