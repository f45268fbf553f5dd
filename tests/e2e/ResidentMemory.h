#pragma once
// The resident memory of a process, as its /proc status reports it.

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace QorEndToEnd {

// A field of the process's status in bytes ("VmRSS", "RssAnon", "RssFile");
// 0 when the process is gone.
inline uint64_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = field + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    uint64_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

// All the resident memory.
inline uint64_t ResidentBytes(pid_t pid) { return StatusBytes(pid, "VmRSS"); }

}  // namespace QorEndToEnd
