#include "server/remoting/listener/DescriptorLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace QorRemoteServer::Remoting {

namespace {

// The ceiling a soft limit may be set to when the hard limit is unlimited.
uint64_t DlSystemCeiling() {
  uint64_t ceiling = 0;
  std::ifstream nrOpen("/proc/sys/fs/nr_open");
  if (nrOpen >> ceiling && ceiling > 0) return ceiling;
  return 1024 * 1024;  // the kernel's default of fs.nr_open
}

}  // namespace

DescriptorLimit DescriptorLimit::Raise() {
  DescriptorLimit result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.Error = errno;
    return result;
  }
  result.Before = limit.rlim_cur;
  result.After = limit.rlim_cur;
  result.Target = limit.rlim_cur;
  if (limit.rlim_cur == RLIM_INFINITY) return result;
  const uint64_t target = limit.rlim_max == RLIM_INFINITY ? DlSystemCeiling() : limit.rlim_max;
  if (limit.rlim_cur >= target) return result;
  result.Target = target;
  limit.rlim_cur = static_cast<rlim_t>(result.Target);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.Error = errno;
    return result;
  }
  result.After = result.Target;
  return result;
}

std::string DescriptorLimit::Describe() const {
  if (Error != 0 && Before == 0) {
    return "could not read the open-file limit: " + std::string(std::strerror(Error));
  }
  if (Error != 0) {
    return "could not raise the open-file limit from " + std::to_string(Before) + " to " + std::to_string(Target) +
           ": " + std::strerror(Error);
  }
  if (After == Before) return "open-file limit " + std::to_string(After) + " (the hard limit)";
  return "open-file limit raised from " + std::to_string(Before) + " to " + std::to_string(After);
}

}  // namespace QorRemoteServer::Remoting
