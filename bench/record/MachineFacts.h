#pragma once
// What the figures of a run depend on besides the server: processor, cores,
// memory, kernel and the file system under test. Missing facts read
// "unknown"; nothing here throws.

#include <cstdint>
#include <filesystem>
#include <string>

namespace QorBench {

struct MachineFacts {
  unsigned HardwareThreads = 0;
  // Threads this process may run on (its CPU affinity).
  unsigned UsableThreads = 0;
  std::string CpuModel;
  uint64_t MemoryBytes = 0;
  std::string Kernel;
  // Of the directory under test: file-system type (from statfs, named from
  // the mount table when listed there), its mount point and device.
  std::string FileSystem;
  std::string MountPoint;
  std::string Device;
};

MachineFacts DescribeMachine(const std::filesystem::path& directory);

}  // namespace QorBench
