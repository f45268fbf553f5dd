#pragma once
// A redis-server of a test's own on 127.0.0.1, started through
// scripts/redis-test-server.sh (the command line scripts/test-servers.sh uses
// too: nothing saved, optional password) on a free port, and stopped by its
// process id. Stop and Start on the same port let a test kill an instance and
// bring it back; the data do not survive.
//
// Not thread-safe: one test thread drives it.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QorTest {

class TempDirectory;

class RedisServerProcess {
 public:
  // Starts at once; an empty password starts a server without one.
  // `extraArguments` go to redis-server after the script's own
  // ("--rename-command", "MGET", "" refuses MGET, say). Throws
  // std::runtime_error when no server comes up.
  explicit RedisServerProcess(std::string password = {}, std::vector<std::string> extraArguments = {});
  ~RedisServerProcess();
  RedisServerProcess(const RedisServerProcess&) = delete;
  RedisServerProcess& operator=(const RedisServerProcess&) = delete;

  // Kills the server (SIGKILL, as a crash would) and reaps it. Nothing when
  // it is not running.
  void Stop();
  // Starts it again on the same port, once it is stopped.
  void Start();
  bool IsRunning() const { return pid_ > 0; }

  uint16_t Port() const { return port_; }
  const std::string& Password() const { return password_; }
  pid_t Pid() const { return pid_; }

 private:
  // One try on port_: true once the server accepts connections, false when
  // it ended first (the port was taken).
  bool TryStart();

  std::unique_ptr<TempDirectory> directory_;
  std::string password_;
  std::vector<std::string> extraArguments_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace QorTest
