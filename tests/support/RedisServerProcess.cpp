/*
 * Runs redis-server as a child process through a bash script and follows it by process id and log
 * file. The constructor tries fresh ports, while Start retries the one already chosen; both rely
 * on TryStart, which launches one child and waits until it is ready or has ended. A positive pid_
 * means a child that TryStart saw ready and Stop has not yet reaped.
 */
#include "tests/support/RedisServerProcess.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempDirectory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace QorTest {

namespace {

constexpr const char* kRedisScript = QOR_REDIS_TEST_SERVER_SCRIPT;

sockaddr_in RedisLoopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port nobody listens on at the moment.
uint16_t RedisFreePort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) throw std::runtime_error("socket failed");
  // Port 0 lets the kernel pick a free one, and getsockname reads back which.
  sockaddr_in address = RedisLoopback(0);
  socklen_t length = sizeof(address);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(socket);
    throw std::runtime_error("no free port");
  }
  ::close(socket);
  return ntohs(address.sin_port);
}

// Our own server's log, not just any listener on the port: another process
// may have taken the port since it was found free.
bool RedisReady(const std::filesystem::path& log) {
  // The log may not exist yet, and ReadWholeFile would throw on a missing file.
  std::error_code error;
  if (!std::filesystem::exists(log, error)) return false;
  return ReadWholeFile(log).find("Ready to accept connections") != std::string::npos;
}

}  // namespace

RedisServerProcess::RedisServerProcess(std::string password, std::vector<std::string> extraArguments)
    : directory_(std::make_unique<TempDirectory>()),
      password_(std::move(password)),
      extraArguments_(std::move(extraArguments)) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // A new port for each attempt, since the last may have been taken before the server bound it.
    port_ = RedisFreePort();
    if (TryStart()) return;
  }
  throw std::runtime_error("redis-server did not start");
}

RedisServerProcess::~RedisServerProcess() { Stop(); }

void RedisServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Reaps the child before Stop returns; a signal that interrupts the wait only repeats it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void RedisServerProcess::Start() {
  if (pid_ > 0) return;
  // The port was just given up; another process may hold it for a moment.
  if (!Eventually([this] { return TryStart(); })) {
    throw std::runtime_error("redis-server did not start again on its port");
  }
}

bool RedisServerProcess::TryStart() {
  const std::string port = std::to_string(port_);
  const std::string directory = directory_->Path().string();
  const auto log = directory_->Path() / ("redis-" + port + ".log");
  std::error_code ignored;
  // A restart on the same port reuses the log name, and a ready line left from the earlier run
  // would make RedisReady true at once.
  std::filesystem::remove(log, ignored);
  std::vector<std::string> arguments = {"bash", kRedisScript, port, directory, password_};
  arguments.insert(arguments.end(), extraArguments_.begin(), extraArguments_.end());
  std::vector<char*> argv;
  // The pointers lead into arguments, which must not change from here on; execvp needs the closing
  // null.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp("bash", argv.data());
    ::_exit(127);
  }
  bool exited = false;
  const bool ready = Eventually([&] {
    int status = 0;
    // WNOHANG gives 0 while the child runs and its pid once it has ended, which also reaps it, so
    // the exited path below needs no kill or wait.
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    return exited || RedisReady(log);
  });
  if (exited) return false;
  if (ready) {
    pid_ = pid;
    return true;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

}  // namespace QorTest
