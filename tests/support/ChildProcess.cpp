/*
 * Forks, runs the body in the child, and turns the wait status into a ChildResult in the parent.
 */
#include "tests/support/ChildProcess.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace QorTest {

ChildResult RunInChild(const std::function<void()>& body, const std::vector<std::string>& environment) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (const auto& assignment : environment) {
      const auto equals = assignment.find('=');
      // Splits at the first '=', so "A=b=c" sets A to "b=c"; the final 1 replaces an inherited
      // value.
      setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
    }
    int code = 0;
    try {
      body();
    } catch (...) {
      code = 1;
    }
    // Unlike exit, skips atexit handlers and stdio flushing, so output buffered before the fork is
    // not written twice.
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  ChildResult result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace QorTest
