/*
 * Collects facts about the machine from system calls and from text files under /proc.
 * DescribeMachine fills one MachineFacts from top to bottom. The file system is found twice: first
 * from the statfs type number, then, when the mount table can be matched, from the table's entry,
 * which replaces the first answer.
 */
#include "bench/record/MachineFacts.h"

#include <sched.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace QorBench {

namespace {

std::string FileSystemName(const std::filesystem::path& directory) {
  struct statfs info {};
  if (statfs(directory.c_str(), &info) != 0) return "unknown";
  // The magic numbers of statfs(2) for the file systems a server is put on.
  static constexpr std::pair<unsigned long, const char*> kNames[] = {
      {0xEF53, "ext2/3/4"}, {0x58465342, "xfs"},  {0x9123683E, "btrfs"}, {0x01021994, "tmpfs"}, {0x794C7630, "overlay"},
      {0x2FC12FC1, "zfs"},  {0xF2F52010, "f2fs"}, {0x6969, "nfs"},       {0xFF534D42, "cifs"},  {0x65735546, "fuse"}};
  for (const auto& [magic, name] : kNames) {
    if (static_cast<unsigned long>(info.f_type) == magic) return name;
  }
  char text[32];
  // A type that is not in the table is reported as its number in hex, so the report still tells
  // such file systems apart.
  std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(info.f_type));
  return text;
}

// The mount table's line for the longest mount point that holds `directory`.
void FindMount(const std::filesystem::path& directory, MachineFacts& facts) {
  std::error_code error;
  // The mount table lists absolute paths, so symbolic links and relative parts must be resolved
  // before comparing. On failure the caller's values stay as they are.
  const std::string path = std::filesystem::canonical(directory, error).string();
  if (error) return;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  size_t best = 0;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    if (!(fields >> device >> mountPoint >> type)) continue;
    // The character after the prefix must be a slash: the mount point "/data" holds "/data/run"
    // but not "/database". The root needs its own test, because the character after its slash
    // begins a name.
    const bool holds =
        path == mountPoint || mountPoint == "/" ||
        (path.rfind(mountPoint, 0) == 0 && path.size() > mountPoint.size() && path[mountPoint.size()] == '/');
    // The equal case matters: when something is mounted over an existing mount point, the later
    // line describes what is visible, so it replaces the earlier one.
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
  // When the affinity cannot be read, the hardware count stands in for it.
  facts.UsableThreads = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : facts.HardwareThreads;

  facts.CpuModel = "unknown";
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // The first such line is enough; the model is not compared between processors.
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
  // Runs after the three values above are set, because it overwrites them only when it finds a
  // match.
  FindMount(directory, facts);
  return facts;
}

}  // namespace QorBench
