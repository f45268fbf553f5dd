/*
 * Forks and executes a program with stdout and stderr redirected to two files, then follows it
 * through those files and waitpid. Reap alone collects the exit status and notes it in reaped_ and
 * status_. Wait decodes that status, while Signal and the destructor use the flag to avoid
 * signalling a pid the system may have given to another process. WaitForOutput may reap as well,
 * and Wait still returns the right result afterwards.
 */
#include "tests/e2e/HostProcess.h"

#include "tests/support/TempDirectory.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace QorEndToEnd {

HostProcess::HostProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory, const std::string& libraryPath,
                         std::optional<std::pair<uid_t, gid_t>> user)
    : outputPath_(workingDirectory / "host.out"), errorPath_(workingDirectory / "host.err") {
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The files are emptied before the fork: a host started again in the same
  // directory must not have its predecessor's output read as its own.
  const int out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(errorPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    throw std::runtime_error("cannot create the host's output files");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out);
    ::close(err);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // _exit skips the exit handlers and stream buffers copied from the parent. Status 126 means
    // the setup failed, 127 that the program could not be executed.
    if (::chdir(workingDirectory.c_str()) != 0) _exit(126);
    // The copies made by dup2 do not inherit O_CLOEXEC, so they survive the exec while the
    // originals close.
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
    if (!libraryPath.empty()) ::setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0)) {
      _exit(126);
    }
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    // execv finds the end of the arguments by this null pointer.
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    _exit(127);
  }
  ::close(out);
  ::close(err);
}

HostProcess::~HostProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
}

bool HostProcess::Reap(bool block) {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  // With WNOHANG the result is 0 while the process still runs.
  if (result != pid_) return false;
  reaped_ = true;
  status_ = status;
  return true;
}

bool HostProcess::WaitForOutput(const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output().find(text) != std::string::npos) return true;
    // Reads once more, since the text may have been written between the read above and the end of
    // the process.
    if (Reap(false)) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void HostProcess::Signal(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

int HostProcess::Wait() {
  if (!Reap(true)) return -1;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A host ended by SIGKILL gives -9.
  if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
  return -1;
}

std::string HostProcess::Output() const {
  return std::filesystem::exists(outputPath_) ? QorTest::ReadWholeFile(outputPath_) : std::string();
}

std::string HostProcess::Errors() const {
  return std::filesystem::exists(errorPath_) ? QorTest::ReadWholeFile(errorPath_) : std::string();
}

}  // namespace QorEndToEnd
