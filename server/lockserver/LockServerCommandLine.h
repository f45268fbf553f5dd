#pragma once
// The command line of qor_lock_server:
//   --port <p> [--instance-table <name>] [--grace-seconds <s>]
// The port is required (1 to 65535); the grace period defaults to 30 s and
// must be at least 1 s. Options are named in full (no abbreviations), each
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
  int Port = 0;
  std::string InstanceTable;  // empty: no registry row
  uint32_t GraceSeconds = 30;

  static LockServerCommandLine Parse(const std::vector<std::string>& arguments);
  static const char* Usage();
};

}  // namespace QorLockServer
