#pragma once
// Runs a function in a forked child process, for tests that must watch a
// process die (crash points) or need a pristine process-wide state.

#include <functional>
#include <string>
#include <vector>

namespace QorTest {

struct ChildResult {
  bool exited = false;  // ended through exit/_exit (else: killed by a signal)
  int exitCode = -1;
  int signal = 0;
};

// Forks, runs `body` in the child and ends the child with exit code 0 when it
// returns (1 when it throws). Environment variables given as "NAME=value" are
// set in the child only. Waits for the child.
ChildResult RunInChild(const std::function<void()>& body, const std::vector<std::string>& environment = {});

}  // namespace QorTest
