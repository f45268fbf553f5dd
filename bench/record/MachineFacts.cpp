#include "bench/record/MachineFacts.h"

#include <sched.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace QorBench {

namespace {

std::string FileSystemName(const std::filesystem::path& directory) {
  struct statfs info {};
  if (statfs(directory.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext2/3/4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlay";
    case 0x2FC12FC1: return "zfs";
    case 0xF2F52010: return "f2fs";
    case 0x6969: return "nfs";
    case 0xFF534D42: return "cifs";
    case 0x65735546: return "fuse";
    default: break;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(info.f_type));
  return text;
}

// The mount table's line for the longest mount point that holds `directory`.
void FindMount(const std::filesystem::path& directory, MachineFacts& facts) {
  std::error_code error;
  const std::string path = std::filesystem::canonical(directory, error).string();
  if (error) return;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  size_t best = 0;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    if (!(fields >> device >> mountPoint >> type)) continue;
    const bool holds = path == mountPoint || mountPoint == "/" ||
                       (path.rfind(mountPoint, 0) == 0 && path.size() > mountPoint.size() &&
                        path[mountPoint.size()] == '/');
    if (holds && mountPoint.size() >= best) {
      best = mountPoint.size();
      facts.MountPoint = mountPoint;
      facts.Device = device;
      facts.FileSystem = type;
    }
  }
}

}  // namespace

MachineFacts DescribeMachine(const std::filesystem::path& directory) {
  MachineFacts facts;
  facts.HardwareThreads = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  facts.UsableThreads = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : facts.HardwareThreads;

  facts.CpuModel = "unknown";
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) facts.CpuModel = line.substr(line.find_first_not_of(' ', colon + 1));
      break;
    }
  }
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && pageSize > 0) facts.MemoryBytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  utsname name{};
  facts.Kernel = uname(&name) == 0 ? std::string(name.sysname) + " " + name.release : "unknown";

  facts.FileSystem = FileSystemName(directory);
  facts.MountPoint = "unknown";
  facts.Device = "unknown";
  FindMount(directory, facts);
  return facts;
}

}  // namespace QorBench
