#pragma once
// One asio io context (epoll) run by a fixed number of threads. Completion
// handlers must not throw; should one escape anyway, the thread logs it and
// runs the context again rather than ending the process.
//
// Errors: ArgumentException (8) for a thread count of 0, which would leave
// nothing to run completions.
//
// Thread safety: Context() may be used from any thread; Stop and the
// destructor from one thread that is not an io thread.
//
// Threads of a service made with ThreadKind::NeverWait are marked for the
// process log (LogWriter::SetThisThreadNeverWaits): the sockets' threads must
// never block on the log's file I/O, whatever else their handlers do.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace QorRemoteServer {

class IoService {
 public:
  enum class ThreadKind { MayWait, NeverWait };

  explicit IoService(uint32_t threadsCount, ThreadKind kind = ThreadKind::MayWait);
  // Stop.
  ~IoService();
  IoService(const IoService&) = delete;
  IoService& operator=(const IoService&) = delete;

  boost::asio::io_context& Context() { return _ioContext; }

  // Stops the context and joins every thread; handlers not run by then are
  // destroyed with the context, never run. A second call does nothing.
  void Stop();

 private:
  void ThreadBody(ThreadKind kind);

  boost::asio::io_context _ioContext;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
  std::vector<std::thread> _threads;
};

}  // namespace QorRemoteServer
