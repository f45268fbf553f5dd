#pragma once
// Runs the qor_server host as a separate process for the end-to-end tests:
// its output goes to files in a directory of the test's, it can be waited
// for, signalled and reaped.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QorEndToEnd {

class HostProcess {
 public:
  // Starts `executable` with `arguments` in `workingDirectory`; stdout and
  // stderr go to "host.out" and "host.err" there. `libraryPath`, when not
  // empty, becomes LD_LIBRARY_PATH. With `user`, the process runs as that
  // user and group (a test run as root that needs permissions to hold).
  HostProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
              const std::filesystem::path& workingDirectory, const std::string& libraryPath = {},
              std::optional<std::pair<uid_t, gid_t>> user = std::nullopt);
  // Kills a process still running.
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // True once `text` appears on stdout, false when the process ends or the
  // time runs out first.
  bool WaitForOutput(const std::string& text, std::chrono::seconds timeout);
  void Signal(int signal);
  // Waits for the end; the exit status, or -signal when a signal ended it.
  int Wait();

  pid_t Pid() const { return pid_; }
  std::string Output() const;
  std::string Errors() const;

 private:
  // Reaps the process when it has ended; true then.
  bool Reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path outputPath_;
  std::filesystem::path errorPath_;
};

}  // namespace QorEndToEnd
