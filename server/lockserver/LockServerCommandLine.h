#pragma once
// The command line of qor_lock_server:
//   --port <p> [--instance-table <name>] [--grace-seconds <s>]
// The port is required (1 to 65535); the grace period defaults to 30 s and
// must be at least that (MinimumGraceSeconds: the instances rely on their
// locks for that long after the lock server last answered them) and at most
// a day. Options are named in full (no abbreviations), each
// at most once; "--port=7000" works too.
//
// Errors: Parse throws ArgumentException naming the option that is missing,
// unknown, given twice, without its value or out of range, or the word that
// is no option.

#include <cstdint>
#include <string>
#include <vector>

namespace QorLockServer {

struct LockServerCommandLine {
  static constexpr uint32_t MinimumGraceSeconds = 30;

  int Port = 0;
  std::string InstanceTable;  // empty: no registry row
  uint32_t GraceSeconds = 30;

  static LockServerCommandLine Parse(const std::vector<std::string>& arguments);
  static const char* Usage();
};

}  // namespace QorLockServer
